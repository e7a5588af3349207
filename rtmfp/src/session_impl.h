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

#include "rtmfp/src/crypto.h"
#include "rtmfp/src/flow_internal.h"
#include "rtmfp/src/packet_protection.h"
#include "rtmfp/src/protocol.h"
#include "rtmfp/session.h"

namespace rtmfp {

class ContextImpl;
class Handshake;
class TimerImpl;

// Times of a session; tests shorten them through sessionTimingForTest.
struct SessionTiming {
  int64_t serverKeepAliveMs = 10000;
  int64_t clientKeepAliveMs = 10000;
  int64_t keyingRetryMs = 2000;
  int maxKeyingRetries = 3;  // IIKeying resends before the keying fails
};
const SessionTiming& sessionTiming();
// Internal hook for tests.
SessionTiming& sessionTimingForTest();

enum class KeyingRole { kInitiator, kResponder };

class SessionImpl : public protocol::PacketHandler, public protocol::ChunkHandler {
 public:
  static constexpr size_t kChunkBufferSize = 65536;
  static constexpr int32_t kInitialMrtoMs = 250;
  static constexpr int32_t kInitialErtoMs = 200;

  enum class State { kCreated, kKeyingInitiator, kEstablished, kClosed };

  SessionImpl(uint32_t id, ContextImpl* context, Handshake* handshake, TimerImpl* timer,
              const uint8_t* publicKey, const uint8_t* privateKey);
  SessionImpl(const SessionImpl&) = delete;
  SessionImpl& operator=(const SessionImpl&) = delete;
  ~SessionImpl() override;

  // --- towards the context and the handshake ---
  int OnPacket(const char* sender, const protocol::PacketHeader& header) override;
  int OnFIHello(const char* sender, const char* replyAddress, uint8_t epdType,
                protocol::Bytes epd, protocol::Bytes tag) override;
  int OnRIKeying(const char* sender, uint32_t responderSessionId, protocol::Bytes nonce) override;
  int OnIIKeying(const char* sender, uint32_t initiatorSessionId, protocol::Bytes cookie,
                 protocol::Bytes certificate, protocol::Bytes nonce) override;
  int OnPing(const char* sender, protocol::Bytes message) override;
  int OnPingReply(const char* sender, protocol::Bytes message) override;
  int OnUserData(const char* sender, const protocol::UserDataHeader& header, const uint8_t* data,
                 size_t length) override;
  int OnRangeAck(const char* sender, uint32_t flowId, uint64_t bufferBytesAvailable,
                 uint32_t cumulativeAck, const std::vector<protocol::AckRange>* ranges) override;
  int OnCloseRequest(const char* sender) override;
  int OnException(const char* sender, uint32_t flowId, uint32_t code) override;

  void Close(bool localClose);

  // The RHello chunk slot keeps its default (-1): RHello goes to the handshake.
  using protocol::ChunkHandler::OnRHello;
  // Keying, initiator side: after the RHello (the responder's key may be
  // empty, it then comes with RIKeying).
  int OnRHello(const char* address, protocol::Bytes cookie, protocol::Bytes responderKey);
  int SendIIKeying(const char* address, protocol::Bytes cookie);
  // Keying, responder side (from the handshake, for an accepted IIKeying).
  int KeyAsResponder(const char* sender, uint32_t initiatorSessionId,
                     protocol::Bytes certificate, protocol::Bytes nonce);
  int SendRIKeying(const char* address);
  void PrepareKeying(KeyingRole role);
  int ComputeKeys(protocol::Bytes remoteNonce);

  void SetOnNewSession(onSessionEvent callback, void* user);
  void SetOnNewPassiveSession(onSessionEvent callback, void* user);
  void SetServerSession(bool server) { serverSession_ = server; }
  bool ServerSession() const { return serverSession_; }
  void SetRecvFlowCallback(onCreateRecvFlow callback, void* user);
  void SetPingReplyCallback(onPingReply callback, void* user);

  // --- towards the flows ---
  int SendUserData(const protocol::UserDataHeader& header, const uint8_t* data, size_t length);
  int SendRangeAck(uint32_t flowId, uint64_t bufferBytesAvailable, uint32_t cumulativeAck,
                   const std::vector<protocol::AckRange>& ranges);
  int SendException(const char* address, uint32_t flowId, uint32_t code);
  int SendPing(const char* address);
  // A Forwarded IHello (RFC 7016 §2.3.3) to the far end, as a rendezvous
  // server passes an initiator on; -1 unless the session is established.
  int SendForwardedIHello(uint8_t epdType, protocol::Bytes epd, const protocol::Address& replyAddress,
                          protocol::Bytes tag);
  void UpdateRtt(int32_t sampleUs);
  int32_t Rtt() const { return rtt_; }
  int32_t SRTT() const { return srtt_; }
  int32_t RttVar() const { return rttvar_; }
  int32_t Mrto() const { return mrto_; }
  int32_t Erto() const { return erto_; }
  void SetErto(int32_t ms) { erto_ = ms; }
  TimerImpl* Timer() const { return timer_; }
  uint8_t* ChunkBuffer() { return chunkBuffer_.data(); }
  size_t ChunkBufferSize() const { return chunkBuffer_.size(); }
  const std::string& RemoteAddress() const { return remoteAddress_; }
  // SHA-256 of the remote key certificate; empty while the key is unknown.
  std::vector<uint8_t> RemotePeerId() const;
  // The fingerprint of the certificate the far end sent (its peer id), set
  // by the handshake when it creates the session; false when there is none.
  void SetRemoteFingerprint(const uint8_t fingerprint[crypto::kSha256Size]);
  bool RemoteFingerprint(uint8_t out[crypto::kSha256Size]) const;

