// `NetStreamBase`: what every NetStream-speaking object over one RTMFP
// session holds: the context (not owned), the session, the NetConnection
// send flow and the receive flow that answers it, and the data callback.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtmfp/context.h"
#include "rtmfp/flow.h"
#include "rtmfp/session.h"

namespace rtmfp {

class NetStreamBase {
 public:
  // Bytes of one "onRecvBytes" message (null and 0 when the connection
  // failed); a negative result is passed back to the stack.
  using DataCallback = int (*)(const uint8_t* bytes, size_t length, void* user);

  explicit NetStreamBase(Context* context) : context_(context) {}
  NetStreamBase(const NetStreamBase&) = delete;
  NetStreamBase& operator=(const NetStreamBase&) = delete;
  virtual ~NetStreamBase();

 protected:
  Context* context_;
  Session session_;          // id 0 and no context when none
  bool has_session_ = false;
  SendFlowHandle send_flow_;  // the NetConnection flow
  RecvFlowHandle recv_flow_;  // the flow that answers it
  DataCallback data_callback_ = nullptr;
  void* data_user_ = nullptr;
};

}  // namespace rtmfp
