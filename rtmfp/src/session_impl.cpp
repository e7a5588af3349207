#include "rtmfp/src/session_impl.h"

#include <cstdlib>
#include <cstring>

#include "rtmfp/src/context_impl.h"
#include "rtmfp/src/handshake.h"
#include "rtmfp/src/timer_impl.h"
#include "rtmfp/src/util.h"

namespace rtmfp {

using protocol::Bytes;

namespace {

SessionTiming& timing() {
  static SessionTiming t;
  return t;
}

// RFC 7425 §4.6.3: the ephemeral key options and DH group 2.
constexpr uint64_t kOptionEphemeralKey = 0x1D;
constexpr uint64_t kOptionResponderKey = 0x0D;
constexpr uint8_t kDhGroup2 = 2;

// The keep-alive Ping body: "hello" and a zero byte.
constexpr uint8_t kPingBody[] = {'h', 'e', 'l', 'l', 'o', 0};

// RFC 7016 §3.5.2.2: no echo once the last timestamp is this old.
constexpr int64_t kMaxEchoAgeMs = 128000;

// The value of option `type` without its group byte, when it is a group-2
// key of 1 to 128 bytes.
bool FindKeyOption(Bytes list, uint64_t type, Bytes* key) {
  Bytes value;
  if (!FindOption(list, type, &value) || value.size() < 2 || value[0] != kDhGroup2) return false;
  if (value.size() - 1 > crypto::kDhKeySize) return false;
  *key = value.subspan(1);
  return true;
}

}  // namespace

const SessionTiming& sessionTiming() { return timing(); }
SessionTiming& sessionTimingForTest() { return timing(); }

SessionImpl::SessionImpl(uint32_t id, ContextImpl* context, Handshake* handshake, TimerImpl* timer,
                         const uint8_t* publicKey, const uint8_t* privateKey)
    : context_(context), handshake_(handshake), timer_(timer), id_(id), chunkBuffer_(kChunkBufferSize, 0) {
  std::memcpy(publicKey_, publicKey, sizeof publicKey_);
  std::memcpy(privateKey_, privateKey, sizeof privateKey_);
}

SessionImpl::~SessionImpl() {
  if (state_ != State::kClosed) Close(false);
  crypto::Wipe(privateKey_, sizeof privateKey_);
  crypto::Wipe(decryptKey_, sizeof decryptKey_);
  crypto::Wipe(encryptKey_, sizeof encryptKey_);
  protection_.Clear();
}

Session SessionImpl::Handle() const { return Session(id_, context_); }

void SessionImpl::SetOnNewSession(onSessionEvent callback, void* user) {
  _onNewSession = callback;
  newSessionUser_ = user;
}

void SessionImpl::SetOnNewPassiveSession(onSessionEvent callback, void* user) {
  _onNewPassiveSession = callback;
  newPassiveSessionUser_ = user;
}

void SessionImpl::SetRecvFlowCallback(onCreateRecvFlow callback, void* user) {
  recvFlowCallback_ = callback;
  recvFlowUser_ = user;
}

void SessionImpl::SetPingReplyCallback(onPingReply callback, void* user) {
  pingReplyCallback_ = callback;
  pingReplyUser_ = user;
}

// ---------------------------------------------------------------- sending

int SessionImpl::SendChunk(const char* address, uint8_t type, size_t length, uint8_t extraFlags,
                           bool keying) {
  if (chunkBuffer_.empty() || length > 0xFFFF || address == nullptr || *address == '\0') return -1;
  const uint8_t* key = keying ? context_->DefaultKey() : (hasKeys_ ? encryptKey_ : nullptr);
  if (!key) return -1;
  protocol::PacketHeader header;
  // RFC 7016 §2.2.4: startup mode 3 for keying, then 1 (initiator) or 2.
  uint8_t mode = keying ? static_cast<uint8_t>(protocol::kModeStartup) : mode_;
  header.flags = static_cast<uint8_t>((mode & protocol::kFlagMode) | protocol::kFlagTimestamp | extraFlags);
  header.timestamp = nowTs4m();
  if (extraFlags & protocol::kFlagTimestampEcho) {
    // RFC 7016 §3.5.2.2: echo the last timestamp plus the time we held it.
    int64_t held = nowMs() - lastTimestampMs_;
    if (haveRemoteTimestamp_ && held >= 0 && held <= kMaxEchoAgeMs) {
      header.timestampEcho = static_cast<uint16_t>(lastTimestamp_ + held / 4);
    } else {
      header.flags = static_cast<uint8_t>(header.flags & ~protocol::kFlagTimestampEcho);
    }
  }
  protocol::ChunkDesc chunk{type, static_cast<uint16_t>(length), chunkBuffer_.data()};
  return context_->SendPacket(address, remoteSessionId_, key, header, &chunk, 1,
                              keying ? nullptr : &protection_);
}

int SessionImpl::SendUserData(const protocol::UserDataHeader& header, const uint8_t* data,
                              size_t length) {
  binary::BinaryWriter w(chunkBuffer_.data(), chunkBuffer_.size());
  if (protocol::EncodeUserDataChunk(w, header, data, length) != 0) return -1;
  return SendChunk(remoteAddress_.c_str(), protocol::ChunkType_UserData, w.position(),
                   protocol::kFlagUserData, false);
}

int SessionImpl::SendRangeAck(uint32_t flowId, uint64_t bufferBytesAvailable, uint32_t cumulativeAck,
                              const std::vector<protocol::AckRange>& ranges) {
  binary::BinaryWriter w(chunkBuffer_.data(), chunkBuffer_.size());
  if (protocol::EncodeRangeAckChunk(w, flowId, bufferBytesAvailable, cumulativeAck, ranges) != 0) return -1;
  return SendChunk(remoteAddress_.c_str(), protocol::ChunkType_RangeAck, w.position(),
                   protocol::kFlagTimestampEcho, false);
}

int SessionImpl::SendException(const char* address, uint32_t flowId, uint32_t code) {
  binary::BinaryWriter w(chunkBuffer_.data(), chunkBuffer_.size());
  if (protocol::EncodeExceptionChunk(w, flowId, code) != 0) return -1;
  return SendChunk(address, protocol::ChunkType_Exception, w.position(), 0, false);
}

int SessionImpl::SendPing(const char* address) {
  RTMFP_INFO("SendPing to :%s, sessionid:%d, remote sessionid:%d\n", address, static_cast<int>(id_),
             static_cast<int>(remoteSessionId_));
  binary::BinaryWriter w(chunkBuffer_.data(), chunkBuffer_.size());
  if (protocol::EncodePingChunk(w, Bytes(kPingBody)) != 0) return -1;
  return SendChunk(address, protocol::ChunkType_Ping, w.position(), 0, false);
}

int SessionImpl::SendForwardedIHello(uint8_t epdType, Bytes epd, const protocol::Address& replyAddress,
                                     Bytes tag) {
  if (state_ != State::kEstablished) return -1;
  binary::BinaryWriter w(chunkBuffer_.data(), chunkBuffer_.size());
  if (protocol::EncodeFIHelloChunk(w, epdType, epd, replyAddress, tag) != 0) return -1;
  return SendChunk(remoteAddress_.c_str(), protocol::ChunkType_FIHello, w.position(), 0, false);
}

// ---------------------------------------------------------------- receiving

int SessionImpl::OnPacket(const char* sender, const protocol::PacketHeader& header) {
  (void)sender;
  int64_t now = nowMs();
  lastRecvMs_ = now;
  // Before the keys, packets come under the default key and prove nothing.
  if (!hasKeys_) return 0;
  if ((header.flags & protocol::kFlagTimestamp) &&
      (!haveRemoteTimestamp_ || header.timestamp != lastTimestamp_)) {
    haveRemoteTimestamp_ = true;
    lastTimestamp_ = header.timestamp;
    lastTimestampMs_ = now;
  }
  if (rtt_ != 0 || !(header.flags & protocol::kFlagTimestampEcho)) return 0;
  // First RTT sample from the timestamp echo (RFC 7016 §3.5.2.3).
  lastTimestampEcho_ = header.timestampEcho;
  uint16_t nowTicks = nowTs4m();
  int ticks = static_cast<int16_t>(static_cast<uint16_t>(nowTicks - header.timestampEcho));
  if (ticks == 0) {
    ticks = 1;
    RTMFP_WARN("%u, rtt_ticks=0, nowTs4m:%d, timestampEcho:%d\n", id_, nowTicks, header.timestampEcho);
  }
  if (ticks < 0) {
    RTMFP_WARN("%u, rtt_ticks:%d, nowTs4m:%d, timestampEcho:%d\n", id_, ticks, nowTicks,
               header.timestampEcho);
    return 0;
  }
  RTMFP_ASSERT(SRTT() == 0);
  UpdateRtt(ticks * 4000);
  RTMFP_INFO("%u, rtt:%u, srtt:%u, rttver:%u, mrto:%u, erto:%u\n", id_, rtt_, srtt_, rttvar_, mrto_, erto_);
  return 0;
}

void SessionImpl::UpdateRtt(int32_t sampleUs) {
  // A sample of 0 or less would leave srtt at 0 and break "both or neither".
  int64_t sample = sampleUs > 0 ? sampleUs : 1;
  rtt_ = static_cast<int32_t>(sample);
  if (srtt_ != 0) {
    int64_t diff = std::llabs(static_cast<int64_t>(srtt_) - sample);
    rttvar_ = static_cast<int32_t>((3 * static_cast<int64_t>(rttvar_) + diff) / 4);
    srtt_ = static_cast<int32_t>((7 * static_cast<int64_t>(srtt_) + sample) / 8);
  } else {
    rttvar_ = static_cast<int32_t>(sample / 2);
    srtt_ = static_cast<int32_t>(sample);
  }
  mrto_ = static_cast<int32_t>(srtt_ / 1000 + (4 * static_cast<int64_t>(rttvar_)) / 1000 + 20);
  erto_ = mrto_ > 250 ? mrto_ : 250;
}

int SessionImpl::OnFIHello(const char* sender, const char* replyAddress, uint8_t epdType, Bytes epd,
                           Bytes tag) {
  if (!handshake_) return -1;
  // The handshake decides from this session (server session, keys) whether
  // the forward counts.
  return handshake_->OnForwardedIHello(*this, sender, replyAddress, epdType, epd, tag);
}

int SessionImpl::OnPing(const char* sender, Bytes message) {
  if (!hasKeys_) return -1;
  RTMFP_INFO("OnPing: from addr:%s, sessionid:%d\n", sender, static_cast<int>(id_));
  binary::BinaryWriter w(chunkBuffer_.data(), chunkBuffer_.size());
  if (protocol::EncodePingReplyChunk(w, message) != 0) return -1;
  int rc = SendChunk(sender, protocol::ChunkType_PingReply, w.position(), 0, false);
  RTMFP_INFO("SendPingReply: to addr:%s, sessionid:%d, remote session id:%d\n", sender,
             static_cast<int>(id_), static_cast<int>(remoteSessionId_));
  return rc < 0 ? rc : 0;
}

int SessionImpl::OnPingReply(const char* sender, Bytes message) {
  if (!hasKeys_) return -1;
  RTMFP_INFO("OnPingReply: from addr:%s, sessionid:%d, remote session id:%d\n", sender,
             static_cast<int>(id_), static_cast<int>(remoteSessionId_));
  if (pingReplyCallback_) pingReplyCallback_(Handle(), message.data(), message.size(), pingReplyUser_);
  return 0;
}

bool SessionImpl::ReportEvent(int event, int* result) {
  if (_onNewSession) {
    *result = _onNewSession(Handle(), event, newSessionUser_);
    return true;
  }
  if (_onNewPassiveSession) {
    *result = _onNewPassiveSession(Handle(), event, newPassiveSessionUser_);
    return true;
  }
  return false;
}

void SessionImpl::Fail(int event) {
  RTMFP_INFO("create session timeout, send close, sessionId:%d\n", static_cast<int>(id_));
  int rc = 0;
  if (ReportEvent(event, &rc)) return;  // the callback closes the session when it wants to
  RTMFP_INFO("create session timeout, _onNewSession = NULL && _onNewPassiveSession = NULL\n");
  context_->CloseSession(id_);  // deletes this
}

int SessionImpl::OnCloseRequest(const char* sender) {
  if (!hasKeys_) return -1;
  RTMFP_INFO("remote addr:%s, send close\n", sender);
  SendChunk(remoteAddress_.c_str(), protocol::ChunkType_CloseAck, 0, 0, false);
  int rc = 0;
  if (ReportEvent(SessionEvent_PeerClosed, &rc)) return rc < 0 ? rc : 0;
  RTMFP_INFO("_onNewSession is NULL, close directly!\n");
  context_->CloseSession(id_);  // deletes this
  return 0;
}

int SessionImpl::OnException(const char* sender, uint32_t flowId, uint32_t code) {
  if (!hasKeys_) return -1;
  RTMFP_INFO("remote addr:%s, send exception flowId:%d, exception:%d\n", sender, static_cast<int>(flowId),
             static_cast<int>(code));
  int rc = 0;
  if (ReportEvent(SessionEvent_FlowException, &rc)) return rc < 0 ? rc : 0;
  RTMFP_INFO("_onNewSession is NULL, exception close directly!\n");
  context_->CloseSession(id_);  // deletes this
  return 0;
}

int SessionImpl::OnUserData(const char* sender, const protocol::UserDataHeader& header,
                            const uint8_t* data, size_t length) {
  (void)sender;
  if (!hasKeys_) return -1;
  RTMFP_DEBUG("_onCreateRecvFlow, sessionId:%d, flowid:%d\n", static_cast<int>(id_),
              static_cast<int>(header.flowId));
  if (RecvFlow* flow = FindRecvFlow(header.flowId)) return flow->OnUserData(header, data, length);
  if (!recvFlows_.empty()) {
    RTMFP_ERROR("forbid create new flow more than 1, sessionId:%d, flowid:%d\n", static_cast<int>(id_),
                static_cast<int>(header.flowId));
    return 0;
  }
  RecvFlowHandle created;
  if (recvFlowCallback_) {
    uint32_t id = id_;
    ContextImpl* context = context_;
    created = recvFlowCallback_(id_, header.flowId, header.options, header.optionsLength, recvFlowUser_);
    if (context->FindSession(id) != this) return 0;  // the callback closed the session
    if (!created.Valid() || !FindRecvFlow(static_cast<uint32_t>(created.flowId))) {
      SendException(remoteAddress_.c_str(), header.flowId, 0);
      RTMFP_ERROR("create recv flow is error, check it\n");
      return -1;
    }
  }
  RecvFlow* flow = FindRecvFlow(header.flowId);
  if (!flow) {
    SendException(remoteAddress_.c_str(), header.flowId, 0);
    RTMFP_ERROR("create recv flow is error, check it, header.flowid:%d\n", static_cast<int>(header.flowId));
    return -1;
  }
  if (created.flowId != static_cast<int64_t>(header.flowId)) {
    SendException(remoteAddress_.c_str(), header.flowId, 0);
    RTMFP_ERROR("create recv flow is error, check it\n");
    return -1;
  }
  return flow->OnUserData(header, data, length);
}

int SessionImpl::OnRangeAck(const char* sender, uint32_t flowId, uint64_t bufferBytesAvailable,
                            uint32_t cumulativeAck, const std::vector<protocol::AckRange>* ranges) {
  (void)sender;
  if (!hasKeys_) return -1;
  SendFlow* flow = FindSendFlow(flowId);
  if (!flow) {
    RTMFP_ERROR("unknown flowid:%d in onrangeack\n", static_cast<int>(flowId));
    return -1;
  }
  return flow->OnRangeAck(bufferBytesAvailable, cumulativeAck, ranges);
}

// ---------------------------------------------------------------- keying

void SessionImpl::PrepareKeying(KeyingRole role) {
  mode_ = protocol::kModeStartup;
  ComputePeerId(publicKey_, sizeof publicKey_, peerId_);
  _selfNonce.clear();
  if (role == KeyingRole::kInitiator) {
    // RFC 7425 §4.5.2: ephemeral DH group 2 offer, 64 bytes of extra
    // randomness, and the initiator's session options.
    static const uint8_t head[] = {0x02, 0x1D, 0x02, 0x41, 0x0E};
    static const uint8_t tail[] = {0x03, 0x1A, 0x02, 0x0A, 0x02, 0x1E, 0x02};
    uint8_t random[64];
    crypto::RandomBytes(random, sizeof random);
    _selfNonce.insert(_selfNonce.end(), head, head + sizeof head);
    _selfNonce.insert(_selfNonce.end(), random, random + sizeof random);
    _selfNonce.insert(_selfNonce.end(), tail, tail + sizeof tail);
  } else {
    // HMAC and session sequence numbers: neither (a test may ask for
    // others), then the ephemeral DH public key of group 2.
    static const uint8_t options[] = {0x03, 0x1A, 0x00, 0x00, 0x02, 0x1E, 0x00};
    static const uint8_t key[] = {0x81, 0x02, 0x0D, 0x02};
    const uint8_t* chosen = context_->ResponderNegotiationForTest();
    if (!chosen) chosen = options;
    _selfNonce.insert(_selfNonce.end(), chosen, chosen + sizeof options);
    _selfNonce.insert(_selfNonce.end(), key, key + sizeof key);
    _selfNonce.insert(_selfNonce.end(), publicKey_, publicKey_ + sizeof publicKey_);
  }
}

// RFC 7425 §4.6.2-4.6.4: DH_SECRET without leading zeros, then
// ENCRYPT_KEY = HMAC(DH_SECRET, HMAC(far nonce, near nonce)) and
// DECRYPT_KEY = HMAC(DH_SECRET, HMAC(near nonce, far nonce)), whose first 16
// bytes are the AES keys and whose full 32 bytes give the HMAC keys when the
// two nonces negotiate HMAC (§4.5.2.4, §4.5.2.5).
int SessionImpl::ComputeKeys(Bytes remoteNonce) {
  KeyingOptions nearOptions;
  KeyingOptions farOptions;
  Negotiated negotiated;
  if (!ReadKeyingOptions(Bytes(_selfNonce), &nearOptions) || !ReadKeyingOptions(remoteNonce, &farOptions) ||
      !Negotiate(nearOptions, farOptions, &negotiated)) {
    RTMFP_INFO("keying refused, sessionId:%d: HMAC or sequence number negotiation unusable, "
               "far hmac flags:%u length:%llu, sseq flags:%u\n",
               static_cast<int>(id_), farOptions.hmacFlags,
               static_cast<unsigned long long>(farOptions.hmacLength), farOptions.sseqFlags);
    return -1;
  }
  if (_remotePublicKey.empty() || _remotePublicKey.size() > crypto::kDhKeySize) return -1;
  std::vector<uint8_t> secret;
  if (crypto::DhComputeSecret(privateKey_, _remotePublicKey.data(), _remotePublicKey.size(), &secret) != 0)
    return -1;
  uint8_t inner[crypto::kSha256Size];
  uint8_t decrypt[crypto::kSha256Size];
  uint8_t encrypt[crypto::kSha256Size];
  int rc = crypto::HmacSha256(_selfNonce.data(), _selfNonce.size(), remoteNonce.data(), remoteNonce.size(), inner);
  rc |= crypto::HmacSha256(secret.data(), secret.size(), inner, sizeof inner, decrypt);
  rc |= crypto::HmacSha256(remoteNonce.data(), remoteNonce.size(), _selfNonce.data(), _selfNonce.size(), inner);
  rc |= crypto::HmacSha256(secret.data(), secret.size(), inner, sizeof inner, encrypt);
  if (rc == 0) rc = protection_.Init(negotiated, Bytes(secret), encrypt, decrypt);
  std::memcpy(decryptKey_, decrypt, sizeof decryptKey_);
  std::memcpy(encryptKey_, encrypt, sizeof encryptKey_);
  crypto::Wipe(secret.data(), secret.size());
  crypto::Wipe(inner, sizeof inner);
  crypto::Wipe(decrypt, sizeof decrypt);
  crypto::Wipe(encrypt, sizeof encrypt);
  if (rc != 0) {
    crypto::Wipe(decryptKey_, sizeof decryptKey_);
    crypto::Wipe(encryptKey_, sizeof encryptKey_);
    return -1;
  }
  RTMFP_INFO("sessionId:%d, hmac send:%u recv:%u, sseq send:%d recv:%d\n", static_cast<int>(id_),
             static_cast<unsigned>(negotiated.sendHmacLength),
             static_cast<unsigned>(negotiated.recvHmacLength), negotiated.sendSseq, negotiated.recvSseq);
  hasKeys_ = true;
  return 0;
}

int SessionImpl::OnRHello(const char* address, Bytes cookie, Bytes responderKey) {
  lastRecvMs_ = nowMs();
  _remotePublicKey.assign(responderKey.begin(), responderKey.end());
  cookie_.assign(cookie.begin(), cookie.end());
  remoteAddress_ = address;
  PrepareKeying(KeyingRole::kInitiator);
  state_ = State::kKeyingInitiator;
  if (keyingRetryTimerId_ == 0 && timer_) {
    keyingRetryTimerId_ = timer_->addRepeatTimer(timing().keyingRetryMs, &SessionImpl::KeyingRetryTick, this);
    keyingRetryCount_ = 0;
  }
  return SendIIKeying(address, Bytes(cookie_));
}

int SessionImpl::SendIIKeying(const char* address, Bytes cookie) {
  binary::BinaryWriter w(chunkBuffer_.data(), chunkBuffer_.size());
  if (protocol::EncodeIIKeyingChunk(w, id_, cookie, Bytes(publicKey_), Bytes(_selfNonce)) != 0) return -1;
  return SendChunk(address, protocol::ChunkType_IIKeying, w.position(), 0, true);
}

int SessionImpl::KeyingRetryTick(void* arg) {
  auto* self = static_cast<SessionImpl*>(arg);
  if (self->keyingRetryCount_ < timing().maxKeyingRetries) {
    if (self->serverSession_) self->context_->RegenerateKeys();
    self->SendIIKeying(self->remoteAddress_.c_str(), Bytes(self->cookie_));
    ++self->keyingRetryCount_;
    return 0;
  }
  RTMFP_INFO("send iikeying more than 3 times, sessionId:%d\n", static_cast<int>(self->id_));
  // Reported once: the timer stops before the event goes up.
  self->timer_->removeTimer(self->keyingRetryTimerId_);
  self->keyingRetryTimerId_ = 0;
  self->Fail(SessionEvent_HandshakeFailed);
  return 0;
}

int SessionImpl::OnIIKeying(const char* sender, uint32_t initiatorSessionId, Bytes cookie,
                            Bytes certificate, Bytes nonce) {
  (void)initiatorSessionId;
  (void)cookie;
  (void)certificate;
  (void)nonce;
  // IIKeying travels with session id 0 (RFC 7016 §2.3.7) and is taken by
  // the handshake, which checks its cookie; inside a session it is ignored.
  RTMFP_INFO("OnIIKeying inside session %d from %s, ignored\n", static_cast<int>(id_), sender);
  return -1;
}

int SessionImpl::KeyAsResponder(const char* sender, uint32_t initiatorSessionId, Bytes certificate,
                                Bytes nonce) {
  lastRecvMs_ = nowMs();
  bool alreadyKeyed = hasKeys_;
  PrepareKeying(KeyingRole::kResponder);
  RTMFP_INFO("OnIIKeying sessionId:%d\n", static_cast<int>(id_));
  Bytes key;
  if (FindKeyOption(certificate, kOptionEphemeralKey, &key)) {
    _remotePublicKey.assign(key.begin(), key.end());
    RTMFP_INFO("OnIIKeying remote public key:%s\n", hexString(key.data(), static_cast<long>(key.size())));
  }
  if (ComputeKeys(nonce) != 0) {
    RTMFP_INFO("OnIIKeying, no usable public key or options from %s, sessionId:%d\n", sender,
               static_cast<int>(id_));
    return -1;
  }
  mode_ = protocol::kModeResponder;
  remoteSessionId_ = initiatorSessionId;
  remoteAddress_ = sender;
  state_ = State::kEstablished;
  // The session is keyed whether or not the RIKeying leaves: a lost one is
  // sent again when the initiator repeats its IIKeying (the handshake's
  // repeat path), so the layer above hears of the session now, once.
  int sent = SendRIKeying(sender);
  if (sent < 0) {
    RTMFP_INFO("OnIIKeying sendrikeying failed, sessionid:%d, rc:%d, waiting for a repeat\n",
               static_cast<int>(id_), sent);
  }
  RTMFP_INFO("OnIIKeying sendrikeying sessionid:%d, ishandshaked:%d\n", static_cast<int>(id_), alreadyKeyed);
  if (_onNewPassiveSession && !alreadyKeyed) {
    uint32_t id = id_;
    ContextImpl* context = context_;
    int rc = _onNewPassiveSession(Handle(), SessionEvent_Established, newPassiveSessionUser_);
    if (rc < 0) return rc;
    if (context->FindSession(id) != this) return 0;
    idleLimitMs_ = 3 * timing().serverKeepAliveMs;
    StartKeepAlive(timing().serverKeepAliveMs);
  }
  return sent < 0 ? sent : 0;
}

int SessionImpl::SendRIKeying(const char* address) {
  binary::BinaryWriter w(chunkBuffer_.data(), chunkBuffer_.size());
  if (protocol::EncodeRIkeyingChunk(w, id_, Bytes(_selfNonce)) != 0) return -1;
  RTMFP_INFO("SendRIKeying: sessionId:%d, little_session_id:%d, nonce length:%u\n", static_cast<int>(id_),
             static_cast<int>(id_), static_cast<unsigned>(_selfNonce.size()));
  return SendChunk(address, protocol::ChunkType_RIKeying, w.position(), 0, true);
}

int SessionImpl::OnRIKeying(const char* sender, uint32_t responderSessionId, Bytes nonce) {
  RTMFP_INFO("recv from address:%s, ekey length:%u, responderSessionId:%d, component length:%u\n", sender,
             hasKeys_ ? 16u : 0u, static_cast<int>(responderSessionId), static_cast<unsigned>(nonce.size()));
  if (hasKeys_) return 0;  // a repeated RIKeying changes nothing
  if (state_ != State::kKeyingInitiator) {
    RTMFP_INFO("RIKeying for session %d that is not keying, ignored\n", static_cast<int>(id_));
    return -1;
  }
  RTMFP_INFO("responderSessionId:%d, _remotePublicKey:%s\n", static_cast<int>(responderSessionId),
             hexString(_remotePublicKey.data(), static_cast<long>(_remotePublicKey.size())));
  Bytes key;
  if (_remotePublicKey.empty() && FindKeyOption(nonce, kOptionResponderKey, &key)) {
    _remotePublicKey.assign(key.begin(), key.end());
    RTMFP_INFO("_remotePublicKey:%s\n", hexString(key.data(), static_cast<long>(key.size())));
  }
  RTMFP_INFO("sessionKeyResponderComponent length:%u\n", static_cast<unsigned>(nonce.size()));
  if (ComputeKeys(nonce) != 0) {
    RTMFP_INFO("RIKeying without a usable public key or options from %s, sessionId:%d\n", sender,
               static_cast<int>(id_));
    return -1;
  }
  if (keyingRetryTimerId_ != 0) timer_->removeTimer(keyingRetryTimerId_);
  keyingRetryTimerId_ = 0;
  mode_ = protocol::kModeInitiator;
  remoteSessionId_ = responderSessionId;
  remoteAddress_ = sender;
  state_ = State::kEstablished;
  RTMFP_INFO("recv OnRIKeying ok\n");
  if (_onNewSession) {
    uint32_t id = id_;
    ContextImpl* context = context_;
    int rc = _onNewSession(Handle(), SessionEvent_Established, newSessionUser_);
    if (rc < 0) return rc;
    if (context->FindSession(id) != this) return 0;
    idleLimitMs_ = 3 * timing().clientKeepAliveMs;
    StartKeepAlive(timing().clientKeepAliveMs);
  }
  return 0;
}

// ---------------------------------------------------------------- keep-alive

void SessionImpl::StartKeepAlive(int64_t intervalMs) {
  if (keepAliveTimerId_ != 0 || !timer_) return;
  keepAliveTimerId_ = timer_->addRepeatTimer(intervalMs, &SessionImpl::KeepAliveTick, this);
}

int SessionImpl::KeepAliveTick(void* arg) {
  auto* self = static_cast<SessionImpl*>(arg);
  int64_t idle = nowMs() - self->lastRecvMs_;
  if (idle <= self->idleLimitMs_) {
    self->SendPing(self->remoteAddress_.c_str());
    return 0;
  }
  RTMFP_WARN("long time recv no data, close! sessionId:%d\n", static_cast<int>(self->id_));
  self->timer_->removeTimer(self->keepAliveTimerId_);
  self->keepAliveTimerId_ = 0;
  self->Fail(SessionEvent_IdleTimeout);
  return 0;
}

// ---------------------------------------------------------------- flows

SendFlowHandle SessionImpl::CreateSendFlow(int32_t value, std::span<const uint8_t> signature) {
  FlowFactory* factory = context_->GetFlowFactory();
  if (!factory || state_ == State::kClosed) {
    RTMFP_ERROR("no flow factory, sessionId:%d\n", static_cast<int>(id_));
    return {};
  }
  // The signature goes verbatim into the option list of the flow's first
  // chunk: anything but whole options would corrupt that chunk on the wire.
  if (!IsOptionList(signature)) {
    RTMFP_ERROR("send flow signature is not an option list, sessionId:%d, length:%u\n",
                static_cast<int>(id_), static_cast<unsigned>(signature.size()));
    return {};
  }
  uint32_t flowId = ++lastSendFlowId_;
  std::unique_ptr<SendFlow> flow = factory->NewSendFlow(this, timer_, flowId, value, signature);
  if (!flow) return {};
  RTMFP_INFO("create send flow:%p\n", static_cast<void*>(flow.get()));
  sendFlows_[flowId] = std::move(flow);
  return SendFlowHandle{flowId, id_, context_};
}

RecvFlowHandle SessionImpl::CreateRecvFlow(uint32_t flowId) {
  if (FindRecvFlow(flowId)) return RecvFlowHandle{flowId, id_, context_};
  FlowFactory* factory = context_->GetFlowFactory();
  if (!factory || !recvFlows_.empty() || state_ == State::kClosed) return {};
  std::unique_ptr<RecvFlow> flow = factory->NewRecvFlow(this, timer_, flowId);
  if (!flow) return {};
  recvFlows_[flowId] = std::move(flow);
  RTMFP_INFO("create new recv flow, sessionId:%d, flowid:%d\n", static_cast<int>(id_), static_cast<int>(flowId));
  return RecvFlowHandle{flowId, id_, context_};
}

SendFlow* SessionImpl::FindSendFlow(uint32_t flowId) const {
  auto it = sendFlows_.find(flowId);
  return it == sendFlows_.end() ? nullptr : it->second.get();
}

RecvFlow* SessionImpl::FindRecvFlow(uint32_t flowId) const {
  auto it = recvFlows_.find(flowId);
  return it == recvFlows_.end() ? nullptr : it->second.get();
}

std::vector<uint8_t> SessionImpl::RemotePeerId() const {
  if (_remotePublicKey.empty()) return {};
  std::vector<uint8_t> id(crypto::kSha256Size);
  ComputePeerId(_remotePublicKey.data(), _remotePublicKey.size(), id.data());
  return id;
}

void SessionImpl::SetRemoteFingerprint(const uint8_t fingerprint[crypto::kSha256Size]) {
  std::memcpy(remoteFingerprint_, fingerprint, sizeof remoteFingerprint_);
  hasRemoteFingerprint_ = true;
}

bool SessionImpl::RemoteFingerprint(uint8_t out[crypto::kSha256Size]) const {
  if (!hasRemoteFingerprint_) return false;
  std::memcpy(out, remoteFingerprint_, sizeof remoteFingerprint_);
  return true;
}

// ---------------------------------------------------------------- close

void SessionImpl::Close(bool localClose) {
  if (state_ == State::kClosed) return;
  RTMFP_INFO("close sessionId:%d\n", static_cast<int>(id_));
  if (localClose && hasKeys_) {
    SendChunk(remoteAddress_.c_str(), protocol::ChunkType_CloseRequest, 0, 0, false);
    RTMFP_INFO("SendCloseRequest: to addr:%s, sessionid:%d, remote session id:%d\n", remoteAddress_.c_str(),
               static_cast<int>(id_), static_cast<int>(remoteSessionId_));
  }
  state_ = State::kClosed;
  if (timer_) {
    if (keyingRetryTimerId_ != 0) timer_->removeTimer(keyingRetryTimerId_);
    if (keepAliveTimerId_ != 0) timer_->removeTimer(keepAliveTimerId_);
  }
  keyingRetryTimerId_ = 0;
  keepAliveTimerId_ = 0;
  for (auto& [flowId, flow] : sendFlows_) flow->Close();
  sendFlows_.clear();
  for (auto& [flowId, flow] : recvFlows_) flow->Close();
  recvFlows_.clear();
  chunkBuffer_.clear();
  chunkBuffer_.shrink_to_fit();
}

}  // namespace rtmfp
