#include "rtmfp/src/handshake.h"

#include <cctype>
#include <cstring>

#include "rtmfp/src/context_impl.h"
#include "rtmfp/rendezvous_service.h"
#include "rtmfp/src/session_impl.h"
#include "rtmfp/src/timer_impl.h"
#include "rtmfp/src/util.h"

namespace rtmfp {

using protocol::Bytes;

namespace {

HandshakeTiming& timing() {
  static HandshakeTiming t;
  return t;
}

std::string Key(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
Bytes View(const std::string& s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// RFC 7425 §4.6.3: the DH group id of the ephemeral public key options.
constexpr uint8_t kDhGroup2 = 2;
constexpr uint64_t kOptionEphemeralKey = 0x1D;

// The Flash profile's certificate (RFC 7425 §4.3): accepts ancillary data
// (0x0A), 64 bytes of extra randomness (0x0E), DH groups 2, 5 and 14 (0x15).
constexpr uint8_t kCertificateHead[] = {0x01, 0x0A, 0x41, 0x0E};
constexpr uint8_t kCertificateTail[] = {0x02, 0x15, 0x02, 0x02, 0x15, 0x05, 0x02, 0x15, 0x0E};

const char* VerdictText(RHelloLimiter::Verdict verdict) {
  switch (verdict) {
    case RHelloLimiter::Verdict::kHostLimited:
      return "host limit";
    case RHelloLimiter::Verdict::kHostTableFull:
      return "host table full";
    case RHelloLimiter::Verdict::kTotalLimited:
      return "total limit";
    case RHelloLimiter::Verdict::kSend:
      break;
  }
  return "sent";
}

}  // namespace

const HandshakeTiming& handshakeTiming() { return timing(); }
HandshakeTiming& handshakeTimingForTest() { return timing(); }

bool IsUrlEpd(const uint8_t* epd, size_t length) {
  static const char kScheme[] = "rtmfp://";
  constexpr size_t n = sizeof kScheme - 1;
  for (size_t i = 0; epd && i + n <= length; ++i) {
    size_t k = 0;
    while (k < n && std::tolower(epd[i + k]) == kScheme[k]) ++k;
    if (k == n) return true;
  }
  return false;
}

void BuildKeyCertificate(const uint8_t* publicKey, uint8_t out[kKeyCertificateSize]) {
  out[0] = 0x81;
  out[1] = 0x02;
  out[2] = 0x1D;
  out[3] = kDhGroup2;
  std::memcpy(out + 4, publicKey, crypto::kDhKeySize);
}

void ComputePeerId(const uint8_t* publicKey, size_t keyLength, uint8_t out[crypto::kSha256Size]) {
  uint8_t padded[crypto::kDhKeySize] = {0};
  if (keyLength > crypto::kDhKeySize) keyLength = crypto::kDhKeySize;
  std::memcpy(padded + crypto::kDhKeySize - keyLength, publicKey, keyLength);
  uint8_t cert[kKeyCertificateSize];
  BuildKeyCertificate(padded, cert);
  crypto::Sha256(cert, sizeof cert, out);
}

namespace {

// One option at the reader (VLU length, VLU type, value); false when it is
// malformed or a 0 end marker.
bool ReadOption(binary::BinaryReader& r, uint64_t* type, Bytes* value) {
  uint64_t length = r.readVLU();
  if (r.error() || length == 0 || length > r.available()) return false;
  size_t start = r.position();
  *type = r.readVLU();
  if (r.error() || r.position() - start > length) return false;
  size_t valueLength = static_cast<size_t>(length) - (r.position() - start);
  const uint8_t* v = r.readBytes(valueLength);
  if (!v && valueLength > 0) return false;
  *value = Bytes(v, valueLength);
  return true;
}

}  // namespace

bool FindOption(Bytes list, uint64_t type, Bytes* value) {
  binary::BinaryReader r(list.data(), list.size());
  while (r.available() > 0) {
    uint64_t optionType = 0;
    Bytes v;
    if (!ReadOption(r, &optionType, &v)) return false;
    if (optionType == type) {
      *value = v;
      return true;
    }
  }
  return false;
}

bool CertificateFingerprint(Bytes certificate, uint8_t out[crypto::kSha256Size]) {
  binary::BinaryReader r(certificate.data(), certificate.size());
  size_t canonicalLength = 0;
  while (r.available() > 0 && r.peek8() != 0) {  // 0: the first marker
    uint64_t type = 0;
    Bytes v;
    if (!ReadOption(r, &type, &v)) return false;
    canonicalLength = r.position();
  }
  return crypto::Sha256(certificate.data(), canonicalLength, out) == 0;
}

bool IsOptionList(Bytes list) {
  binary::BinaryReader r(list.data(), list.size());
  while (r.available() > 0) {
    uint64_t type = 0;
    Bytes v;
    if (!ReadOption(r, &type, &v)) return false;
  }
  return true;
}

Handshake::Handshake(ContextImpl* context) : context_(context) {}

void Handshake::Init() {
  crypto::RandomBytes(certificateSeed_, sizeof certificateSeed_);
  uint8_t* p = certificate_;
  std::memcpy(p, kCertificateHead, sizeof kCertificateHead);
  p += sizeof kCertificateHead;
  std::memcpy(p, certificateSeed_, sizeof certificateSeed_);
  p += sizeof certificateSeed_;
  std::memcpy(p, kCertificateTail, sizeof kCertificateTail);
  crypto::RandomBytes(cookieSecret_, sizeof cookieSecret_);
  chunkBuffer_.assign(kChunkBufferSize, 0);
  _isConnectedRTMFPServer = false;
  checkerTimerId_ = 0;
  checkerStarted_ = false;
  passiveCallback_ = nullptr;
  passiveUser_ = nullptr;
  rhelloLimiter_.Clear();
}

void Handshake::SetPublicKey(const uint8_t* publicKey) {
  std::memcpy(publicKey_, publicKey, sizeof publicKey_);
  ComputePeerId(publicKey_, sizeof publicKey_, peerId_);
}

void Handshake::SetPassiveCallback(onSessionEvent callback, void* user) {
  passiveCallback_ = callback;
  passiveUser_ = user;
}

int Handshake::SendChunk(const char* address, uint8_t type, size_t length) {
  protocol::PacketHeader header;
  header.flags = protocol::kHandshakeFlags;
  header.timestamp = nowTs4m();
  protocol::ChunkDesc chunk{type, static_cast<uint16_t>(length), chunkBuffer_.data()};
  return context_->SendPacket(address, 0, context_->DefaultKey(), header, &chunk, 1);
}

int Handshake::SendIHello(const char* address, uint8_t epdType, Bytes epd, Bytes tag) {
  RTMFP_INFO("SendIHello: %s, echo:%s\n", address, hexString(tag.data(), static_cast<long>(tag.size())));
  binary::BinaryWriter w(chunkBuffer_.data(), chunkBuffer_.size());
  if (protocol::EncodeIHelloChunk(w, epdType, epd, tag) != 0) return -1;
  return SendChunk(address, protocol::ChunkType_IHello, w.position());
}

int Handshake::Connect(const char* address, const uint8_t* epd, size_t epdLength,
                       onSessionEvent callback, void* user, uint8_t* tag, size_t* tagLength) {
  if (!timer_ || chunkBuffer_.empty() || !address) return -1;
  uint8_t newTag[kTagSize];
  if (crypto::RandomBytes(newTag, sizeof newTag) != 0) return -1;
  if (tag && tagLength) {
    size_t n = *tagLength < kTagSize ? *tagLength : kTagSize;
    std::memcpy(tag, newTag, n);
    *tagLength = n;
  }
  uint8_t epdType = protocol::kEpdPeerId;
  if (IsUrlEpd(epd, epdLength)) {
    epdType = protocol::kEpdUrl;
    _isConnectedRTMFPServer = true;
  }
  std::string key(reinterpret_cast<const char*>(newTag), sizeof newTag);
  PendingConnect pending;
  if (epd && epdLength) pending.epd.assign(epd, epd + epdLength);
  pending.address = address;
  pending.callback = callback;
  pending.user = user;
  pending.startUs = nowUs();
  pending.sendCount = 1;
  connectSchedule_.emplace(pending.startUs, key);
  auto& stored = pendingConnects_[key] = std::move(pending);
  SendIHello(stored.address.c_str(), epdType, Bytes(stored.epd), View(key));
  if (!checkerStarted_) {
    checkerStarted_ = true;
    checkerTimerId_ = timer_->addRepeatTimer(timing().checkerIntervalMs, &Handshake::IHelloChecker, this);
  }
  RTMFP_DEBUG("SendIHello: %d, end\n", static_cast<int>(pendingConnects_.size()));
  return 0;
}

int Handshake::IHelloChecker(void* arg) {
  static_cast<Handshake*>(arg)->CheckPendingConnects();
  return 0;
}

void Handshake::CheckPendingConnects() {
  struct Failed {
    onSessionEvent callback;
    void* user;
  };
  std::vector<Failed> failed;
  int64_t now = nowUs();
  for (auto it = connectSchedule_.begin(); it != connectSchedule_.end();) {
    if (now - it->first < timing().resendAfterUs) break;  // ascending start times
    const std::string& tag = it->second;
    auto pending = pendingConnects_.find(tag);
    if (pending == pendingConnects_.end()) {
      RTMFP_INFO("Handshake::ihelloChecker, cant find tag:%s\n", hexString(tag.data(), static_cast<long>(tag.size())));
      it = connectSchedule_.erase(it);
      continue;
    }
    PendingConnect& p = pending->second;
    if (p.sendCount < timing().maxIHelloSends) {
      uint8_t epdType = IsUrlEpd(p.epd.data(), p.epd.size()) ? protocol::kEpdUrl : protocol::kEpdPeerId;
      SendIHello(p.address.c_str(), epdType, Bytes(p.epd), View(tag));
      ++p.sendCount;
      RTMFP_INFO("Handshake::ihelloChecker, send ihello to:%s, times:%d, peerid:%s\n", p.address.c_str(),
                 p.sendCount, hexString(p.epd.data(), static_cast<long>(p.epd.size())));
      ++it;
      continue;
    }
    RTMFP_INFO("Handshake::ihelloChecker, send ihello more than 3 times, tag:%s\n",
               hexString(tag.data(), static_cast<long>(tag.size())));
    RTMFP_INFO("Handshake::ihelloChecker, send ihello more than 3 times, peerid:%s\n",
               hexString(p.epd.data(), static_cast<long>(p.epd.size())));
    failed.push_back({p.callback, p.user});
    pendingConnects_.erase(pending);
    it = connectSchedule_.erase(it);
  }
  // Callbacks last: they may Connect or CancelConnect. Nothing of this
  // object is touched between them.
  ContextImpl* context = context_;
  for (const Failed& f : failed) {
    if (f.callback) f.callback(Session(0, context), SessionEvent_HandshakeFailed, f.user);
  }
}

int Handshake::CancelConnect(const uint8_t* tag, size_t tagLength) {
  if (!tag) return -1;
  auto pending = pendingConnects_.find(std::string(reinterpret_cast<const char*>(tag), tagLength));
  if (pending == pendingConnects_.end()) return -1;
  auto range = connectSchedule_.equal_range(pending->second.startUs);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == pending->first) {
      connectSchedule_.erase(it);
      break;
    }
  }
  pendingConnects_.erase(pending);
  return 0;
}

void Handshake::Cleanup() {
  if (checkerTimerId_ != 0 && timer_) timer_->removeTimer(checkerTimerId_);
  checkerTimerId_ = 0;
  checkerStarted_ = false;
  pendingConnects_.clear();
  connectSchedule_.clear();
  acceptedKeyings_.clear();
  rhelloLimiter_.Clear();
  chunkBuffer_.clear();
  chunkBuffer_.shrink_to_fit();
}

bool Handshake::NamesThisEndpoint(uint8_t epdType, Bytes epd) const {
  return epdType == protocol::kEpdPeerId && epd.size() == sizeof peerId_ &&
         std::memcmp(epd.data(), peerId_, sizeof peerId_) == 0;
}

int Handshake::OnIHello(const char* sender, uint8_t epdType, Bytes epd, Bytes tag) {
  RTMFP_INFO("Handshake::OnIHello, address:%s type:%d, epd:%s \n", sender, epdType,
             hexString(epd.data(), static_cast<long>(epd.size())));
  RTMFP_INFO("Handshake::OnIHello, tag:%s, _noMoreAccept:%d\n",
             hexString(tag.data(), static_cast<long>(tag.size())), _noMoreAccept);
  if (_noMoreAccept) return -1;
  if (NamesThisEndpoint(epdType, epd)) return SendRHello(sender, tag);
  // Any other IHello is answered only for the rendezvous service: an answer
  // goes to whatever address the datagram claims, and is larger than it.
  if (rendezvous_) {
    if (epdType == protocol::kEpdUrl && rendezvous_->ServesUrl(epd)) return SendRHello(sender, tag);
    if (epdType == protocol::kEpdPeerId && epd.size() == sizeof peerId_) {
      uint32_t sessionId = 0;
      std::vector<std::string> addresses;
      if (rendezvous_->FindPeer(epd, &sessionId, &addresses))
        return Introduce(sender, epd, tag, sessionId, addresses);
    }
  }
  RTMFP_INFO("Handshake::OnIHello, epd does not name this endpoint, ignored, address:%s\n", sender);
  return -1;
}

int Handshake::Introduce(const char* sender, Bytes peerId, Bytes tag, uint32_t sessionId,
                         const std::vector<std::string>& addresses) {
  if (chunkBuffer_.empty()) return -1;
  // One admission covers the Redirect and the forward: both answer one
  // unproved datagram.
  if (!AdmitAnswer("SendRedirect", sender)) return 0;
  std::vector<protocol::Address> destinations;
  for (const std::string& text : addresses) {
    if (destinations.size() == kMaxRedirectAddresses) {
      RTMFP_INFO("Handshake::Introduce, more than %zu addresses, the rest left out, peerid:%s\n",
                 kMaxRedirectAddresses, hexString(peerId.data(), static_cast<long>(peerId.size())));
      break;
    }
    protocol::Address address;
    if (!protocol::ParseAddress(text, &address)) {
      RTMFP_INFO("Handshake::Introduce, address does not parse, left out: %s\n",
                 hexString(text.data(), static_cast<long>(text.size() < 64 ? text.size() : 64)));
      continue;
    }
    destinations.push_back(address);
  }
  // No address would be an Implied Redirect: back to this endpoint.
  if (destinations.empty()) {
    RTMFP_INFO("Handshake::Introduce, no usable address, no redirect to:%s\n", sender);
  } else {
    binary::BinaryWriter w(chunkBuffer_.data(), chunkBuffer_.size());
    if (protocol::EncodeRedirectChunk(w, tag, destinations) == 0) {
      RTMFP_INFO("Handshake::Introduce, redirect to:%s, %zu addresses, peerid:%s\n", sender,
                 destinations.size(), hexString(peerId.data(), static_cast<long>(peerId.size())));
      SendChunk(sender, protocol::ChunkType_Redirect, w.position());
    } else {
      RTMFP_INFO("Handshake::Introduce, redirect does not fit (tag of %zu bytes), not sent to:%s\n",
                 tag.size(), sender);
    }
  }
  SessionImpl* session = context_->FindSession(sessionId);
  if (!session || session->GetState() != SessionImpl::State::kEstablished || !session->EncryptKey()) {
    RTMFP_INFO("Handshake::Introduce, session %u of peerid %s not established, nothing forwarded\n",
               sessionId, hexString(peerId.data(), static_cast<long>(peerId.size())));
    return 0;
  }
  protocol::Address reply;
  if (!protocol::ParseAddress(sender, &reply, protocol::kOriginObserved)) {
    RTMFP_INFO("Handshake::Introduce, sender address %s does not parse, nothing forwarded\n", sender);
    return 0;
  }
  RTMFP_INFO("Handshake::Introduce, forward ihello from:%s to session:%u\n", sender, sessionId);
  session->SendForwardedIHello(protocol::kEpdPeerId, peerId, reply, tag);
  return 0;
}

int Handshake::OnFIHello(const char* sender, const char* replyAddress, uint8_t epdType, Bytes epd,
                         Bytes tag) {
  (void)epdType;
  (void)epd;
  (void)tag;
  RTMFP_INFO("Handshake::OnFIHello, outside a session, dropped, sender:%s, reply address:%s\n", sender,
             replyAddress);
  return -1;
}

int Handshake::OnForwardedIHello(const SessionImpl& from, const char* sender, const char* replyAddress,
                                 uint8_t epdType, Bytes epd, Bytes tag) {
  RTMFP_INFO("Handshake::OnFIHello, address:%s, type:%d, epd:%s \n", replyAddress, epdType,
             hexString(epd.data(), static_cast<long>(epd.size())));
  RTMFP_INFO("Handshake::OnFIHello, tag:%s \n", hexString(tag.data(), static_cast<long>(tag.size())));
  // Only a rendezvous server we registered with forwards IHellos (RFC 7016
  // §3.5.1.5); from anyone else it would aim our RHello at any address.
  if (!from.ServerSession() || from.GetState() != SessionImpl::State::kEstablished || !from.EncryptKey()) {
    RTMFP_INFO("Handshake::OnFIHello, not from an established server session, dropped, sender:%s, "
               "session:%u, reply address:%s\n",
               sender, from.Id(), replyAddress);
    return -1;
  }
  if (_noMoreAccept) return -1;
  if (!NamesThisEndpoint(epdType, epd)) {
    RTMFP_INFO("Handshake::OnFIHello, epd does not name this endpoint, ignored, address:%s\n",
               replyAddress);
    return -1;
  }
  // RFC 7016 §3.5.1.5: the RHello goes straight to the initiator.
  return SendRHello(replyAddress, tag);
}

// Cookie (RFC 7016 §3.5.1.2, opaque to the initiator): issue time in
// microseconds (8 bytes), 8 random bytes, and the first 16 bytes of
// HMAC-SHA256 over both under a secret of this endpoint. Checking needs no
// state, and a cookie cannot be forged without seeing the RHello.
void Handshake::MakeCookie(uint8_t cookie[kCookieSize]) const {
  uint64_t t = static_cast<uint64_t>(nowUs());
  binary::write_u64_be(cookie, t);
  crypto::RandomBytes(cookie + 8, 8);
  uint8_t mac[crypto::kSha256Size];
  crypto::HmacSha256(cookieSecret_, sizeof cookieSecret_, cookie, 16, mac);
  std::memcpy(cookie + 16, mac, 16);
}

int64_t Handshake::CookieIssueTime(Bytes cookie) const {
  if (cookie.size() != kCookieSize) return -1;
  uint8_t mac[crypto::kSha256Size];
  if (crypto::HmacSha256(cookieSecret_, sizeof cookieSecret_, cookie.data(), 16, mac) != 0) return -1;
  uint8_t diff = 0;
  for (int i = 0; i < 16; ++i) diff |= static_cast<uint8_t>(mac[i] ^ cookie[16 + i]);
  if (diff != 0) return -1;
  uint64_t t = binary::read_u64_be(cookie.data());
  return static_cast<int64_t>(t);
}

// RFC 7016 §5: the answer is larger than its IHello and goes to an address
// nobody proved; bounded per host (any port) and in all.
bool Handshake::AdmitAnswer(const char* what, const char* address) {
  int64_t now = nowUs();
  RHelloLimiter::Verdict verdict = rhelloLimiter_.Admit(HostOf(address), now, context_->Config().rhelloLimits);
  if (verdict == RHelloLimiter::Verdict::kSend) return true;
  uint64_t count = 0;
  if (rhelloLimitLog_.Due(now, &count)) {
    RTMFP_INFO("Handshake::%s, rate limited (%s), not sent to:%s, %llu not sent since the "
               "last such line\n",
               what, VerdictText(verdict), address, static_cast<unsigned long long>(count));
  }
  return false;
}

int Handshake::SendRHello(const char* address, Bytes tag) {
  RTMFP_INFO("_isConnectedRTMFPServer:%d\n", _isConnectedRTMFPServer);
  if (chunkBuffer_.empty()) return -1;
  if (!AdmitAnswer("SendRHello", address)) return 0;
  uint8_t cookie[kCookieSize];
  MakeCookie(cookie);
  uint8_t keyCertificate[kKeyCertificateSize];
  BuildKeyCertificate(publicKey_, keyCertificate);
  Bytes certificate = _isConnectedRTMFPServer ? Bytes(keyCertificate) : Bytes(certificate_);
  binary::BinaryWriter w(chunkBuffer_.data(), chunkBuffer_.size());
  if (protocol::EncodeRHelloChunk(w, tag, Bytes(cookie), certificate) != 0) return -1;
  return SendChunk(address, protocol::ChunkType_RHello, w.position());
}

int Handshake::OnRedirect(const char* sender, Bytes tagEcho, Bytes addresses) {
  (void)sender;
  RTMFP_INFO("Handshake::OnRedirect, echo:%s\n", hexString(tagEcho.data(), static_cast<long>(tagEcho.size())));
  auto pending = pendingConnects_.find(Key(tagEcho));
  if (pending == pendingConnects_.end()) return -1;
  // Copies: SendIHello reuses the chunk buffer, not the map.
  const std::string tag = pending->first;
  const std::vector<uint8_t> epd = pending->second.epd;
  uint8_t epdType = IsUrlEpd(epd.data(), epd.size()) ? protocol::kEpdUrl : protocol::kEpdPeerId;
  binary::BinaryReader r(addresses.data(), addresses.size());
  protocol::Address destination;
  while (r.available() > 0 && protocol::DecodeAddress(r, &destination)) {
    std::string address = protocol::AddressText(destination);
    if (destination.ipv6) {  // the socket is IPv4 only
      RTMFP_INFO("Handshake::OnRedirect, skip ipv6 address, %s\n", address.c_str());
      continue;
    }
    // 0.0.0.0 or port 0: the server's way of saying the peer is gone.
    if (destination.port == 0 || binary::read_u32_be(destination.ip) == 0) {
      RTMFP_INFO("Handshake::OnRedirect, skip unspecified address, %s\n", address.c_str());
      continue;
    }
    RTMFP_INFO("Handshake::OnRedirect, SendIHello, %s\n", address.c_str());
    SendIHello(address.c_str(), epdType, Bytes(epd), View(tag));
  }
  return 0;
}

int Handshake::OnRHello(const char* sender, Bytes tagEcho, Bytes cookie, Bytes certificate) {
  RTMFP_INFO("Handshake::OnRHello, addr:%s, echo:%s\n", sender,
             hexString(tagEcho.data(), static_cast<long>(tagEcho.size())));
  auto pending = pendingConnects_.find(Key(tagEcho));
  if (pending == pendingConnects_.end()) {
    RTMFP_INFO("Handshake::OnRHello, invalid echo!\n");
    return -1;
  }
  PendingConnect request = std::move(pending->second);
  bool serverSession = IsUrlEpd(request.epd.data(), request.epd.size());
  auto range = connectSchedule_.equal_range(request.startUs);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == pending->first) {
      connectSchedule_.erase(it);
      break;
    }
  }
  pendingConnects_.erase(pending);

  // RFC 7425 §4.6.3: the responder's certificate may carry its ephemeral
  // key (option 0x1D, group 2); otherwise it comes with RIKeying.
  Bytes key;
  Bytes option;
  if (FindOption(certificate, kOptionEphemeralKey, &option) && option.size() > 1 &&
      option[0] == kDhGroup2 && option.size() - 1 <= crypto::kDhKeySize) {
    key = option.subspan(1);
  }
  // Only a certificate with the key names the responder's peer id (the
  // fingerprint its Context reports); the other kind is ephemeral.
  uint8_t fingerprint[crypto::kSha256Size];
  bool named = !key.empty() && CertificateFingerprint(certificate, fingerprint);
  SessionImpl* session = context_->CreateSession();
  uint32_t id = session->Id();
  if (named) session->SetRemoteFingerprint(fingerprint);
  if (request.callback) {
    int rc = request.callback(Session(id, context_), SessionEvent_Created, request.user);
    if (rc < 0) return rc;
    session = context_->FindSession(id);  // the callback may have closed it
    if (!session) return 0;
    session->SetOnNewSession(request.callback, request.user);
  }
  session->SetServerSession(serverSession);
  RTMFP_INFO("Handshake::OnRHello, session->OnRHello!, public_number:%s\n",
             hexString(key.data(), static_cast<long>(key.size())));
  return session->OnRHello(sender, cookie, key);
}

