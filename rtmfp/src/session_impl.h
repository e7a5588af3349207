// One RTMFP session (RFC 7016 §3.5): its keying (the Flash profile's
// Diffie-Hellman and HMAC key derivation, RFC 7425 §4.6), RTT estimation,
// keep-alive and idle failure, ping, close, flow exceptions, and the routing
// of user data to receive flows and of acknowledgements to send flows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtmfp/session.h"
#include "rtmfp/src/crypto.h"
#include "rtmfp/src/flow_internal.h"
#include "rtmfp/src/packet_protection.h"
#include "rtmfp/src/protocol.h"
#include "sdk/lifetime.h"

namespace rtmfp {

class ContextImpl;
class ContextServices;
class TimerImpl;

// Times of a session; tests shorten them through session_timing_for_test.
struct SessionTiming {
  int64_t server_keep_alive_ms = 10000;
  int64_t client_keep_alive_ms = 10000;
  int64_t keying_retry_ms = 2000;
  int max_keying_retries = 3;  // IIKeying resends before the keying fails
};
const SessionTiming& session_timing();
// Internal hook for tests.
SessionTiming& session_timing_for_test();

enum class KeyingRole { kInitiator, kResponder };

// A closed session is freed at the loop's next turn (its context retires it),
// never while one of its own frames may be on the stack.
class SessionImpl : public protocol::PacketHandler, public protocol::ChunkHandler, public lumora::Retirable {
 public:
  static constexpr int32_t kInitialMrtoMs = 250;
  static constexpr int32_t kInitialErtoMs = 200;

  enum class State { kCreated, kKeyingInitiator, kEstablished, kClosed };

  // `context` names the session in its handles; `services` is what the
  // session asks of its context (the same object).
  SessionImpl(uint32_t id, ContextImpl* context, ContextServices* services, TimerImpl* timer,
              const uint8_t* public_key, const uint8_t* private_key);
  SessionImpl(const SessionImpl&) = delete;
  SessionImpl& operator=(const SessionImpl&) = delete;
  ~SessionImpl() override;

  // --- towards the context and the handshake ---
  int on_packet(const char* sender, const protocol::PacketHeader& header) override;
  int on_fihello(const char* sender, const char* reply_address, uint8_t epd_type,
                protocol::Bytes epd, protocol::Bytes tag) override;
  int on_rikeying(const char* sender, uint32_t responder_session_id, protocol::Bytes nonce) override;
  int on_iikeying(const char* sender, uint32_t initiator_session_id, protocol::Bytes cookie,
                 protocol::Bytes certificate, protocol::Bytes nonce) override;
  int on_ping(const char* sender, protocol::Bytes message) override;
  int on_ping_reply(const char* sender, protocol::Bytes message) override;
  int on_user_data(const char* sender, const protocol::UserDataHeader& header, const uint8_t* data,
                 size_t length) override;
  int on_range_ack(const char* sender, uint32_t flow_id, uint64_t buffer_bytes_available,
                 uint32_t cumulative_ack, const std::vector<protocol::AckRange>* ranges) override;
  int on_close_request(const char* sender) override;
  int on_exception(const char* sender, uint32_t flow_id, uint32_t code) override;

  void close(bool local_close);
  // A broken invariant of this session or of one of its flows, after the
  // check's ERROR line: closes the session as a local close does (a close
  // request goes to the peer); it is freed at the loop's next turn, so the
  // caller may be one of its frames. -1, for the caller to return at once.
  int fail_invariant();

  // The RHello chunk slot keeps its default (-1): RHello goes to the handshake.
  using protocol::ChunkHandler::on_rhello;
  // Keying, initiator side: after the RHello (the responder's key may be
  // empty, it then comes with RIKeying).
  int on_rhello(const char* address, protocol::Bytes cookie, protocol::Bytes responder_key);
  int send_iikeying(const char* address, protocol::Bytes cookie);
  // Keying, responder side (from the handshake, for an accepted IIKeying).
  int key_as_responder(const char* sender, uint32_t initiator_session_id,
                     protocol::Bytes certificate, protocol::Bytes nonce);
  int send_rikeying(const char* address);
  void prepare_keying(KeyingRole role);
  int compute_keys(protocol::Bytes remote_nonce);

  void set_on_new_session(OnSessionEvent callback, void* user);
  void set_on_new_passive_session(OnSessionEvent callback, void* user);
  void set_server_session(bool server) { server_session_ = server; }
  // Opened by the remote endpoint (an accepted IIKeying): counts against
  // the context's accept cap.
  void set_accepted() { accepted_ = true; }
  bool accepted() const { return accepted_; }
  bool server_session() const { return server_session_; }
  void set_recv_flow_callback(OnCreateRecvFlow callback, void* user);
  void set_ping_reply_callback(OnPingReply callback, void* user);