  // --- towards the layer above ---
  SendFlowHandle CreateSendFlow(int32_t value, std::span<const uint8_t> signature);
  RecvFlowHandle CreateRecvFlow(uint32_t flowId);
  SendFlow* FindSendFlow(uint32_t flowId) const;
  RecvFlow* FindRecvFlow(uint32_t flowId) const;

  uint32_t Id() const { return id_; }
  uint32_t RemoteSessionId() const { return remoteSessionId_; }
  State GetState() const { return state_; }
  uint8_t Mode() const { return mode_; }
  const uint8_t* EncryptKey() const { return hasKeys_ ? encryptKey_ : nullptr; }
  const uint8_t* DecryptKey() const { return hasKeys_ ? decryptKey_ : nullptr; }
  // HMAC and sequence numbers of the packets under the session keys; all
  // off until ComputeKeys, and when the nonces did not negotiate them.
  PacketProtection& Protection() { return protection_; }
  int64_t IdleLimitMs() const { return idleLimitMs_; }
  const std::vector<uint8_t>& SelfNonce() const { return _selfNonce; }
  const std::vector<uint8_t>& RemotePublicKey() const { return _remotePublicKey; }

 private:
  static int KeyingRetryTick(void* arg);
  static int KeepAliveTick(void* arg);
  // Sends one chunk whose body is in chunkBuffer_. `extraFlags` adds the
  // echo or user-data bits; keying chunks use the default key in startup mode.
  int SendChunk(const char* address, uint8_t type, size_t length, uint8_t extraFlags,
                bool keying);
  // The callback of the session's role; null when none is set.
  bool ReportEvent(int event, int* result);
  void StartKeepAlive(int64_t intervalMs);
  void Fail(int event);
  Session Handle() const;

  ContextImpl* context_;
  Handshake* handshake_;
  TimerImpl* timer_;
  uint32_t id_;
  uint32_t remoteSessionId_ = 0;
  std::string remoteAddress_;
  std::vector<uint8_t> _remotePublicKey;  // 1 to 128 bytes once known
  uint8_t decryptKey_[crypto::kAesKeySize] = {0};
  uint8_t encryptKey_[crypto::kAesKeySize] = {0};
  bool hasKeys_ = false;
  PacketProtection protection_;
  uint8_t peerId_[crypto::kSha256Size] = {0};
  uint8_t remoteFingerprint_[crypto::kSha256Size] = {0};
  bool hasRemoteFingerprint_ = false;
  std::vector<uint8_t> cookie_;
  uint8_t mode_ = protocol::kModeStartup;
  uint8_t publicKey_[crypto::kDhKeySize] = {0};
  uint8_t privateKey_[crypto::kDhKeySize] = {0};
  std::vector<uint8_t> _selfNonce;
  std::vector<uint8_t> chunkBuffer_;
  bool haveRemoteTimestamp_ = false;
  uint16_t lastTimestamp_ = 0;
  int64_t lastTimestampMs_ = 0;
  uint16_t lastTimestampEcho_ = 0;
  int64_t lastRecvMs_ = 0;
  int32_t rtt_ = 0;
  int32_t srtt_ = 0;
  int32_t rttvar_ = 0;
  int32_t mrto_ = kInitialMrtoMs;
  int32_t erto_ = kInitialErtoMs;
  uint32_t lastSendFlowId_ = 0;
  bool serverSession_ = false;
  int keyingRetryCount_ = 0;
  int32_t keyingRetryTimerId_ = 0;
  int32_t keepAliveTimerId_ = 0;
  int64_t idleLimitMs_ = 0;
  std::map<uint32_t, std::unique_ptr<SendFlow>> sendFlows_;
  std::map<uint32_t, std::unique_ptr<RecvFlow>> recvFlows_;
  onSessionEvent _onNewSession = nullptr;
  void* newSessionUser_ = nullptr;
  onSessionEvent _onNewPassiveSession = nullptr;
  void* newPassiveSessionUser_ = nullptr;
  onCreateRecvFlow recvFlowCallback_ = nullptr;
  void* recvFlowUser_ = nullptr;
  onPingReply pingReplyCallback_ = nullptr;
  void* pingReplyUser_ = nullptr;
  State state_ = State::kCreated;
};

}  // namespace rtmfp