void Handshake::ForgetOldKeyings(int64_t now) {
  for (auto it = acceptedKeyings_.begin(); it != acceptedKeyings_.end();) {
    if (now - it->second.issuedUs > timing().cookieLifetimeUs)
      it = acceptedKeyings_.erase(it);
    else
      ++it;
  }
}

int Handshake::OnIIKeying(const char* sender, uint32_t initiatorSessionId, Bytes cookie,
                          Bytes certificate, Bytes nonce) {
  RTMFP_INFO("Handshake::OnIIKeying, address:%s, init sessionId:%d\n", sender,
             static_cast<int>(initiatorSessionId));
  int64_t now = nowUs();
  int64_t issued = CookieIssueTime(cookie);
  if (issued < 0 || now - issued > timing().cookieLifetimeUs || issued > now) {
    RTMFP_INFO("Handshake::OnIIKeying, cookie unknown or expired, ignored, address:%s\n", sender);
    return -1;
  }
  ForgetOldKeyings(now);
  std::string key = Key(cookie);
  auto accepted = acceptedKeyings_.find(key);
  if (accepted != acceptedKeyings_.end()) {
    const AcceptedKeying& a = accepted->second;
    SessionImpl* existing = context_->FindSession(a.sessionId);
    if (a.address != sender || a.initiatorSessionId != initiatorSessionId || !existing ||
        !existing->EncryptKey()) {
      RTMFP_INFO("Handshake::OnIIKeying, cookie already used, ignored, address:%s\n", sender);
      return -1;
    }
    // A repeat (our RIKeying was lost): same session, same RIKeying again.
    RTMFP_INFO("Handshake::OnIIKeying, repeated, sessionId:%d\n", static_cast<int>(a.sessionId));
    return existing->SendRIKeying(sender);
  }
  uint8_t fingerprint[crypto::kSha256Size];
  bool named = CertificateFingerprint(certificate, fingerprint);
  SessionImpl* session = context_->CreateSession();
  uint32_t id = session->Id();
  if (named) session->SetRemoteFingerprint(fingerprint);
  session->SetOnNewPassiveSession(passiveCallback_, passiveUser_);
  acceptedKeyings_[key] = AcceptedKeying{issued, id, sender, initiatorSessionId};
  if (passiveCallback_) {
    int rc = passiveCallback_(Session(id, context_), SessionEvent_Created, passiveUser_);
    if (rc < 0) return rc;
    session = context_->FindSession(id);
    if (!session) return 0;
  }
  int rc = session->KeyAsResponder(sender, initiatorSessionId, certificate, nonce);
  if (rc < 0 && context_->FindSession(id) && !context_->FindSession(id)->EncryptKey()) {
    // Keying failed (a bad key): the session never started; drop it.
    acceptedKeyings_.erase(key);
    context_->CloseSession(id);
  }
  return rc;
}

}  // namespace rtmfp
