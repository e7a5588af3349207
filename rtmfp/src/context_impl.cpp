#include "rtmfp/src/context_impl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rtmfp/src/flow_factory.h"
#include "rtmfp/src/handshake.h"
#include "rtmfp/src/packet_protection.h"
#include "rtmfp/src/session_impl.h"
#include "rtmfp/src/timer_impl.h"
#include "rtmfp/src/util.h"

namespace rtmfp {

namespace {

// Inside sendBuffer_ the header and chunks start at 15. Before them, from
// the back: the checksum (2 bytes, unless an HMAC is sent), the session
// sequence number (VLU of up to 9 bytes, when sent) and the scrambled
// session id; without a sequence number the datagram starts at 9. After
// them: 0xFF padding (up to 15) and the HMAC (up to 32).
constexpr size_t kHeaderStart = 15;
constexpr size_t kMaxTrailer = 15 + kMaxHmacLength;
constexpr size_t kMinDatagram = 12;
static_assert(kHeaderStart == protocol::kSessionIdSize + binary::kMaxVluBytes + protocol::kChecksumSize);

// Splits "ip:port" at its last ':'. False without a ':' or a decimal port.
bool SplitAddress(const char* address, char* ip, size_t ipSize, int* port) {
  const char* colon = address ? std::strrchr(address, ':') : nullptr;
  if (!colon) return false;
  size_t ipLength = static_cast<size_t>(colon - address);
  if (ipLength >= ipSize) ipLength = ipSize - 1;
  std::memcpy(ip, address, ipLength);
  ip[ipLength] = '\0';
  const char* digits = colon + 1;
  if (*digits == '\0') return false;
  char* end = nullptr;
  long value = std::strtol(digits, &end, 10);
  if (*end != '\0' || value < 0 || value > 65535) return false;
  *port = static_cast<int>(value);
  return true;
}

}  // namespace

ContextImpl::ContextImpl()
    : handshake_(std::make_unique<Handshake>(this)),
      sendBuffer_(kSendBufferSize, 0),
      defaultFlowFactory_(std::make_unique<DefaultFlowFactory>(this)),
      flowFactory_(defaultFlowFactory_.get()) {}

ContextImpl::~ContextImpl() { Close(); }

int ContextImpl::SetEventBase(event_base* base) {
  if (!base) return -1;
  eventBase_ = base;
  if (!timer_) {
    ownTimer_ = std::make_unique<TimerImpl>();
    ownTimer_->setEventBase(base);
    timer_ = ownTimer_.get();
  }
  return 0;
}

int ContextImpl::SetTimer(TimerImpl* timer) {
  if (!timer) return -1;
  timer_ = timer;
  ownTimer_.reset();  // before Bind nothing has armed a timer on it
  return 0;
}

int ContextImpl::MakeKeyPair() { return crypto::DhGenerateKeyPair(privateKey_, publicKey_); }

int ContextImpl::Bind(const char* address) {
  static constexpr std::array<uint8_t, kDefaultKeySize> kUnset{};
  if (config_.defaultKey == kUnset) {
    RTMFP_ERROR("rtmfp context has no default key\n");
    return -1;
  }
  if (MakeKeyPair() != 0) return -1;
  char ip[64];
  int port = 0;
  if (!SplitAddress(address, ip, sizeof ip, &port)) {
    RTMFP_ERROR("address error:%s\n", address ? address : "");
    return -1;
  }
  auto connection = std::make_unique<Connection>(eventBase_, this);
  int rc = connection->Bind(ip, port);
  if (rc < 0) return rc;
  if (connection->Start() != 0) return -1;
  connection_ = std::move(connection);
  sendHook_ = &ContextImpl::DefaultSend;
  closed_ = false;
  handshake_->Init();
  handshake_->SetTimer(timer_);
  handshake_->SetPublicKey(publicKey_);
  return 0;
}

int ContextImpl::DefaultSend(const char* address, const uint8_t* data, size_t length,
                             ContextImpl* context) {
  char ip[64];
  int port = 0;
  if (!SplitAddress(address, ip, sizeof ip, &port)) {
    RTMFP_ERROR("address error:%s\n", address ? address : "");
    return -1;
  }
  if (!context->connection_) return -1;
  return context->connection_->SendTo(ip, port, data, length);
}

void ContextImpl::SetKeyPairForTest(const uint8_t* privateKey, const uint8_t* publicKey) {
  std::memcpy(privateKey_, privateKey, sizeof privateKey_);
  std::memcpy(publicKey_, publicKey, sizeof publicKey_);
  handshake_->SetPublicKey(publicKey_);
}

void ContextImpl::UpdateAcceptLimit() {
  handshake_->SetNoMoreAccept(static_cast<size_t>(_maxAcceptNum) < sessions_.size());
}

SessionImpl* ContextImpl::CreateSession() {
  uint32_t id = ++lastSessionId_;
  auto session = std::make_unique<SessionImpl>(id, this, handshake_.get(), timer_, publicKey_,
                                               privateKey_);
  SessionImpl* raw = session.get();
  sessions_[id] = std::move(session);
  RTMFP_INFO("new session sessionId:%d, session count:%d, timer count:%d\n", static_cast<int>(id),
             static_cast<int>(sessions_.size()), timer_ ? static_cast<int>(timer_->timerCount()) : 0);
  UpdateAcceptLimit();
  return raw;
}

void ContextImpl::CloseSession(uint32_t id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    RTMFP_INFO("can not find sessionid:%d\n", static_cast<int>(id));
    return;
  }
  RTMFP_INFO("close session sessionId:%d, session count:%d, timer count:%d\n", static_cast<int>(id),
             static_cast<int>(sessions_.size()), timer_ ? static_cast<int>(timer_->timerCount()) : 0);
  // Out of the table first, so that nothing reached from Close finds it.
  std::unique_ptr<SessionImpl> session = std::move(it->second);
  sessions_.erase(it);
  session->Close(true);
  session.reset();
  UpdateAcceptLimit();
}

