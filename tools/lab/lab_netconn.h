// The far side of the NetConnection dialogue, for the lab's RTMFP services
// (the rendezvous server and the serving peers): it accepts the sessions
// that clients open to a context, accepts each client's NetConnection flow,
// answers on a flow associated with it ("_result" for "connect", the raw
// 0x04 message for "setPeerInfo", "onStatus" for "play"), and hands the
// "onRecvBytes" payloads to its handler. Event-loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rtmfp/context.h"
#include "rtmfp/flow.h"
#include "rtmfp/session.h"

namespace rtmfp::netstream {
struct Message;
}

namespace lab {

// Sessions the lab's RTMFP endpoints (serving peers, the rendezvous
// double) keep open for their clients at once: they are responders.
constexpr uint32_t kLabAcceptSessions = 1024;

class NetConnFarSide {
 public:
  // What the service does with a client's messages. Each call names the
  // client by its session (valid during the call). A handler may call
  // send_bytes and close_session from inside its calls. The defaults do
  // nothing (on_play answers).
  class Handler {
   public:
    virtual ~Handler() = default;
    // "connect"; "_result" is sent back after the call.
    virtual void on_connect(rtmfp::Session session);
    // "setPeerInfo" with its address strings ("ip:port", as sent); the 0x04
    // message is sent back after the call.
    virtual void on_peer_info(rtmfp::Session session, const std::vector<std::string>& addresses);
    // "play" of `stream`: true to answer "NetStream.Play.Reset" and
    // "NetStream.Play.Start", false to answer nothing.
    virtual bool on_play(rtmfp::Session session, const std::string& stream);
    // One "onRecvBytes" payload.
    virtual void on_bytes(rtmfp::Session session, const uint8_t* data, size_t length);
    // The client's session ended (closed by either side, timed out).
    virtual void on_closed(rtmfp::Session session);
  };

  // Destroy it before the context: it closes the sessions it tracks.
  NetConnFarSide(rtmfp::Context* context, Handler* handler);
  NetConnFarSide(const NetConnFarSide&) = delete;
  NetConnFarSide& operator=(const NetConnFarSide&) = delete;
  ~NetConnFarSide();

  // Takes the context's passive session callback. 0.
  int start();
  // One "onRecvBytes" message to the client of session `session_id` on the
  // flow that answers its NetConnection flow: 0, -1 (no such client, no
  // answering flow yet, payload too long) or the flow's Write result (-2:
  // its queue is full).
  int send_bytes(uint32_t session_id, const uint8_t* data, size_t length);
  // Closes a client's session (a close request goes to it).
  void close_session(uint32_t session_id);
  size_t client_count() const { return clients_.size(); }

 private:
  struct Client {
    rtmfp::Session session;
    rtmfp::RecvFlowHandle net_connection;  // the client's NetConnection flow
    rtmfp::SendFlowHandle answer;         // ours, associated with it
  };

  static int on_session_event(rtmfp::Session session, int event, void* user);
  static rtmfp::RecvFlowHandle on_create_recv_flow(uint32_t session_id, uint32_t flow_id,
                                                const uint8_t* options, size_t options_length,
                                                void* user);
  static int on_flow_message(rtmfp::RecvFlowHandle flow, const uint8_t* data, size_t length,
                           void* user);
  int handle_message(uint32_t session_id, const uint8_t* data, size_t length);
  void on_peer_info_message(uint32_t session_id, const rtmfp::netstream::Message& m);
  int send(uint32_t session_id, const uint8_t* data, int length);
  // Forgets a client, tells the handler, closes its session.
  void end_client(uint32_t session_id);

  rtmfp::Context* context_;
  Handler* handler_;
  std::map<uint32_t, Client> clients_;  // by local session id, from session creation on
  std::vector<uint8_t> buffer_;
};

// "A.B.C.D:P" of a session's far end ("0.0.0.0:0" once it is gone).
std::string remote_address_text(rtmfp::Session session);

}  // namespace lab
