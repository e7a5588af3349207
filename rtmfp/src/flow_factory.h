// The flows every context makes unless told otherwise: SendFlowImpl and
// RecvFlowImpl, set up the way the session expects.
#pragma once

#include "rtmfp/src/flow_internal.h"

namespace rtmfp {

class DefaultFlowFactory : public FlowFactory {
 public:
  explicit DefaultFlowFactory(ContextImpl* context) : context_(context) {}

  // `value` is the id of the peer's flow the new flow answers (sent as a
  // Return Flow Association option); 0 or negative for none.
  std::unique_ptr<SendFlow> new_send_flow(SessionImpl* session, TimerImpl* timer, uint32_t flow_id,
                                        int32_t value, std::span<const uint8_t> signature) override;
  std::unique_ptr<RecvFlow> new_recv_flow(SessionImpl* session, TimerImpl* timer, uint32_t flow_id) override;

 private:
  ContextImpl* context_;
};

}  // namespace rtmfp
