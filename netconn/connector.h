// `Connector`: one RTMFP session to a rendezvous server (the target is an
// "rtmfp://" URL) or to another peer (the target is its peer id), and the
// NetConnection / NetStream dialogue over one pair of flows: "connect",
// "setPeerInfo", toward a peer "play" of "samples", then the peer commands
// as "onRecvBytes" messages both ways. Event-loop thread only.
//
// Callbacks and the object's lifetime (sdk/lifetime.h): the owner may close()
// the Connector from inside its data callback or its state callback, never
// destroy it there; it frees the closed Connector at a later turn of the
// loop. After every callback the Connector looks whether it was closed and
// then returns to the stack without going on. A callback's negative result
// is passed back to the stack. The state observer (set_state_observer) must
// not close it. A closed Connector holds nothing of its context, so it may
// be freed after the context; an open one is closed by its destructor,
// which must then run before the context goes.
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
  void set_swf_host(std::string host) { swf_host_ = std::move(host); }
  void set_state_callback(StateCallback callback, void* user);
  void set_data_callback(DataCallback callback, void* user);

  // `address` is "ip:port"; the target is an "rtmfp://" URL or a peer id
  // (32 bytes). The context's Connect result.
  int connect(const char* address, const char* target, size_t target_length);
  // One "onRecvBytes" message: 0, -1 (over kMaxRecvBytesPayload bytes or
  // not encodable), or the flow's write result.
  int send_bytes(const uint8_t* bytes, size_t length);
  // From now on the far end's messages that need no reassembly come as they
  // arrive, not in sequence order: for a dialogue whose messages do not
  // depend on each other's order. -1 without a receive flow.
  int deliver_on_arrival();
  void close();
  // The session's far address (network order) and port; zero without one.
  void remote_address(uint32_t* ip, uint16_t* port) const;

  // Called with the new state each time one is entered (before the state
  // or data callback of that step); for tools that show the dialogue.
  void set_state_observer(std::function<void(int)> observer) { observer_ = std::move(observer); }

  int state() const { return state_; }
  bool is_server() const { return is_server_; }
  const std::string& target() const { return target_; }

  // The message callback of the answering flow (public for the fuzz target
  // and tests): one whole message; 0 or negative.
  int on_message(const uint8_t* data, size_t length);

 private:
  static int on_session_event(Session session, int event, void* user);
  static RecvFlowHandle on_create_recv_flow(uint32_t session_id, uint32_t flow_id, const uint8_t* options,
                                         size_t options_length, void* user);
  static int on_flow_message(RecvFlowHandle flow, const uint8_t* data, size_t length, void* user);

  int handle_session(Session session, int event);
  RecvFlowHandle accept_flow(uint32_t flow_id, const uint8_t* options, size_t options_length);
  void set_state(int state);
  int report_failure();
  int send_command(const uint8_t* data, int length);
  int send_connect();
  int set_peer_info();
  int after_peer_info();
  int send_play();
  int on_play();
  int on_publish(const netstream::Message& m);
  int on_result(const netstream::Message& m);
  int on_peer_info_resp();
  int on_status(const netstream::Message& m);
  int on_recv_bytes(const netstream::Message& m);
  int enter_ready();
  void close_session(bool log_missing);

  std::unique_ptr<uint8_t[]> send_buffer_;
  size_t send_buffer_size_ = 0;
  bool is_server_ = false;
  std::string target_;
  std::string swf_host_;
  std::string tag_;
  int state_ = kConstructed;
  StateCallback state_callback_ = nullptr;
  void* state_user_ = nullptr;
  std::function<void(int)> observer_;
  bool closed_ = false;
  bool failure_reported_ = false;
  bool peer_info_sent_ = false;
  bool peer_info_resp_seen_ = false;  // the 0x04 message came before "setPeerInfo" went out
  bool play_sent_ = false;
  int status_answers_ = 0;          // onStatus answers to the far side's "play" and "publish"
};

// True when `target` begins with "rtmfp://" (in any case) and is longer
// than those 8 characters.
bool is_server_target(const char* target, size_t length);

// A short name of a Connector state ("connect sent", "ready", ...).
const char* connector_state_name(int state);

}  // namespace rtmfp
