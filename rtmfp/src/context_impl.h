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
#include "rtmfp/src/crypto.h"
#include "rtmfp/src/protocol.h"

struct event_base;

namespace rtmfp {

class FlowFactory;
class Handshake;
class PacketProtection;
class SessionImpl;
class TimerImpl;

class ContextImpl : public IOnRecvCallback {
 public:
  // Where SendPacket hands a finished datagram: destination "ip:port",
  // bytes, length, the context. 0 when sent or queued, negative otherwise.
  using SendHook = int (*)(const char* address, const uint8_t* data, size_t length,
                           ContextImpl* context);

  static constexpr size_t kSendBufferSize = 1 << 20;
  static constexpr int32_t kMaxAccept = 2147483647;

  ContextImpl();
  ContextImpl(const ContextImpl&) = delete;
  ContextImpl& operator=(const ContextImpl&) = delete;
  ~ContextImpl() override;

  // The owner's decisions (the default key, the RHello limits); before Bind.
  void SetConfig(const ContextConfig& config) { config_ = config; }
  const ContextConfig& Config() const { return config_; }
  // The key of packets without session keys (the configured default key).
  const uint8_t* DefaultKey() const { return config_.defaultKey.data(); }
  // The loop's base; without a timer table of its own given by SetTimer the
  // context makes one on this base.
  int SetEventBase(event_base* base);
  int SetTimer(TimerImpl* timer);
  void SetFlowFactory(FlowFactory* factory) { flowFactory_ = factory; }
  FlowFactory* GetFlowFactory() const { return flowFactory_; }

  // "ip:port": new key pair, socket bound and started, handshake ready.
  int Bind(const char* address);
  SessionImpl* CreateSession();
  void CloseSession(uint32_t id);
  SessionImpl* FindSession(uint32_t id) const;
  size_t SessionCount() const { return sessions_.size(); }

  // Frames and encrypts one packet and hands it to the send hook. With
  // `protection` (session keys only) the packet carries what the session
  // negotiated: a sequence number, an HMAC instead of the checksum.
  int SendPacket(const char* address, uint32_t remoteSessionId, const uint8_t* key,
                 const protocol::PacketHeader& header, const protocol::ChunkDesc* chunks,
                 size_t count, PacketProtection* protection = nullptr);
  // New key pair for later sessions (sessions keep the keys they copied).
  int RegenerateKeys();
  int OnRecv(const char* sender, uint8_t* data, size_t length) override;
  void Close();

  Handshake* GetHandshake() const { return handshake_.get(); }
  Connection* GetConnection() const { return connection_.get(); }
  TimerImpl* Timer() const { return timer_; }
  event_base* EventBase() const { return eventBase_; }
  const uint8_t* PublicKey() const { return publicKey_; }
  const uint8_t* PrivateKey() const { return privateKey_; }

  // The hook defaults to DefaultSend (the connection) once Bind succeeds;
  // tests put their own in front of it.
  void SetSendHook(SendHook hook) { sendHook_ = hook; }
  static int DefaultSend(const char* address, const uint8_t* data, size_t length,
                         ContextImpl* context);
  // Internal hook for tests: a fixed key pair (both 128 bytes).
  void SetKeyPairForTest(const uint8_t* privateKey, const uint8_t* publicKey);
  // Internal hook for tests: the flags (kNegotiate* bits) and HMAC length
  // of the HMAC and sequence number options in this context's responder
  // nonces, instead of "neither".
  void SetResponderNegotiationForTest(uint8_t hmacFlags, uint8_t hmacLength, uint8_t sseqFlags);
  // Those options as they go into the nonce (7 bytes), or null.
  const uint8_t* ResponderNegotiationForTest() const {
    return responderNegotiation_ ? responderNegotiation_->data() : nullptr;
  }

 private:
  int MakeKeyPair();
  void UpdateAcceptLimit();
  int DeliverChunks(const char* sender, uint32_t sessionId, binary::BinaryReader& reader);

  // First, so that it goes last: sessions and the handshake remove their
  // timers from it as they go.
  std::unique_ptr<TimerImpl> ownTimer_;
  ContextConfig config_;
  std::map<uint32_t, std::unique_ptr<SessionImpl>> sessions_;
  std::unique_ptr<Handshake> handshake_;
  std::unique_ptr<Connection> connection_;
  SendHook sendHook_ = nullptr;
  event_base* eventBase_ = nullptr;
  TimerImpl* timer_ = nullptr;
  uint8_t privateKey_[crypto::kDhKeySize] = {0};
  uint8_t publicKey_[crypto::kDhKeySize] = {0};
  uint32_t lastSessionId_ = 0;
  int32_t _maxAcceptNum = kMaxAccept;
  std::vector<uint8_t> sendBuffer_;
  std::unique_ptr<FlowFactory> defaultFlowFactory_;  // SendFlowImpl and RecvFlowImpl
  FlowFactory* flowFactory_ = nullptr;
  std::optional<std::array<uint8_t, 7>> responderNegotiation_;
  bool closed_ = false;
};

}  // namespace rtmfp
