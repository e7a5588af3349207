// The flows a session drives (RFC 7016 §3.6): the interfaces of the sending
// and receiving halves and the factory that makes them. Internal to the
// stack; the layer above holds flows through the handles of rtmfp/flow.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rtmfp/flow.h"
#include "rtmfp/src/protocol.h"

namespace rtmfp {

class SessionImpl;
class TimerImpl;

// Sending half of a flow, owned by its session.
class SendFlow {
 public:
  virtual ~SendFlow() = default;
  virtual uint32_t flow_id() const = 0;
  virtual int write(const uint8_t* data, size_t length) = 0;
  // One Range Ack (`ranges` set) or Bitmap Ack (`ranges` null) for this flow.
  virtual int on_range_ack(uint64_t buffer_bytes_available, uint32_t cumulative_ack,
                         const std::vector<protocol::AckRange>* ranges) = 0;
  // Stops the flow's timers and frees what it holds; the session deletes it next.
  virtual void close() = 0;
};

// Receiving half of a flow, owned by its session.
class RecvFlow {
 public:
  virtual ~RecvFlow() = default;
  virtual uint32_t flow_id() const = 0;
  virtual void set_callback(RecvFlowMessageCallback callback, void* user) = 0;
  virtual void set_arrival_order(bool on) = 0;
  // One UserData or NextUserData chunk of this flow.
  virtual int on_user_data(const protocol::UserDataHeader& header, const uint8_t* data,
                         size_t length) = 0;
  virtual void close() = 0;
};

// Makes a session's flows. A context without a factory refuses to create
// flows (the handles come back invalid).
class FlowFactory {
 public:
  virtual ~FlowFactory() = default;
  // `value` is the integer the creator passes on; `signature` the per-flow
  // option bytes of the flow's first chunk.
  virtual std::unique_ptr<SendFlow> new_send_flow(SessionImpl* session, TimerImpl* timer,
                                                uint32_t flow_id, int32_t value,
                                                std::span<const uint8_t> signature) = 0;
  virtual std::unique_ptr<RecvFlow> new_recv_flow(SessionImpl* session, TimerImpl* timer,
                                                uint32_t flow_id) = 0;
};

}  // namespace rtmfp
