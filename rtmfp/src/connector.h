// `Connector`: one RTMFP session to a rendezvous server (the target is an
// "rtmfp://" URL) or to another peer (the target is its peer id), and the
// NetConnection / NetStream dialogue over one pair of flows: "connect",
// "setPeerInfo", toward a peer "play" of "samples", then the peer commands
// as "onRecvBytes" messages both ways. Event-loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "rtmfp/src/netstreambase.h"

namespace rtmfp {

class Connector : public NetStreamBase {
 public:
  // States (see docs/rtmfp.md).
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
  int reportFailure();
  int sendCommand(const uint8_t* data, int length);
  int sendConnect();
  int setPeerInfo();
  int onPlay();
  int enterReady();

  std::unique_ptr<uint8_t[]> sendBuffer_;
  size_t sendBufferSize_ = 0;
  bool isServer_ = false;
  std::string target_;
  std::string tag_;
  int state_ = kConstructed;
  StateCallback stateCallback_ = nullptr;
  void* stateUser_ = nullptr;
};

// True when `target` begins with "rtmfp://" and is longer than 8 characters.
bool IsServerTarget(const char* target, size_t length);

}  // namespace rtmfp
