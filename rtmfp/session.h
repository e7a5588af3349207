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
  kSessionEventCreated = 1,          // session created, keying under way
  kSessionEventEstablished = 2,      // keys derived
  kSessionEventPeerClosed = 3,       // the peer sent a close request
  kSessionEventHandshakeFailed = 4,  // IHello or IIKeying retries exhausted
  kSessionEventIdleTimeout = 5,      // nothing received for too long
  kSessionEventFlowException = 6,    // the peer reported a flow exception
};

// Session event callback; a negative result means "stop".
using OnSessionEvent = int (*)(Session session, int event, void* user);

// Asked when user data arrives for a flow id without a receive flow: return
// the handle of a flow made with Session::create_recv_flow, or an invalid one
// to refuse the flow.
using OnCreateRecvFlow = RecvFlowHandle (*)(uint32_t session_id, uint32_t flow_id,
                                            const uint8_t* options, size_t options_length,
                                            void* user);

// A Ping Reply arrived (the probe tool waits for it).
using OnPingReply = void (*)(Session session, const uint8_t* message, size_t length, void* user);

// The keep-alive periods of this stack's sessions, in milliseconds: as a
// server (the far end opened the session) and as a client.
int64_t server_keep_alive_ms();
int64_t client_keep_alive_ms();

class Session {
 public:
  Session() = default;
  Session(uint32_t id, ContextImpl* context) : id_(id), context_(context) {}

  uint32_t id() const { return id_; }
  ContextImpl* context() const { return context_; }
  // True while the session exists.
  bool valid() const;

  // All return -1 when the session is gone.
  int set_recv_flow_callback(OnCreateRecvFlow callback, void* user) const;
  int set_server_session(bool server) const;
  int set_ping_reply_callback(OnPingReply callback, void* user) const;
  // Sends one keep-alive style Ping now.
  int ping() const;
  // Closes the session (a close request goes to the peer); 0.
  int close() const;
  // IPv4 address (network order) and port of the peer; both 0 when the
  // session is gone or its address does not parse.
  int remote_address(uint32_t* ip, uint16_t* port) const;
  // The far endpoint's peer id (what its Context::peer_id() gives, as bytes)
  // when it sent a certificate naming it: the initiator's certificate on
  // the responder side; on the initiator side the responder's RHello
  // certificate when it carried the key. False otherwise or when the
  // session is gone.
  bool remote_peer_id(uint8_t out[32]) const;

  // Flows; the handle has flow id -1 when the session is gone or refuses.
  SendFlowHandle create_send_flow(int32_t value, std::span<const uint8_t> signature) const;
  RecvFlowHandle create_recv_flow(uint32_t flow_id) const;

 private:
  uint32_t id_ = 0;
  ContextImpl* context_ = nullptr;
};

}  // namespace rtmfp
