/*
 * Settles whether a session's packets carry an HMAC and sequence numbers in each direction, then
 * keeps the state for it. ReadKeyingOptions parses each end's component, Negotiate combines the
 * two, and PacketProtection::Init derives the keys from that result. Until Init succeeds both HMAC
 * lengths are 0, so Sign and Verify refuse. Testing a number for freshness changes nothing; it
 * counts as seen only once Record is called, which belongs after verification.
 */
#include "rtmfp/src/packet_protection.h"

#include "rtmfp/src/binary.h"
#include "rtmfp/src/handshake.h"

namespace rtmfp {

namespace {

constexpr uint8_t kSendFlags = kNegotiateSendAlways | kNegotiateSendOnRequest;

// RFC 7425 §4.6.4 and §4.6.6: the sender sends always, or on request when
// the receiver requests.
bool Sends(uint8_t senderFlags, uint8_t receiverFlags) {
  return (senderFlags & kNegotiateSendAlways) ||
         ((senderFlags & kNegotiateSendOnRequest) && (receiverFlags & kNegotiateRequest));
}

// Compares the full 64-bit value before Negotiate narrows it to size_t, so a huge length cannot be
// truncated into range. The upper bound also keeps Sign and Verify within the 32-byte MAC.
bool UsableHmacLength(uint64_t length) { return length >= kMinHmacLength && length <= kMaxHmacLength; }

}  // namespace

bool ReadKeyingOptions(protocol::Bytes component, KeyingOptions* out) {
  *out = KeyingOptions{};
  protocol::Bytes value;
  if (FindOption(component, kOptionHmacNegotiation, &value)) {
    binary::BinaryReader r(value.data(), value.size());
    out->hmacFlags = r.read8();
    if (r.error() != binary::E_NONE) return false;
    out->hmacLength = r.readVLU();
    // An unreadable length is not an error yet. Negotiate rejects the 0 only if that end would
    // actually send HMACs.
    if (r.error() != binary::E_NONE) out->hmacLength = 0;
  }
  if (FindOption(component, kOptionSseqNegotiation, &value)) {
    if (value.empty()) return false;
    out->sseqFlags = value[0];
  }
  // Only the three flags count; the reserved bits are ignored.
  out->hmacFlags &= kSendFlags | kNegotiateRequest;
  out->sseqFlags &= kSendFlags | kNegotiateRequest;
  return true;
}

// Each direction uses the sender's length. If near has send-on-request with length 16 and far has
// only the request flag, near sends 16-byte HMACs and receives none, and far's length of 0 is not
// checked. On false the result stays all clear.
bool Negotiate(const KeyingOptions& near, const KeyingOptions& far, Negotiated* out) {
  *out = Negotiated{};
  bool sendHmac = Sends(near.hmacFlags, far.hmacFlags);
  bool recvHmac = Sends(far.hmacFlags, near.hmacFlags);
  if ((sendHmac && !UsableHmacLength(near.hmacLength)) || (recvHmac && !UsableHmacLength(far.hmacLength)))
    return false;
  out->sendHmacLength = sendHmac ? static_cast<size_t>(near.hmacLength) : 0;
  out->recvHmacLength = recvHmac ? static_cast<size_t>(far.hmacLength) : 0;
  out->sendSseq = Sends(near.sseqFlags, far.sseqFlags);
  out->recvSseq = Sends(far.sseqFlags, near.sseqFlags);
  return true;
}

// ---------------------------------------------------------------- window

bool ReplayWindow::IsFresh(uint64_t sequence) const {
  if (!any_ || sequence > highest_) return true;
  uint64_t behind = highest_ - sequence;
  // With 100 as the highest, 37 is 63 behind and still looked up, while 36 is 64 behind and
  // refused. This test also keeps the shift below 64, beyond which it would be undefined.
  if (behind >= kSize) return false;
  return (seen_ & (uint64_t{1} << behind)) == 0;
}

void ReplayWindow::Record(uint64_t sequence) {
  if (!any_) {
    any_ = true;
    highest_ = sequence;
    seen_ = 1;
    return;
  }
  if (sequence > highest_) {
    uint64_t ahead = sequence - highest_;
    // Going from 100 to 103 shifts by 3, so bit 3 now stands for 100 and bit 0 for 103. A jump of
    // 64 or more pushes out every old number, leaving just the new one.
    seen_ = ahead >= kSize ? 1 : (seen_ << ahead) | 1;
    highest_ = sequence;
    return;
  }
  uint64_t behind = highest_ - sequence;
  if (behind < kSize) seen_ |= uint64_t{1} << behind;
}

// ---------------------------------------------------------------- protection

int PacketProtection::Init(const Negotiated& negotiated, protocol::Bytes dhSecret,
                           const uint8_t encryptKey[crypto::kSha256Size],
                           const uint8_t decryptKey[crypto::kSha256Size]) {
  Clear();
  // RFC 7425 §4.6.4: HMAC_SEND_KEY = HMAC_SHA256(DH_SECRET, ENCRYPT_KEY),
  // HMAC_RECV_KEY = HMAC_SHA256(DH_SECRET, DECRYPT_KEY).
  uint8_t key[crypto::kSha256Size];
  int rc = 0;
  if (negotiated.sendHmacLength > 0) {
    rc |= crypto::HmacSha256(dhSecret.data(), dhSecret.size(), encryptKey, crypto::kSha256Size, key);
    rc |= sendKey_.SetKey(key, sizeof key);
  }
  if (negotiated.recvHmacLength > 0) {
    rc |= crypto::HmacSha256(dhSecret.data(), dhSecret.size(), decryptKey, crypto::kSha256Size, key);
    rc |= recvKey_.SetKey(key, sizeof key);
  }
  // Wiped before the result is examined, so the derived key leaves the stack on failure too.
  crypto::Wipe(key, sizeof key);
  if (rc != 0) {
    Clear();
    return -1;
  }
  // Stored last, so a failed Init leaves the object cleared, with both lengths 0.
  negotiated_ = negotiated;
  return 0;
}

void PacketProtection::Clear() {
  negotiated_ = Negotiated{};
  sendKey_.Clear();
  recvKey_.Clear();
  nextSend_ = 0;
  window_ = ReplayWindow{};
}

bool PacketProtection::TakeSendSequence(uint64_t* sequence) {
  // The counter stops at 2^63, one past the limit, so it cannot wrap and later calls keep failing
  // until Clear or Init.
  if (nextSend_ > kMaxSessionSequence) return false;
  *sequence = nextSend_++;
  return true;
}

int PacketProtection::Sign(const uint8_t* blocks, size_t length, uint8_t* out) {
  uint8_t mac[crypto::kSha256Size];
  if (negotiated_.sendHmacLength == 0 || sendKey_.Compute(blocks, length, mac) != 0) return -1;
  for (size_t i = 0; i < negotiated_.sendHmacLength; ++i) out[i] = mac[i];
  return 0;
}

bool PacketProtection::Verify(const uint8_t* blocks, size_t length, const uint8_t* hmac) {
  uint8_t mac[crypto::kSha256Size];
  if (negotiated_.recvHmacLength == 0 || recvKey_.Compute(blocks, length, mac) != 0) return false;
  // Only the negotiated leading bytes are compared, in constant time so that the duration does not
  // reveal how many matched.
  return crypto::ConstantTimeEqual(mac, hmac, negotiated_.recvHmacLength);
}

}  // namespace rtmfp
