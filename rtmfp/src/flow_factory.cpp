/*
 * Builds the concrete send and receive flows and attaches each to its session and timer before
 * handing over ownership.
 */
#include "rtmfp/src/flow_factory.h"

#include "rtmfp/src/recvflow_impl.h"
#include "rtmfp/src/sendflow_impl.h"

namespace rtmfp {

std::unique_ptr<SendFlow> DefaultFlowFactory::new_send_flow(SessionImpl* session, TimerImpl* timer,
                                                          uint32_t flow_id, int32_t value,
                                                          std::span<const uint8_t> signature) {
  auto flow = std::make_unique<SendFlowImpl>(flow_id, value > 0 ? static_cast<uint32_t>(value) : 0);
  // The caller must handle a null result, which comes before any session or timer is attached. The
  // value passed above is clamped, so -1 becomes 0 and not 4294967295.
  if (flow->closed()) return nullptr;  // its rate state could not be made
  flow->set_signature(signature);
  flow->set_session(session);
  flow->set_timer(timer);
  return flow;
}

std::unique_ptr<RecvFlow> DefaultFlowFactory::new_recv_flow(SessionImpl* session, TimerImpl* timer,
                                                          uint32_t flow_id) {
  auto flow = std::make_unique<RecvFlowImpl>(flow_id, context_);
  flow->set_session(session);
  flow->set_timer(timer);
  return flow;
}

}  // namespace rtmfp
