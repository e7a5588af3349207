/*
 * Settles which packet checks two endpoints use, then carries them out for one session. The flags
 * of both keying components are compared twice with the roles swapped, once per direction, and
 * init derives a key just for the directions that use an HMAC. Signing, verifying, numbering and
 * replay tracking then work from that stored result. Asking whether a number is fresh changes
 * nothing, so the caller must record it after the packet has been verified.
 */
#include "rtmfp/src/packet_protection.h"

#include "rtmfp/src/binary.h"
#include "rtmfp/src/options.h"

namespace rtmfp {

namespace {

constexpr uint8_t kSendFlags = kNegotiateSendAlways | kNegotiateSendOnRequest;

// RFC 7425 §4.6.4 and §4.6.6: the sender sends always, or on request when
// the receiver requests.
bool sends(uint8_t sender_flags, uint8_t receiver_flags) {
  // A sender with only the on-request flag (0x02) sends when the receiver has 0x01 set, and stays
  // silent otherwise.
  return (sender_flags & kNegotiateSendAlways) ||
         ((sender_flags & kNegotiateSendOnRequest) && (receiver_flags & kNegotiateRequest));
}

bool usable_hmac_length(uint64_t length) { return length >= kMinHmacLength && length <= kMaxHmacLength; }

}  // namespace

bool read_keying_options(protocol::Bytes component, KeyingOptions* out) {
  *out = KeyingOptions{};
  protocol::Bytes value;
  if (find_option(component, kOptionHmacNegotiation, &value)) {
    binary::BinaryReader r(value.data(), value.size());
    out->hmac_flags = r.read8();
    if (r.error() != binary::kIoOk) return false;
    // Unlike the flags byte, an unreadable length is no failure here: it becomes 0, which
    // negotiate refuses only if that HMAC would be used.
    out->hmac_length = r.read_vlu();
    if (r.error() != binary::kIoOk) out->hmac_length = 0;
  }
  if (find_option(component, kOptionSseqNegotiation, &value)) {
    if (value.empty()) return false;
    out->sseq_flags = value[0];
  }
  // Only the three flags count; the reserved bits are ignored.
  out->hmac_flags &= kSendFlags | kNegotiateRequest;
  out->sseq_flags &= kSendFlags | kNegotiateRequest;
  return true;
}

bool negotiate(const KeyingOptions& near, const KeyingOptions& far, Negotiated* out) {
  *out = Negotiated{};
  bool send_hmac = sends(near.hmac_flags, far.hmac_flags);
  bool recv_hmac = sends(far.hmac_flags, near.hmac_flags);
  // Each direction is judged by its sender's length, and a bad length in an unused direction is
  // ignored.
  if ((send_hmac && !usable_hmac_length(near.hmac_length)) || (recv_hmac && !usable_hmac_length(far.hmac_length)))
    return false;
  out->send_hmac_length = send_hmac ? static_cast<size_t>(near.hmac_length) : 0;
  out->recv_hmac_length = recv_hmac ? static_cast<size_t>(far.hmac_length) : 0;
  out->send_sseq = sends(near.sseq_flags, far.sseq_flags);
  out->recv_sseq = sends(far.sseq_flags, near.sseq_flags);
  return true;
}

// ---------------------------------------------------------------- window

bool ReplayWindow::is_fresh(uint64_t sequence) const {
  if (!any_ || sequence > highest_) return true;
  uint64_t behind = highest_ - sequence;
  // Must come before the shift, which is undefined for 64 or more. With highest 100, number 37 is
  // 63 behind and still looked up; 36 is refused as too old.
  if (behind >= kSize) return false;
  return (seen_ & (uint64_t{1} << behind)) == 0;
}

void ReplayWindow::record(uint64_t sequence) {
  if (!any_) {
    any_ = true;
    highest_ = sequence;
    seen_ = 1;
    return;
  }
  if (sequence > highest_) {
    uint64_t ahead = sequence - highest_;
    // Moving from 10 to 13 shifts by 3, so bit 3 now stands for 10 and bit 0 for 13. A jump of 64
    // or more leaves no old number in the window, and shifting that far would be undefined.
    seen_ = ahead >= kSize ? 1 : (seen_ << ahead) | 1;
    highest_ = sequence;
    return;
  }
  uint64_t behind = highest_ - sequence;
  if (behind < kSize) seen_ |= uint64_t{1} << behind;
}

// ---------------------------------------------------------------- protection

int PacketProtection::init(const Negotiated& negotiated, protocol::Bytes dh_secret,
                           const uint8_t encrypt_key[crypto::kSha256Size],
                           const uint8_t decrypt_key[crypto::kSha256Size]) {
  clear();
  // RFC 7425 §4.6.4: HMAC_SEND_KEY = HMAC_SHA256(DH_SECRET, ENCRYPT_KEY),
  // HMAC_RECV_KEY = HMAC_SHA256(DH_SECRET, DECRYPT_KEY).
  uint8_t key[crypto::kSha256Size];
  int rc = 0;
  if (negotiated.send_hmac_length > 0) {
    rc |= crypto::hmac_sha256(dh_secret.data(), dh_secret.size(), encrypt_key, crypto::kSha256Size, key);
    rc |= send_key_.set_key(key, sizeof key);
  }
  if (negotiated.recv_hmac_length > 0) {
    rc |= crypto::hmac_sha256(dh_secret.data(), dh_secret.size(), decrypt_key, crypto::kSha256Size, key);
    rc |= recv_key_.set_key(key, sizeof key);
  }
  // Wiped before the result is looked at, so the stack copy goes on failure too.
  crypto::wipe(key, sizeof key);
  if (rc != 0) {
    clear();
    return -1;
  }
  negotiated_ = negotiated;
  return 0;
}

void PacketProtection::clear() {
  negotiated_ = Negotiated{};
  send_key_.clear();
  recv_key_.clear();
  next_send_ = 0;
  window_ = ReplayWindow{};
}

bool PacketProtection::take_send_sequence(uint64_t* sequence) {
  if (next_send_ > kMaxSessionSequence) return false;
  *sequence = next_send_++;
  return true;
}

int PacketProtection::sign(const uint8_t* blocks, size_t length, uint8_t* out) {
  uint8_t mac[crypto::kSha256Size];
  // Fails when no HMAC was negotiated, so callers must check the length first and use the checksum
  // instead.
  if (negotiated_.send_hmac_length == 0 || send_key_.compute(blocks, length, mac) != 0) return -1;
  for (size_t i = 0; i < negotiated_.send_hmac_length; ++i) out[i] = mac[i];
  return 0;
}

bool PacketProtection::verify(const uint8_t* blocks, size_t length, const uint8_t* hmac) {
  uint8_t mac[crypto::kSha256Size];
  if (negotiated_.recv_hmac_length == 0 || recv_key_.compute(blocks, length, mac) != 0) return false;
  return crypto::constant_time_equal(mac, hmac, negotiated_.recv_hmac_length);
}

}  // namespace rtmfp
