// `Session`: the value handle through which the layer above reaches one RTMFP
// session. It holds only the local session id and the context and looks the
// session up on every call, so a copy that outlives its session is harmless
// (it must not outlive its context).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "rtmfp/flow.h"

namespace rtmfp {

class ContextImpl;
class Session;

// Session events reported to the layer above.
enum SessionEvent : int {
  SessionEvent_Created = 1,          // session created, keying under way
  SessionEvent_Established = 2,      // keys derived
  SessionEvent_PeerClosed = 3,       // the peer sent a close request
  SessionEvent_HandshakeFailed = 4,  // IHello or IIKeying retries exhausted
  SessionEvent_IdleTimeout = 5,      // nothing received for too long
  SessionEvent_FlowException = 6,    // the peer reported a flow exception
};

// Session event callback; a negative result means "stop".
using onSessionEvent = int (*)(Session session, int event, void* user);

// Asked when user data arrives for a flow id without a receive flow: return
// the handle of a flow made with Session::CreateRecvFlow, or an invalid one
// to refuse the flow.
using onCreateRecvFlow = RecvFlowHandle (*)(uint32_t sessionId, uint32_t flowId,
                                            const uint8_t* options, size_t optionsLength,
                                            void* user);

// A Ping Reply arrived (the probe tool waits for it).
using onPingReply = void (*)(Session session, const uint8_t* message, size_t length, void* user);

// The keep-alive periods of this stack's sessions, in milliseconds: as a
// server (the far end opened the session) and as a client.
int64_t ServerKeepAliveMs();
int64_t ClientKeepAliveMs();

class Session {
 public:
  Session() = default;
  Session(uint32_t id, ContextImpl* context) : id_(id), context_(context) {}

  uint32_t Id() const { return id_; }
  ContextImpl* Context() const { return context_; }
  // True while the session exists.
  bool Valid() const;

  // All return -1 when the session is gone.
  int SetRecvFlowCallback(onCreateRecvFlow callback, void* user) const;
  int SetServerSession(bool server) const;
  int SetPingReplyCallback(onPingReply callback, void* user) const;
  // Sends one keep-alive style Ping now.
  int Ping() const;
  // Closes the session (a close request goes to the peer); 0.
  int Close() const;
  // IPv4 address (network order) and port of the peer; both 0 when the
  // session is gone or its address does not parse.
  int RemoteAddress(uint32_t* ip, uint16_t* port) const;
  // The far endpoint's peer id (what its Context::PeerId() gives, as bytes)
  // when it sent a certificate naming it: the initiator's certificate on
  // the responder side; on the initiator side the responder's RHello
  // certificate when it carried the key. False otherwise or when the
  // session is gone.
  bool RemotePeerId(uint8_t out[32]) const;

  // Flows; the handle has flow id -1 when the session is gone or refuses.
  SendFlowHandle CreateSendFlow(int32_t value, std::span<const uint8_t> signature) const;
  RecvFlowHandle CreateRecvFlow(uint32_t flowId) const;

 private:
  uint32_t id_ = 0;
  ContextImpl* context_ = nullptr;
};

}  // namespace rtmfp