SessionImpl* ContextImpl::FindSession(uint32_t id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second.get();
}

// RFC 7425 §4.7.2: the plaintext is [sequence number][checksum unless an
// HMAC is sent][packet, 0xFF padding to whole cipher blocks]; the truncated
// HMAC of the cipher blocks follows them (§4.7.3.2). The session id is
// scrambled with the first cipher block (RFC 7016 §2.2.2).
int ContextImpl::SendPacket(const char* address, uint32_t remoteSessionId, const uint8_t* key,
                            const protocol::PacketHeader& header, const protocol::ChunkDesc* chunks,
                            size_t count, PacketProtection* protection) {
  if (!sendHook_) return -1;
  uint8_t* buffer = sendBuffer_.data();
  binary::BinaryWriter encoder(buffer + kHeaderStart, sendBuffer_.size() - kHeaderStart - kMaxTrailer);
  protocol::EncodePacketHeader(encoder, header);
  for (size_t i = 0; i < count; ++i) {
    encoder.write8(chunks[i].type);
    encoder.write16(chunks[i].length);
    encoder.writeBytes(chunks[i].body, chunks[i].length);
  }
  RTMFP_ASSERT(encoder.error() != binary::E_OVERFLOW);
  if (encoder.error() != binary::E_NONE) return -1;
  size_t hmacLength = protection ? protection->SendHmacLength() : 0;
  size_t encryptedStart = kHeaderStart - (hmacLength > 0 ? 0 : protocol::kChecksumSize);
  if (protection && protection->SendsSseq()) {
    uint64_t sequence = 0;
    if (!protection->TakeSendSequence(&sequence)) {
      RTMFP_ERROR("session sequence numbers used up, to %s\n", address);
      return -1;
    }
    encryptedStart -= binary::vluSize(sequence);
    binary::BinaryWriter prefix(buffer + encryptedStart, binary::vluSize(sequence));
    prefix.writeVLU(sequence);
  }
  size_t end = kHeaderStart + encoder.position();
  size_t padding = protocol::PaddingLength(end - encryptedStart);
  std::memset(buffer + end, 0xFF, padding);
  end += padding;
  if (hmacLength == 0) {
    uint16_t checksum = protocol::Checksum(buffer + kHeaderStart, end - kHeaderStart);
    protocol::write_u16_be(buffer + kHeaderStart - protocol::kChecksumSize, checksum);
  }
  if (protocol::Encrypt(key, crypto::kAesKeySize, buffer + encryptedStart, end - encryptedStart) != 0)
    return -1;
  if (hmacLength > 0) {
    if (protection->Sign(buffer + encryptedStart, end - encryptedStart, buffer + end) != 0) return -1;
    end += hmacLength;
  }
  size_t datagramStart = encryptedStart - protocol::kSessionIdSize;
  protocol::ScrambleSessionId(buffer + datagramStart, end - datagramStart, remoteSessionId);
  return sendHook_(address, buffer + datagramStart, end - datagramStart, this);
}

