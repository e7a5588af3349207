// Per-session packet verification of the Flash profile: the HMAC and
// session sequence number negotiation of the two keying components
// (RFC 7425 §4.5.2.4-4.5.2.5, §4.6.4, §4.6.6), the packet HMAC keys, the
// sequence number to send next and the anti-replay window of those received
// (§4.7.3.2-4.7.3.3). The framing itself is ContextImpl's packet path; this
// holds the state it needs per session.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtmfp/src/crypto.h"
#include "rtmfp/src/protocol.h"

namespace rtmfp {

// Keying component option types and their flag bits (RFC 7425 §4.5.2.4-5).
constexpr uint64_t kOptionHmacNegotiation = 0x1A;
constexpr uint64_t kOptionSseqNegotiation = 0x1E;
constexpr uint8_t kNegotiateSendAlways = 0x04;     // SND
constexpr uint8_t kNegotiateSendOnRequest = 0x02;  // SOR
constexpr uint8_t kNegotiateRequest = 0x01;        // REQ

// HMAC lengths a sender may negotiate (RFC 7425 §4.5.2.4).
constexpr size_t kMinHmacLength = 4;
constexpr size_t kMaxHmacLength = 32;

// Largest session sequence number: the VLU reader takes 9 bytes (63 bits),
// so the counter stops there rather than wrap (RFC 7425 §4.6.6).
constexpr uint64_t kMaxSessionSequence = (uint64_t{1} << 63) - 1;

// What one keying component says about HMAC and sequence numbers. A
// component without the options says nothing (all clear).
struct KeyingOptions {
  uint8_t hmac_flags = 0;
  uint64_t hmac_length = 0;  // 0 also when the length could not be read
  uint8_t sseq_flags = 0;
};

// Reads options 0x1a and 0x1e of a keying component. False when one of
// them is present without its flags byte.
bool read_keying_options(protocol::Bytes component, KeyingOptions* out);

// The outcome for one session, from the near end's point of view.
struct Negotiated {
  size_t send_hmac_length = 0;  // 0: what we send has no HMAC (a checksum)
  size_t recv_hmac_length = 0;  // 0: what we receive has a checksum
  bool send_sseq = false;
  bool recv_sseq = false;
};

// RFC 7425 §4.6.4, §4.6.6: an end sends when it will always, or will on
// request and the other end requests. False when an HMAC length that would
// be used lies outside 4..32.
bool negotiate(const KeyingOptions& near, const KeyingOptions& far, Negotiated* out);

// Anti-replay window over session sequence numbers (RFC 7425 §4.7.3.3):
// the highest number recorded and a bitmap of the 64 numbers up to it, so
// packets reordered by up to 63 are still taken.
class ReplayWindow {
 public:
  static constexpr uint64_t kSize = 64;

  // True when `sequence` was not recorded and is not below the window.
  bool is_fresh(uint64_t sequence) const;
  // Records a number of a verified packet (fresh or not).
  void record(uint64_t sequence);

 private:
  bool any_ = false;
  uint64_t highest_ = 0;
  uint64_t seen_ = 0;  // bit i: highest_ - i was recorded
};

class PacketProtection {
 public:
  PacketProtection() = default;
  PacketProtection(const PacketProtection&) = delete;
  PacketProtection& operator=(const PacketProtection&) = delete;

  // From the negotiation, DH_SECRET and the full 32-byte ENCRYPT_KEY and
  // DECRYPT_KEY (RFC 7425 §4.6.3-4.6.4). The HMAC keys are derived only when
  // used. Counters start over.
  int init(const Negotiated& negotiated, protocol::Bytes dh_secret,
           const uint8_t encrypt_key[crypto::kSha256Size], const uint8_t decrypt_key[crypto::kSha256Size]);
  // Back to "neither", keys wiped.
  void clear();

  const Negotiated& settings() const { return negotiated_; }
  size_t send_hmac_length() const { return negotiated_.send_hmac_length; }
  size_t recv_hmac_length() const { return negotiated_.recv_hmac_length; }
  bool sends_sseq() const { return negotiated_.send_sseq; }
  bool expects_sseq() const { return negotiated_.recv_sseq; }

  // The number of the next packet sent, and advances; false once the range
  // is used up (the session can send no more).
  bool take_send_sequence(uint64_t* sequence);
  uint64_t next_send_sequence() const { return next_send_; }

  // The first send_hmac_length() bytes of the HMAC of the cipher blocks, to
  // `out`.
  int sign(const uint8_t* blocks, size_t length, uint8_t* out);
  // Whether `hmac` (recv_hmac_length() bytes) is the HMAC of the blocks.
  bool verify(const uint8_t* blocks, size_t length, const uint8_t* hmac);

  bool is_fresh(uint64_t sequence) const { return window_.is_fresh(sequence); }
  void record(uint64_t sequence) { window_.record(sequence); }

 private:
  Negotiated negotiated_;
  crypto::HmacSha256Key send_key_;
  crypto::HmacSha256Key recv_key_;
  uint64_t next_send_ = 0;
  ReplayWindow window_;
};

}  // namespace rtmfp
