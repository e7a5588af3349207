// The flows a session carries (RFC 7016 §3.6): the interfaces the session
// drives, the factory that makes them, and the handles the layer above holds.
// A handle names a flow by (flow id, session id, context) and looks it up on
// every call, so a handle that outlives its flow or session does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rtmfp/src/protocol.h"

namespace rtmfp {

class ContextImpl;
class SessionImpl;
class TimerImpl;

struct RecvFlowHandle;

// Delivery of one whole message of a receive flow; `data` is valid only
// during the call. Negative refuses the message.
using RecvFlowMessageCallback = int (*)(RecvFlowHandle flow, const uint8_t* data, size_t length,
                                        void* user);

struct SendFlowHandle {
  int64_t flowId = -1;  // -1: no flow
  uint32_t sessionId = 0;
  ContextImpl* context = nullptr;

  bool Valid() const { return flowId >= 0 && context != nullptr; }
  // Queues one message: 0, -1 (flow or session gone, or flow closed), -2
  // (send queue full).
  int Write(const uint8_t* data, size_t length) const;
};

struct RecvFlowHandle {
  int64_t flowId = -1;  // -1: no flow (also "refuse this flow")
  uint32_t sessionId = 0;
  ContextImpl* context = nullptr;

  bool Valid() const { return flowId >= 0 && context != nullptr; }
  // Installs the message callback; -1 when the flow or session is gone.
  int SetCallback(RecvFlowMessageCallback callback, void* user) const;
};

// Sending half of a flow, owned by its session.
class SendFlow {
 public:
  virtual ~SendFlow() = default;
  virtual uint32_t FlowId() const = 0;
  virtual int Write(const uint8_t* data, size_t length) = 0;
  // One Range Ack (`ranges` set) or Bitmap Ack (`ranges` null) for this flow.
  virtual int OnRangeAck(uint64_t bufferBytesAvailable, uint32_t cumulativeAck,
                         const std::vector<protocol::AckRange>* ranges) = 0;
  // Stops the flow's timers and frees what it holds; the session deletes it next.
  virtual void Close() = 0;
};

// Receiving half of a flow, owned by its session.
class RecvFlow {
 public:
  virtual ~RecvFlow() = default;
  virtual uint32_t FlowId() const = 0;
  virtual void SetCallback(RecvFlowMessageCallback callback, void* user) = 0;
  // One UserData or NextUserData chunk of this flow.
  virtual int OnUserData(const protocol::UserDataHeader& header, const uint8_t* data,
                         size_t length) = 0;
  virtual void Close() = 0;
};

// Makes a session's flows. A context without a factory refuses to create
// flows (the handles come back invalid).
class FlowFactory {
 public:
  virtual ~FlowFactory() = default;
  // `value` is the integer the creator passes on; `signature` the per-flow
  // option bytes of the flow's first chunk.
  virtual std::unique_ptr<SendFlow> NewSendFlow(SessionImpl* session, TimerImpl* timer,
                                                uint32_t flowId, int32_t value,
                                                std::span<const uint8_t> signature) = 0;
  virtual std::unique_ptr<RecvFlow> NewRecvFlow(SessionImpl* session, TimerImpl* timer,
                                                uint32_t flowId) = 0;
};

}  // namespace rtmfp
