/*
 * Makes a flow and attaches its session and timer before ownership passes to the caller, so no
 * half-wired flow is returned.
 */
#include "rtmfp/src/flow_factory.h"

#include "rtmfp/src/recvflow_impl.h"
#include "rtmfp/src/sendflow_impl.h"

namespace rtmfp {

std::unique_ptr<SendFlow> DefaultFlowFactory::NewSendFlow(SessionImpl* session, TimerImpl* timer,
                                                          uint32_t flowId, int32_t value,
                                                          std::span<const uint8_t> signature) {
  // A value of 0 or below becomes 0, no associated flow; unchecked, -1 would turn into the
  // unsigned id 4294967295.
  auto flow = std::make_unique<SendFlowImpl>(flowId, value > 0 ? static_cast<uint32_t>(value) : 0);
  flow->setSignature(signature);
  flow->setSession(session);
  flow->setTimer(timer);
  return flow;
}

std::unique_ptr<RecvFlow> DefaultFlowFactory::NewRecvFlow(SessionImpl* session, TimerImpl* timer,
                                                          uint32_t flowId) {
  auto flow = std::make_unique<RecvFlowImpl>(flowId, context_);
  flow->setSession(session);
  flow->setTimer(timer);
  return flow;
}

}  // namespace rtmfp
