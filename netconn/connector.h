// `Connector`: one RTMFP session to a rendezvous server (the target is an
// "rtmfp://" URL) or to another peer (the target is its peer id), and the
// NetConnection / NetStream dialogue over one pair of flows: "connect",
// "setPeerInfo", toward a peer "play" of "samples", then the peer commands
// as "onRecvBytes" messages both ways. Event-loop thread only.
//
// Callbacks and the object's lifetime: the owner may close() and delete the
// Connector from inside its data callback or its state callback. When it
// does, the callback must return a negative value: the Connector then
// returns at once to the stack without touching itself again. A callback
// that returns 0 or more must leave the object alive. The state observer
// (setStateObserver) must neither close nor delete it. Destroy (or close) a
// Connector before its context; the destructor closes what close() would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "netconn/netstream_base.h"

namespace rtmfp {

namespace netstream {
struct Message;
}

class Connector : public NetStreamBase {
 public:
  // States (see docs/netconnection.md).
  enum : int {
    kConstructed = 0,
    kSessionCreated = 1,
    kSessionEstablished = 2,
    kSessionClosed = 3,
    kConnectSent = 4,
    kResultReceived = 5,
    kPeerInfoSent = 6,
    kHandshakeTimedOut = 7,
    kPlaySent = 8,
    kReady = 9,
  };

  // Called on entering kReady; a negative result is passed back to the stack.
  using StateCallback = int (*)(void* user);

  explicit Connector(Context* context);
  ~Connector() override;

  // The host named by the "connect" command's swfUrl and pageUrl; before
  // connect().
  void setSwfHost(std::string host) { swfHost_ = std::move(host); }
  void setStateCallback(StateCallback callback, void* user);
  void setDataCallback(DataCallback callback, void* user);

  // `address` is "ip:port"; the target is an "rtmfp://" URL or a peer id
  // (32 bytes). The context's Connect result.
  int connect(const char* address, const char* target, size_t targetLength);
  // One "onRecvBytes" message: 0, -1 (over kMaxRecvBytesPayload bytes or
  // not encodable), or the flow's write result.
  int sendBytes(const uint8_t* bytes, size_t length);
  void close();
  // The session's far address (network order) and port; zero without one.
  void remoteAddress(uint32_t* ip, uint16_t* port) const;

  // Called with the new state each time one is entered (before the state
  // or data callback of that step); for tools that show the dialogue.
  void setStateObserver(std::function<void(int)> observer) { observer_ = std::move(observer); }

  int state() const { return state_; }
  bool isServer() const { return isServer_; }
  const std::string& target() const { return target_; }

  // The message callback of the answering flow (public for the fuzz target
  // and tests): one whole message; 0 or negative.
  int onMessage(const uint8_t* data, size_t length);

 private:
  static int onSessionEvent(Session session, int event, void* user);
  static RecvFlowHandle onCreateRecvFlow(uint32_t sessionId, uint32_t flowId, const uint8_t* options,
                                         size_t optionsLength, void* user);
  static int onFlowMessage(RecvFlowHandle flow, const uint8_t* data, size_t length, void* user);

  int handleSession(Session session, int event);
  RecvFlowHandle acceptFlow(uint32_t flowId, const uint8_t* options, size_t optionsLength);
  void setState(int state);
  int reportFailure();
  int sendCommand(const uint8_t* data, int length);
  int sendConnect();
  int setPeerInfo();
  int afterPeerInfo();
  int sendPlay();
  int onPlay();
  int onPublish(const netstream::Message& m);
  int onResult(const netstream::Message& m);
  int onPeerInfoResp();
  int onStatus(const netstream::Message& m);
  int onRecvBytes(const netstream::Message& m);
  int enterReady();
  void closeSession(bool logMissing);

  std::unique_ptr<uint8_t[]> sendBuffer_;
  size_t sendBufferSize_ = 0;
  bool isServer_ = false;
  std::string target_;
  std::string swfHost_;
  std::string tag_;
  int state_ = kConstructed;
  StateCallback stateCallback_ = nullptr;
  void* stateUser_ = nullptr;
  std::function<void(int)> observer_;
  bool closed_ = false;
  bool failureReported_ = false;
  bool peerInfoSent_ = false;
  bool peerInfoRespSeen_ = false;  // the 0x04 message came before "setPeerInfo" went out
  bool playSent_ = false;
  int statusAnswers_ = 0;          // onStatus answers to the far side's "play" and "publish"
};

// True when `target` begins with "rtmfp://" (in any case) and is longer
// than those 8 characters.
bool IsServerTarget(const char* target, size_t length);

// A short name of a Connector state ("connect sent", "ready", ...).
const char* ConnectorStateName(int state);

}  // namespace rtmfp