void ContextImpl::SetResponderNegotiationForTest(uint8_t hmacFlags, uint8_t hmacLength, uint8_t sseqFlags) {
  RTMFP_ASSERT(hmacLength < 0x80);  // a one-byte VLU
  // Length, type, value of each option, as in the production nonce.
  responderNegotiation_ = std::array<uint8_t, 7>{
      0x03, static_cast<uint8_t>(kOptionHmacNegotiation), hmacFlags, hmacLength,
      0x02, static_cast<uint8_t>(kOptionSseqNegotiation), sseqFlags};
}

int ContextImpl::RegenerateKeys() {
  if (MakeKeyPair() != 0) return -1;
  handshake_->SetPublicKey(publicKey_);
  return 0;
}

int ContextImpl::OnRecv(const char* sender, uint8_t* data, size_t length) {
  if (closed_) return 0;
  uint8_t small[kMinDatagram] = {0};
  if (length < kMinDatagram) {
    if (length > 0) std::memcpy(small, data, length);
    data = small;
    length = kMinDatagram;
  }
  uint32_t sessionId = protocol::UnscrambleSessionId(data, length);
  SessionImpl* session = sessionId != 0 ? FindSession(sessionId) : nullptr;
  if (sessionId != 0 && !session) {
    RTMFP_INFO("Error: session id wrong! recv from %s, sessionid:%u, length:%u\n", sender, sessionId,
               static_cast<unsigned>(length));
    return 0;
  }
  const uint8_t* key = session && session->DecryptKey() ? session->DecryptKey() : DefaultKey();
  // Only packets under the session keys carry what the session negotiated.
  PacketProtection* protection = session && session->DecryptKey() ? &session->Protection() : nullptr;
  uint8_t* encrypted = data + protocol::kSessionIdSize;
  size_t encryptedLength = length - protocol::kSessionIdSize;
  size_t hmacLength = protection ? protection->RecvHmacLength() : 0;
  if (hmacLength > 0) {
    // RFC 7425 §4.7.2, §4.7.3.2: whole cipher blocks, then the HMAC, which
    // is checked before anything is decrypted.
    if (encryptedLength < crypto::kAesBlockSize + hmacLength ||
        (encryptedLength - hmacLength) % crypto::kAesBlockSize != 0) {
      RTMFP_INFO("recv from %s, sessionid:%u, length:%u, no room for the HMAC, dropped\n", sender, sessionId,
                 static_cast<unsigned>(length));
      return 0;
    }
    encryptedLength -= hmacLength;
    if (!protection->Verify(encrypted, encryptedLength, encrypted + encryptedLength)) {
      RTMFP_INFO("recv from %s, sessionid:%u, length:%u, HMAC check error, dropped\n", sender, sessionId,
                 static_cast<unsigned>(length));
      return 0;
    }
  }
  bool decrypted = protocol::Decrypt(key, crypto::kAesKeySize, encrypted, encryptedLength) == 0;
  if (!decrypted && hmacLength > 0) {
    RTMFP_INFO("recv from %s, sessionid:%u, length:%u, decrypt error, dropped\n", sender, sessionId,
               static_cast<unsigned>(length));
    return 0;
  }
  binary::BinaryReader reader(encrypted, encryptedLength);
  uint64_t sequence = 0;
  bool hasSequence = decrypted && protection && protection->ExpectsSseq();
  if (hasSequence) {
    // RFC 7425 §4.7.3.3: a number seen before or below the window is a
    // duplicate, discarded as never received.
    sequence = reader.readVLU();
    if (reader.error() != binary::E_NONE) {
      RTMFP_INFO("recv from %s, sessionid:%u, length:%u, bad session sequence number, dropped\n", sender,
                 sessionId, static_cast<unsigned>(length));
      return 0;
    }
    if (!protection->IsFresh(sequence)) {
      RTMFP_INFO("recv from %s, sessionid:%u, session sequence number %llu repeated or too old, dropped\n",
                 sender, sessionId, static_cast<unsigned long long>(sequence));
      return 0;
    }
  }
  if (hmacLength == 0) {
    uint16_t stored = reader.read16();
    uint16_t computed = protocol::Checksum(reader.current(), reader.available());
    if (!decrypted || reader.error() != binary::E_NONE || stored != computed) {
      RTMFP_INFO("recv from %s, sessionid:%u, data:%s, length:%u, check error, 1:%d, 2:%d\n", sender,
                 sessionId, hexString(data, static_cast<long>(length)), static_cast<unsigned>(length),
                 stored, computed);
      return 0;
    }
  }
  // Verified: only now does its number count as seen.
  if (hasSequence) protection->Record(sequence);
  protocol::PacketHeader header;
  if (!protocol::DecodePacketHeader(reader, &header)) {
    RTMFP_INFO("DecodePacketHeader error\n");
    return 0;
  }
  RTMFP_DEBUG("recv from %s, sessionid:%d, length:%u\n", sender, static_cast<int>(sessionId),
              static_cast<unsigned>(length));
  if (session && session->OnPacket(sender, header) < 0) {
    RTMFP_INFO("session->OnPacket error\n");
    return 0;
  }
  return DeliverChunks(sender, sessionId, reader);
}