  // --- towards the flows ---
  int send_user_data(const protocol::UserDataHeader& header, const uint8_t* data, size_t length);
  int send_range_ack(uint32_t flow_id, uint64_t buffer_bytes_available, uint32_t cumulative_ack,
                   const std::vector<protocol::AckRange>& ranges);
  int send_exception(const char* address, uint32_t flow_id, uint32_t code);
  int send_ping(const char* address);
  // A Forwarded IHello (RFC 7016 §2.3.3) to the far end, as a rendezvous
  // server passes an initiator on; -1 unless the session is established.
  int send_forwarded_ihello(uint8_t epd_type, protocol::Bytes epd, const protocol::Address& reply_address,
                          protocol::Bytes tag);
  void update_rtt(int32_t sample_us);
  int32_t rtt() const { return rtt_; }
  int32_t srtt() const { return srtt_; }
  int32_t rtt_var() const { return rttvar_; }
  int32_t mrto() const { return mrto_; }
  int32_t erto() const { return erto_; }
  void set_erto(int32_t ms) { erto_ = ms; }
  TimerImpl* timer() const { return timer_; }
  const std::string& remote_address() const { return remote_address_; }
  // SHA-256 of the remote key certificate; empty while the key is unknown.
  std::vector<uint8_t> remote_peer_id() const;
  // The fingerprint of the certificate the far end sent (its peer id), set
  // by the handshake when it creates the session; false when there is none.
  void set_remote_fingerprint(const uint8_t fingerprint[crypto::kSha256Size]);
  bool remote_fingerprint(uint8_t out[crypto::kSha256Size]) const;

  // --- towards the layer above ---
  SendFlowHandle create_send_flow(int32_t value, std::span<const uint8_t> signature);
  RecvFlowHandle create_recv_flow(uint32_t flow_id);
  SendFlow* find_send_flow(uint32_t flow_id) const;
  RecvFlow* find_recv_flow(uint32_t flow_id) const;

  uint32_t id() const { return id_; }
  uint32_t remote_session_id() const { return remote_session_id_; }
  State get_state() const { return state_; }
  uint8_t mode() const { return mode_; }
  const uint8_t* encrypt_key() const { return has_keys_ ? encrypt_key_ : nullptr; }
  const uint8_t* decrypt_key() const { return has_keys_ ? decrypt_key_ : nullptr; }
  // HMAC and sequence numbers of the packets under the session keys; all
  // off until compute_keys, and when the nonces did not negotiate them.
  PacketProtection& protection() { return protection_; }
  int64_t idle_limit_ms() const { return idle_limit_ms_; }
  const std::vector<uint8_t>& self_nonce() const { return self_nonce_; }
  const std::vector<uint8_t>& remote_public_key() const { return remote_public_key_; }

 private:
  static int keying_retry_tick(void* arg);
  static int keep_alive_tick(void* arg);
  // Where a chunk body is written before send_chunk: the context's shared
  // area; none (size 0) once the session is closed, so nothing goes out.
  binary::BinaryWriter chunk_writer();
  // Sends one chunk whose body is in the context's chunk buffer. `extra_flags` adds the
  // echo or user-data bits; keying chunks use the default key in startup mode.
  int send_chunk(const char* address, uint8_t type, size_t length, uint8_t extra_flags,
                bool keying);
  // The callback of the session's role; null when none is set.
  bool report_event(int event, int* result);
  void start_keep_alive(int64_t interval_ms);
  void fail(int event);
  Session handle() const;

  ContextImpl* context_;
  ContextServices* services_;
  TimerImpl* timer_;
  uint32_t id_;
  uint32_t remote_session_id_ = 0;
  std::string remote_address_;
  std::vector<uint8_t> remote_public_key_;  // 1 to 128 bytes once known
  uint8_t decrypt_key_[crypto::kAesKeySize] = {0};
  uint8_t encrypt_key_[crypto::kAesKeySize] = {0};
  bool has_keys_ = false;
  PacketProtection protection_;
  uint8_t peer_id_[crypto::kSha256Size] = {0};
  uint8_t remote_fingerprint_[crypto::kSha256Size] = {0};
  bool has_remote_fingerprint_ = false;
  std::vector<uint8_t> cookie_;
  uint8_t mode_ = protocol::kModeStartup;
  uint8_t public_key_[crypto::kDhKeySize] = {0};
  uint8_t private_key_[crypto::kDhKeySize] = {0};
  std::vector<uint8_t> self_nonce_;
  bool have_remote_timestamp_ = false;
  uint16_t last_timestamp_ = 0;
  int64_t last_timestamp_ms_ = 0;
  uint16_t last_timestamp_echo_ = 0;
  int64_t last_recv_ms_ = 0;
  int32_t rtt_ = 0;
  int32_t srtt_ = 0;
  int32_t rttvar_ = 0;
  int32_t mrto_ = kInitialMrtoMs;
  int32_t erto_ = kInitialErtoMs;
  uint32_t last_send_flow_id_ = 0;
  bool server_session_ = false;
  bool accepted_ = false;
  int keying_retry_count_ = 0;
  int32_t keying_retry_timer_id_ = 0;
  int32_t keep_alive_timer_id_ = 0;
  int64_t idle_limit_ms_ = 0;
  std::map<uint32_t, std::unique_ptr<SendFlow>> send_flows_;
  std::map<uint32_t, std::unique_ptr<RecvFlow>> recv_flows_;
  OnSessionEvent on_new_session_ = nullptr;
  void* new_session_user_ = nullptr;
  OnSessionEvent on_new_passive_session_ = nullptr;
  void* new_passive_session_user_ = nullptr;
  OnCreateRecvFlow recv_flow_callback_ = nullptr;
  void* recv_flow_user_ = nullptr;
  OnPingReply ping_reply_callback_ = nullptr;
  void* ping_reply_user_ = nullptr;
  State state_ = State::kCreated;
};

}  // namespace rtmfp
