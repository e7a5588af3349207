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

class NetConnFarSide {
 public:
  // What the service does with a client's messages. Each call names the
  // client by its session (valid during the call). A handler may call
  // SendBytes and CloseSession from inside its calls. The defaults do
  // nothing (OnPlay answers).
  class Handler {
   public:
    virtual ~Handler() = default;
    // "connect"; "_result" is sent back after the call.
    virtual void OnConnect(rtmfp::Session session);
    // "setPeerInfo" with its address strings ("ip:port", as sent); the 0x04
    // message is sent back after the call.
    virtual void OnPeerInfo(rtmfp::Session session, const std::vector<std::string>& addresses);
    // "play" of `stream`: true to answer "NetStream.Play.Reset" and
    // "NetStream.Play.Start", false to answer nothing.
    virtual bool OnPlay(rtmfp::Session session, const std::string& stream);
    // One "onRecvBytes" payload.
    virtual void OnBytes(rtmfp::Session session, const uint8_t* data, size_t length);
    // The client's session ended (closed by either side, timed out).
    virtual void OnClosed(rtmfp::Session session);
  };

  // Destroy it before the context: it closes the sessions it tracks.
  NetConnFarSide(rtmfp::Context* context, Handler* handler);
  NetConnFarSide(const NetConnFarSide&) = delete;
  NetConnFarSide& operator=(const NetConnFarSide&) = delete;
  ~NetConnFarSide();

  // Takes the context's passive session callback. 0.
  int Start();
  // One "onRecvBytes" message to the client of session `sessionId` on the
  // flow that answers its NetConnection flow: 0, -1 (no such client, no
  // answering flow yet, payload too long) or the flow's Write result (-2:
  // its queue is full).
  int SendBytes(uint32_t sessionId, const uint8_t* data, size_t length);
  // Closes a client's session (a close request goes to it).
  void CloseSession(uint32_t sessionId);
  size_t ClientCount() const { return clients_.size(); }

 private:
  struct Client {
    rtmfp::Session session;
    rtmfp::RecvFlowHandle netConnection;  // the client's NetConnection flow
    rtmfp::SendFlowHandle answer;         // ours, associated with it
  };

  static int OnSessionEvent(rtmfp::Session session, int event, void* user);
  static rtmfp::RecvFlowHandle OnCreateRecvFlow(uint32_t sessionId, uint32_t flowId,
                                                const uint8_t* options, size_t optionsLength,
                                                void* user);
  static int OnFlowMessage(rtmfp::RecvFlowHandle flow, const uint8_t* data, size_t length,
                           void* user);
  int HandleMessage(uint32_t sessionId, const uint8_t* data, size_t length);
  void OnPeerInfoMessage(uint32_t sessionId, const rtmfp::netstream::Message& m);
  int Send(uint32_t sessionId, const uint8_t* data, int length);
  // Forgets a client, tells the handler, closes its session.
  void EndClient(uint32_t sessionId);

  rtmfp::Context* context_;
  Handler* handler_;
  std::map<uint32_t, Client> clients_;  // by local session id, from session creation on
  std::vector<uint8_t> buffer_;
};

}  // namespace lab
