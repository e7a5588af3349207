// One local RTMFP endpoint: the UDP connection, the Diffie-Hellman key pair,
// the handshake engine and the sessions keyed by local session id. Turns
// datagrams into decoded chunks for the handshake (session id 0) or a
// session, and a header plus chunks into one encrypted datagram
// (RFC 7016 §2.2, RFC 7425 §4.4).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "rtmfp/config.h"
#include "rtmfp/src/connection.h"
#include "rtmfp/src/context_services.h"
#include "rtmfp/src/crypto.h"
#include "rtmfp/src/protocol.h"
#include "sdk/lifetime.h"

struct event_base;

namespace rtmfp {

class FlowFactory;
class Handshake;
class PacketProtection;
class SessionImpl;
class TimerImpl;

class ContextImpl : public IOnRecvCallback, public ContextServices {
 public:
  // Where send_packet hands a finished datagram: destination "ip:port",
  // bytes, length, the context. 0 when sent or queued, negative otherwise.
  using SendHook = int (*)(const char* address, const uint8_t* data, size_t length,
                           ContextImpl* context);

  static constexpr size_t kSendBufferSize = 1 << 20;
  // Room for the largest chunk body (16-bit length), shared by the sessions.
  static constexpr size_t kChunkBufferSize = 65536;

  ContextImpl();
  ContextImpl(const ContextImpl&) = delete;
  ContextImpl& operator=(const ContextImpl&) = delete;
  ~ContextImpl() override;

  // The owner's decisions (the default key, the RHello limits); before Bind.
  void set_config(const ContextConfig& config);
  const ContextConfig& config() const override { return config_; }
  // The key of packets without session keys (the configured default key).
  const uint8_t* default_key() const override { return config_.default_key.data(); }
  // The loop's base; without a timer table of its own given by set_timer the
  // context makes one on this base.
  int set_event_base(event_base* base);
  int set_timer(TimerImpl* timer);
  void set_flow_factory(FlowFactory* factory) { flow_factory_ = factory; }
  FlowFactory* get_flow_factory() const override { return flow_factory_; }

  // "ip:port": new key pair, socket bound and started, handshake ready.
  int bind(const char* address);
  SessionImpl* create_session() override;
  SessionImpl* accept_session() override;
  uint8_t* chunk_buffer() override { return chunk_buffer_.data(); }
  size_t chunk_buffer_size() const override { return chunk_buffer_.size(); }
  void close_session(uint32_t id) override;
  SessionImpl* find_session(uint32_t id) const override;
  Session handle_of(uint32_t id) override { return Session(id, this); }
  size_t session_count() const { return sessions_.size(); }
  // Open sessions that a remote endpoint started.
  size_t accepted_session_count() const { return accepted_sessions_; }

  // Frames and encrypts one packet and hands it to the send hook. With
  // `protection` (session keys only) the packet carries what the session
  // negotiated: a sequence number, an HMAC instead of the checksum.
  int send_packet(const char* address, uint32_t remote_session_id, const uint8_t* key,
                  const protocol::PacketHeader& header, const protocol::ChunkDesc* chunks, size_t count,
                  PacketProtection* protection = nullptr) override;
  // New key pair for later sessions (sessions keep the keys they copied).
  int regenerate_keys() override;
  int on_forwarded_ihello(const SessionImpl& from, const char* sender, const char* reply_address,
                          uint8_t epd_type, protocol::Bytes epd, protocol::Bytes tag) override;
  int on_recv(const char* sender, uint8_t* data, size_t length) override;
  uint64_t bytes_received() const { return bytes_received_; }
  void close();

  Handshake* get_handshake() const { return handshake_.get(); }
  Connection* get_connection() const { return connection_.get(); }
  TimerImpl* timer() const { return timer_; }
  event_base* base() const { return event_base_; }
  const uint8_t* public_key() const { return public_key_; }
  const uint8_t* private_key() const { return private_key_; }

  // The hook defaults to default_send (the connection) once Bind succeeds;
  // tests put their own in front of it.
  void set_send_hook(SendHook hook) { send_hook_ = hook; }
  static int default_send(const char* address, const uint8_t* data, size_t length,
                         ContextImpl* context);
  // Internal hook for tests: a fixed key pair (both 128 bytes).
  void set_key_pair_for_test(const uint8_t* private_key, const uint8_t* public_key);
  // Internal hook for tests: the flags (kNegotiate* bits) and HMAC length
  // of the HMAC and sequence number options in this context's responder
  // nonces, instead of "neither".
  void set_responder_negotiation_for_test(uint8_t hmac_flags, uint8_t hmac_length, uint8_t sseq_flags);
  // Those options as they go into the nonce (7 bytes), or null.
  const uint8_t* responder_negotiation_for_test() const override {
    return responder_negotiation_ ? responder_negotiation_->data() : nullptr;
  }

 private:
  int make_key_pair();
  SessionImpl* new_session(bool accepted);
  void update_accept_limit();
  int deliver_chunks(const char* sender, uint32_t session_id, binary::BinaryReader& reader);

  // First, so that it goes last: sessions and the handshake remove their
  // timers from it as they go.
  std::unique_ptr<TimerImpl> own_timer_;
  // Closed sessions, freed at the loop's next turn: a session may be closed
  // from inside its own handlers or its flows' callbacks.
  lumora::RetireQueue retired_;
  ContextConfig config_;
  std::map<uint32_t, std::unique_ptr<SessionImpl>> sessions_;
  std::unique_ptr<Handshake> handshake_;
  std::unique_ptr<Connection> connection_;
  SendHook send_hook_ = nullptr;
  event_base* event_base_ = nullptr;
  TimerImpl* timer_ = nullptr;
  uint8_t private_key_[crypto::kDhKeySize] = {0};
  uint8_t public_key_[crypto::kDhKeySize] = {0};
  uint32_t last_session_id_ = 0;
  size_t accepted_sessions_ = 0;
  std::vector<uint8_t> send_buffer_;
  std::vector<uint8_t> chunk_buffer_;
  std::unique_ptr<FlowFactory> default_flow_factory_;  // SendFlowImpl and RecvFlowImpl
  FlowFactory* flow_factory_ = nullptr;
  std::optional<std::array<uint8_t, 7>> responder_negotiation_;
  bool closed_ = false;
  uint64_t bytes_received_ = 0;  // datagram bytes handed to on_recv
};

}  // namespace rtmfp
