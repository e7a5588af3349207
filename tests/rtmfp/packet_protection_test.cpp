// HMAC and session sequence number negotiation from keying components, the
// anti-replay window, and the packet HMAC keys (RFC 7425 §4.5.2.4-4.5.2.5,
// §4.6.4, §4.6.6, §4.7.3).
#include "rtmfp/src/packet_protection.h"

#include <gtest/gtest.h>

#include <vector>

namespace rtmfp {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kSnd = kNegotiateSendAlways;
constexpr uint8_t kSor = kNegotiateSendOnRequest;
constexpr uint8_t kReq = kNegotiateRequest;

// A keying component with options 0x1a and 0x1e and something around them.
Bytes component(uint8_t hmac_flags, uint8_t hmac_length, uint8_t sseq_flags) {
  return {0x02, 0x1D, 0x02, 0x03, 0x1A, hmac_flags, hmac_length, 0x02, 0x1E, sseq_flags, 0x03, 0x0E, 0xAA, 0xBB};
}

KeyingOptions read(const Bytes& component) {
  KeyingOptions o;
  EXPECT_TRUE(read_keying_options(protocol::Bytes(component), &o));
  return o;
}

// The nonces this stack sends, and malformed or partial option lists.
TEST(RtmfpPacketProtection, ReadsKeyingOptions) {
  // Initiator nonce tail: both "on request", HMAC length 10.
  KeyingOptions initiator = read({0x03, 0x1A, 0x02, 0x0A, 0x02, 0x1E, 0x02});
  EXPECT_EQ(initiator.hmac_flags, kSor);
  EXPECT_EQ(initiator.hmac_length, 10u);
  EXPECT_EQ(initiator.sseq_flags, kSor);
  // Responder nonce head: neither.
  KeyingOptions responder = read({0x03, 0x1A, 0x00, 0x00, 0x02, 0x1E, 0x00, 0x81, 0x02, 0x0D, 0x02, 0x11});
  EXPECT_EQ(responder.hmac_flags, 0);
  EXPECT_EQ(responder.sseq_flags, 0);
  // No options at all: nothing negotiated.
  KeyingOptions none = read({0x02, 0x1D, 0x02});
  EXPECT_EQ(none.hmac_flags, 0);
  EXPECT_EQ(none.sseq_flags, 0);
  // Reserved bits are ignored; a two-byte VLU length is read whole.
  KeyingOptions reserved = read({0x04, 0x1A, 0xF8 | kSnd, 0x80, 0x20, 0x02, 0x1E, 0xF8 | kReq});
  EXPECT_EQ(reserved.hmac_flags, kSnd);
  EXPECT_EQ(reserved.hmac_length, 32u);
  EXPECT_EQ(reserved.sseq_flags, kReq);
  // A length that does not end reads as 0 (unusable if used).
  KeyingOptions cut = read({0x03, 0x1A, kSnd, 0x81});
  EXPECT_EQ(cut.hmac_flags, kSnd);
  EXPECT_EQ(cut.hmac_length, 0u);
  // An option without its flags byte is refused.
  KeyingOptions o;
  EXPECT_FALSE(read_keying_options(protocol::Bytes(Bytes{0x01, 0x1A}), &o));
  EXPECT_FALSE(read_keying_options(protocol::Bytes(Bytes{0x03, 0x1A, 0x00, 0x00, 0x01, 0x1E}), &o));
}

// far flags x near flags -> what the near end sends and requires.
TEST(RtmfpPacketProtection, NegotiationTable) {
  struct Case {
    uint8_t near_flags, near_length, far_flags, far_length;
    bool ok;
    size_t send, recv;
  };
  const Case cases[] = {
      // Our initiator against today's responder: nothing either way.
      {kSor, 10, 0, 0, true, 0, 0},
      // ... against a responder that requests: we send, it does not.
      {kSor, 10, kReq, 0, true, 10, 0},
      {kSor, 10, kSnd | kReq, 16, true, 10, 16},
      {kSor, 10, kSor | kReq, 16, true, 10, 0},  // it sends only on our request
      {kSor | kReq, 10, kSor, 16, true, 0, 16},
      {kSnd, 4, 0, 0, true, 4, 0},
      {kSnd | kSor, 32, kReq, 0, true, 32, 0},
      {0, 0, kSnd, 8, true, 0, 8},
      {kReq, 0, 0, 0, true, 0, 0},  // requested, not offered: no HMAC (the session may fail)
      // Far length edges, when used.
      {kReq, 0, kSor, 3, false, 0, 0},
      {kReq, 0, kSor, 4, true, 0, 4},
      {kReq, 0, kSor, 32, true, 0, 32},
      {kReq, 0, kSor, 33, false, 0, 0},
      {0, 0, kSnd, 3, false, 0, 0},
      {0, 0, kSnd, 33, false, 0, 0},
      // ... and when not used, they do not matter.
      {0, 0, kSor, 33, true, 0, 0},
      {0, 0, kReq, 3, true, 0, 0},
      // Our own length, when used.
      {kSnd, 3, 0, 0, false, 0, 0},
      {kSor, 33, kReq, 0, false, 0, 0},
      {kSor, 33, 0, 0, true, 0, 0},
  };
  for (const Case& c : cases) {
    Negotiated n;
    KeyingOptions near_options = read(component(c.near_flags, c.near_length, 0));
    KeyingOptions far_options = read(component(c.far_flags, c.far_length, 0));
    SCOPED_TRACE(testing::Message() << "near " << int(c.near_flags) << "/" << int(c.near_length) << " far "
                                    << int(c.far_flags) << "/" << int(c.far_length));
    ASSERT_EQ(negotiate(near_options, far_options, &n), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(n.send_hmac_length, c.send);
    EXPECT_EQ(n.recv_hmac_length, c.recv);
    EXPECT_FALSE(n.send_sseq);
    EXPECT_FALSE(n.recv_sseq);
    // The far end, negotiating from its side, agrees.
    Negotiated mirror;
    ASSERT_TRUE(negotiate(far_options, near_options, &mirror));
    EXPECT_EQ(mirror.send_hmac_length, n.recv_hmac_length);
    EXPECT_EQ(mirror.recv_hmac_length, n.send_hmac_length);
  }

  struct SseqCase {
    uint8_t near_flags, far_flags;
    bool send, recv;
  };
  const SseqCase sseq_cases[] = {
      {kSor, 0, false, false},  {kSor, kReq, true, false},       {kSor, kSnd | kReq, true, true},
      {kSor | kReq, kSor, false, true}, {kSnd, 0, true, false}, {0, kSnd, false, true},
      {kReq, kSor, false, true}, {kReq, kReq, false, false},      {0, 0, false, false},
  };
  for (const SseqCase& c : sseq_cases) {
    Negotiated n;
    SCOPED_TRACE(testing::Message() << "sseq near " << int(c.near_flags) << " far " << int(c.far_flags));
    ASSERT_TRUE(negotiate(read(component(0, 0, c.near_flags)), read(component(0, 0, c.far_flags)), &n));
    EXPECT_EQ(n.send_sseq, c.send);
    EXPECT_EQ(n.recv_sseq, c.recv);
    EXPECT_EQ(n.send_hmac_length, 0u);
    EXPECT_EQ(n.recv_hmac_length, 0u);
  }
}

// Each number once; reordering within the window is taken, a number below
// it is not; a jump past the window forgets what lies behind it.
TEST(RtmfpPacketProtection, ReplayWindow) {
  ReplayWindow w;
  struct Step {
    uint64_t sequence;
    bool fresh;
  };
  const Step steps[] = {
      {5, true},    {5, false},  {3, true},  {3, false},  {4, true},   {0, true},  {0, false},
      {100, true},  {37, true},  {36, false}, {99, true}, {100, false}, {37, false},
      {1000, true}, {937, true}, {936, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.sequence);
    EXPECT_EQ(w.is_fresh(s.sequence), s.fresh);
    if (s.fresh) w.record(s.sequence);
  }
  // Recording is what makes a number seen: asking twice changes nothing.
  ReplayWindow v;
  EXPECT_TRUE(v.is_fresh(7));
  EXPECT_TRUE(v.is_fresh(7));
  v.record(7);
  EXPECT_FALSE(v.is_fresh(7));
  EXPECT_TRUE(v.is_fresh(kMaxSessionSequence));
  v.record(kMaxSessionSequence);
  EXPECT_FALSE(v.is_fresh(kMaxSessionSequence));
  EXPECT_FALSE(v.is_fresh(7));
}

// RFC 7425 §4.6.4: HMAC_SEND_KEY = HMAC(DH_SECRET, ENCRYPT_KEY) and the
// receive key from DECRYPT_KEY; one end's send key is the other's receive
// key, truncated to the sender's length.
TEST(RtmfpPacketProtection, HmacKeysAndTruncation) {
  Bytes secret = {0x01, 0x23, 0x45, 0x67, 0x89};
  uint8_t encrypt[32], decrypt[32];
  for (int i = 0; i < 32; ++i) {
    encrypt[i] = static_cast<uint8_t>(i);
    decrypt[i] = static_cast<uint8_t>(0xF0 ^ i);
  }
  Negotiated near_side{10, 16, true, true};
  Negotiated far_side{16, 10, true, true};
  PacketProtection near_end, far_end;
  ASSERT_EQ(near_end.init(near_side, protocol::Bytes(secret), encrypt, decrypt), 0);
  ASSERT_EQ(far_end.init(far_side, protocol::Bytes(secret), decrypt, encrypt), 0);

  Bytes blocks(48);
  for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<uint8_t>(3 * i);
  uint8_t send_key[32], expected[32];
  ASSERT_EQ(crypto::hmac_sha256(secret.data(), secret.size(), encrypt, 32, send_key), 0);
  ASSERT_EQ(crypto::hmac_sha256(send_key, 32, blocks.data(), blocks.size(), expected), 0);
  uint8_t mac[32] = {};
  ASSERT_EQ(near_end.sign(blocks.data(), blocks.size(), mac), 0);
  EXPECT_EQ(Bytes(mac, mac + 10), Bytes(expected, expected + 10));
  EXPECT_EQ(mac[10], 0);  // only the negotiated length is written
  EXPECT_TRUE(far_end.verify(blocks.data(), blocks.size(), mac));
  EXPECT_FALSE(near_end.verify(blocks.data(), blocks.size(), mac));  // its receive key is the other one
  mac[9] ^= 0x01;
  EXPECT_FALSE(far_end.verify(blocks.data(), blocks.size(), mac));
  mac[9] ^= 0x01;
  blocks[47] ^= 0x80;
  EXPECT_FALSE(far_end.verify(blocks.data(), blocks.size(), mac));

  // Sequence numbers from 0, one per packet; Init starts them over.
  uint64_t s = 99;
  ASSERT_TRUE(near_end.take_send_sequence(&s));
  EXPECT_EQ(s, 0u);
  ASSERT_TRUE(near_end.take_send_sequence(&s));
  EXPECT_EQ(s, 1u);
  ASSERT_EQ(near_end.init(near_side, protocol::Bytes(secret), encrypt, decrypt), 0);
  EXPECT_EQ(near_end.next_send_sequence(), 0u);

  // Cleared: nothing negotiated, no MAC.
  near_end.clear();
  EXPECT_EQ(near_end.send_hmac_length(), 0u);
  EXPECT_FALSE(near_end.sends_sseq());
  EXPECT_EQ(near_end.sign(blocks.data(), blocks.size(), mac), -1);
}

}  // namespace
}  // namespace rtmfp