int ContextImpl::DeliverChunks(const char* sender, uint32_t sessionId, binary::BinaryReader& reader) {
  while (reader.available() >= protocol::kChunkHeaderSize) {
    uint8_t type = reader.read8();
    uint16_t chunkLength = reader.read16();
    const uint8_t* body = reader.readBytes(chunkLength);
    if (!body) {
      if (type == protocol::ChunkType_Padding || chunkLength == 0xFFFF) return 0;
      RTMFP_INFO("decoder type and length error, left:%u, type:%d, chunklength:%d\n",
                 static_cast<unsigned>(reader.available()), type, chunkLength);
      return 0;
    }
    RTMFP_DEBUG("recv from %s, sessionid:%d, type:0x%02x\n", sender, static_cast<int>(sessionId), type);
    // A handler may close the session (or the whole context may be closed
    // by a callback): look it up again for every chunk.
    protocol::ChunkHandler* handler = nullptr;
    if (sessionId == 0) {
      handler = handshake_.get();
    } else {
      handler = FindSession(sessionId);
      if (!handler) return 0;
    }
    int rc = protocol::DecodeChunk(sender, type, body, chunkLength, handler);
    if (rc < 0) return rc;
    if (closed_) return 0;
  }
  return 0;
}

void ContextImpl::Close() {
  // Sessions close first so that their close requests still leave through
  // the socket; each is taken out of the table before it closes.
  while (!sessions_.empty()) {
    auto it = sessions_.begin();
    std::unique_ptr<SessionImpl> session = std::move(it->second);
    sessions_.erase(it);
    session->Close(true);
  }
  handshake_->Cleanup();
  if (connection_) {
    connection_->Close();
    connection_.reset();
  }
  sendHook_ = nullptr;
  closed_ = true;
}

}  // namespace rtmfp
