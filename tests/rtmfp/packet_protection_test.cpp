// HMAC and session sequence number negotiation from keying components, the
// anti-replay window, and the packet HMAC keys (RFC 7425 §4.5.2.4-4.5.2.5,
// §4.6.4, §4.6.6, §4.7.3).
#include "rtmfp/src/packet_protection.h"

#include <gtest/gtest.h>

#include <vector>

namespace rtmfp {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t SND = kNegotiateSendAlways;
constexpr uint8_t SOR = kNegotiateSendOnRequest;
constexpr uint8_t REQ = kNegotiateRequest;

// A keying component with options 0x1a and 0x1e and something around them.
Bytes Component(uint8_t hmacFlags, uint8_t hmacLength, uint8_t sseqFlags) {
  return {0x02, 0x1D, 0x02, 0x03, 0x1A, hmacFlags, hmacLength, 0x02, 0x1E, sseqFlags, 0x03, 0x0E, 0xAA, 0xBB};
}

KeyingOptions Read(const Bytes& component) {
  KeyingOptions o;
  EXPECT_TRUE(ReadKeyingOptions(protocol::Bytes(component), &o));
  return o;
}

// The nonces this stack sends, and malformed or partial option lists.
TEST(RtmfpPacketProtection, ReadsKeyingOptions) {
  // Initiator nonce tail: both "on request", HMAC length 10.
  KeyingOptions initiator = Read({0x03, 0x1A, 0x02, 0x0A, 0x02, 0x1E, 0x02});
  EXPECT_EQ(initiator.hmacFlags, SOR);
  EXPECT_EQ(initiator.hmacLength, 10u);
  EXPECT_EQ(initiator.sseqFlags, SOR);
  // Responder nonce head: neither.
  KeyingOptions responder = Read({0x03, 0x1A, 0x00, 0x00, 0x02, 0x1E, 0x00, 0x81, 0x02, 0x0D, 0x02, 0x11});
  EXPECT_EQ(responder.hmacFlags, 0);
  EXPECT_EQ(responder.sseqFlags, 0);
  // No options at all: nothing negotiated.
  KeyingOptions none = Read({0x02, 0x1D, 0x02});
  EXPECT_EQ(none.hmacFlags, 0);
  EXPECT_EQ(none.sseqFlags, 0);
  // Reserved bits are ignored; a two-byte VLU length is read whole.
  KeyingOptions reserved = Read({0x04, 0x1A, 0xF8 | SND, 0x80, 0x20, 0x02, 0x1E, 0xF8 | REQ});
  EXPECT_EQ(reserved.hmacFlags, SND);
  EXPECT_EQ(reserved.hmacLength, 32u);
  EXPECT_EQ(reserved.sseqFlags, REQ);
  // A length that does not end reads as 0 (unusable if used).
  KeyingOptions cut = Read({0x03, 0x1A, SND, 0x81});
  EXPECT_EQ(cut.hmacFlags, SND);
  EXPECT_EQ(cut.hmacLength, 0u);
  // An option without its flags byte is refused.
  KeyingOptions o;
  EXPECT_FALSE(ReadKeyingOptions(protocol::Bytes(Bytes{0x01, 0x1A}), &o));
  EXPECT_FALSE(ReadKeyingOptions(protocol::Bytes(Bytes{0x03, 0x1A, 0x00, 0x00, 0x01, 0x1E}), &o));
}

// far flags x near flags -> what the near end sends and requires.
TEST(RtmfpPacketProtection, NegotiationTable) {
  struct Case {
    uint8_t nearFlags, nearLength, farFlags, farLength;
    bool ok;
    size_t send, recv;
  };
  const Case cases[] = {
      // Our initiator against today's responder: nothing either way.
      {SOR, 10, 0, 0, true, 0, 0},
      // ... against a responder that requests: we send, it does not.
      {SOR, 10, REQ, 0, true, 10, 0},
      {SOR, 10, SND | REQ, 16, true, 10, 16},
      {SOR, 10, SOR | REQ, 16, true, 10, 0},  // it sends only on our request
      {SOR | REQ, 10, SOR, 16, true, 0, 16},
      {SND, 4, 0, 0, true, 4, 0},
      {SND | SOR, 32, REQ, 0, true, 32, 0},
      {0, 0, SND, 8, true, 0, 8},
      {REQ, 0, 0, 0, true, 0, 0},  // requested, not offered: no HMAC (the session may fail)
      // Far length edges, when used.
      {REQ, 0, SOR, 3, false, 0, 0},
      {REQ, 0, SOR, 4, true, 0, 4},
      {REQ, 0, SOR, 32, true, 0, 32},
      {REQ, 0, SOR, 33, false, 0, 0},
      {0, 0, SND, 3, false, 0, 0},
      {0, 0, SND, 33, false, 0, 0},
      // ... and when not used, they do not matter.
      {0, 0, SOR, 33, true, 0, 0},
      {0, 0, REQ, 3, true, 0, 0},
      // Our own length, when used.
      {SND, 3, 0, 0, false, 0, 0},
      {SOR, 33, REQ, 0, false, 0, 0},
      {SOR, 33, 0, 0, true, 0, 0},
  };
  for (const Case& c : cases) {
    Negotiated n;
    KeyingOptions nearOptions = Read(Component(c.nearFlags, c.nearLength, 0));
    KeyingOptions farOptions = Read(Component(c.farFlags, c.farLength, 0));
    SCOPED_TRACE(testing::Message() << "near " << int(c.nearFlags) << "/" << int(c.nearLength) << " far "
                                    << int(c.farFlags) << "/" << int(c.farLength));
    ASSERT_EQ(Negotiate(nearOptions, farOptions, &n), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(n.sendHmacLength, c.send);
    EXPECT_EQ(n.recvHmacLength, c.recv);
    EXPECT_FALSE(n.sendSseq);
    EXPECT_FALSE(n.recvSseq);
    // The far end, negotiating from its side, agrees.
    Negotiated mirror;
    ASSERT_TRUE(Negotiate(farOptions, nearOptions, &mirror));
    EXPECT_EQ(mirror.sendHmacLength, n.recvHmacLength);
    EXPECT_EQ(mirror.recvHmacLength, n.sendHmacLength);
  }

  struct SseqCase {
    uint8_t nearFlags, farFlags;
    bool send, recv;
  };
  const SseqCase sseqCases[] = {
      {SOR, 0, false, false},  {SOR, REQ, true, false},       {SOR, SND | REQ, true, true},
      {SOR | REQ, SOR, false, true}, {SND, 0, true, false}, {0, SND, false, true},
      {REQ, SOR, false, true}, {REQ, REQ, false, false},      {0, 0, false, false},
  };
  for (const SseqCase& c : sseqCases) {
    Negotiated n;
    SCOPED_TRACE(testing::Message() << "sseq near " << int(c.nearFlags) << " far " << int(c.farFlags));
    ASSERT_TRUE(Negotiate(Read(Component(0, 0, c.nearFlags)), Read(Component(0, 0, c.farFlags)), &n));
    EXPECT_EQ(n.sendSseq, c.send);
    EXPECT_EQ(n.recvSseq, c.recv);
    EXPECT_EQ(n.sendHmacLength, 0u);
    EXPECT_EQ(n.recvHmacLength, 0u);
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
    EXPECT_EQ(w.IsFresh(s.sequence), s.fresh);
    if (s.fresh) w.Record(s.sequence);
  }
  // Recording is what makes a number seen: asking twice changes nothing.
  ReplayWindow v;
  EXPECT_TRUE(v.IsFresh(7));
  EXPECT_TRUE(v.IsFresh(7));
  v.Record(7);
  EXPECT_FALSE(v.IsFresh(7));
  EXPECT_TRUE(v.IsFresh(kMaxSessionSequence));
  v.Record(kMaxSessionSequence);
  EXPECT_FALSE(v.IsFresh(kMaxSessionSequence));
  EXPECT_FALSE(v.IsFresh(7));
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
  Negotiated nearSide{10, 16, true, true};
  Negotiated farSide{16, 10, true, true};
  PacketProtection nearEnd, farEnd;
  ASSERT_EQ(nearEnd.Init(nearSide, protocol::Bytes(secret), encrypt, decrypt), 0);
  ASSERT_EQ(farEnd.Init(farSide, protocol::Bytes(secret), decrypt, encrypt), 0);

  Bytes blocks(48);
  for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<uint8_t>(3 * i);
  uint8_t sendKey[32], expected[32];
  ASSERT_EQ(crypto::HmacSha256(secret.data(), secret.size(), encrypt, 32, sendKey), 0);
  ASSERT_EQ(crypto::HmacSha256(sendKey, 32, blocks.data(), blocks.size(), expected), 0);
  uint8_t mac[32] = {};
  ASSERT_EQ(nearEnd.Sign(blocks.data(), blocks.size(), mac), 0);
  EXPECT_EQ(Bytes(mac, mac + 10), Bytes(expected, expected + 10));
  EXPECT_EQ(mac[10], 0);  // only the negotiated length is written
  EXPECT_TRUE(farEnd.Verify(blocks.data(), blocks.size(), mac));
  EXPECT_FALSE(nearEnd.Verify(blocks.data(), blocks.size(), mac));  // its receive key is the other one
  mac[9] ^= 0x01;
  EXPECT_FALSE(farEnd.Verify(blocks.data(), blocks.size(), mac));
  mac[9] ^= 0x01;
  blocks[47] ^= 0x80;
  EXPECT_FALSE(farEnd.Verify(blocks.data(), blocks.size(), mac));

  // Sequence numbers from 0, one per packet; Init starts them over.
  uint64_t s = 99;
  ASSERT_TRUE(nearEnd.TakeSendSequence(&s));
  EXPECT_EQ(s, 0u);
  ASSERT_TRUE(nearEnd.TakeSendSequence(&s));
  EXPECT_EQ(s, 1u);
  ASSERT_EQ(nearEnd.Init(nearSide, protocol::Bytes(secret), encrypt, decrypt), 0);
  EXPECT_EQ(nearEnd.NextSendSequence(), 0u);

  // Cleared: nothing negotiated, no MAC.
  nearEnd.Clear();
  EXPECT_EQ(nearEnd.SendHmacLength(), 0u);
  EXPECT_FALSE(nearEnd.SendsSseq());
  EXPECT_EQ(nearEnd.Sign(blocks.data(), blocks.size(), mac), -1);
}

}  // namespace
}  // namespace rtmfp
