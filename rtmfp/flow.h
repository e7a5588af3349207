// The handles through which the layer above holds the flows of a session
// (RFC 7016 §3.6). A handle names a flow by (flow id, session id, context)
// and looks it up on every call, so a handle that outlives its flow or
// session does nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rtmfp {

class ContextImpl;

struct RecvFlowHandle;

// Delivery of one whole message of a receive flow; `data` is valid only
// during the call. Negative refuses the message.
using RecvFlowMessageCallback = int (*)(RecvFlowHandle flow, const uint8_t* data, size_t length,
                                        void* user);

struct SendFlowHandle {
  int64_t flow_id = -1;  // -1: no flow
  uint32_t session_id = 0;
  ContextImpl* context = nullptr;

  bool valid() const { return flow_id >= 0 && context != nullptr; }
  // Queues one message: 0, -1 (flow or session gone, or flow closed), -2
  // (send queue full).
  int write(const uint8_t* data, size_t length) const;
};

struct RecvFlowHandle {
  int64_t flow_id = -1;  // -1: no flow (also "refuse this flow")
  uint32_t session_id = 0;
  ContextImpl* context = nullptr;

  bool valid() const { return flow_id >= 0 && context != nullptr; }
  // Installs the message callback; -1 when the flow or session is gone.
  int set_callback(RecvFlowMessageCallback callback, void* user) const;
  // Messages that come in one fragment go to the callback as they arrive
  // rather than in sequence order (RFC 7016 §3.6.3.3: the receiver's
  // choice), so that a lost datagram holds up only its own message;
  // fragmented messages still wait for their turn. -1 when the flow or
  // session is gone.
  int set_arrival_order(bool on) const;
};

// The id of the send flow that a new receive flow answers, from the
// options of the flow's first chunk (the Return Flow Association option,
// RFC 7016 §2.3.11.1.2); false when the options carry none or are
// malformed before it.
bool return_flow_association(const uint8_t* options, size_t length, uint32_t* flow_id);

}  // namespace rtmfp
