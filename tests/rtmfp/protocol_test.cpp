/*
 * These tests drive the chunk encoders and decoders, the packet header and the datagram framing
 * through byte buffers, with no socket. Most round trips run an encoder through `encoded`, pass
 * the bytes to `decode`, and compare what the Recorder handler was given with what went in.
 * Hand-written bodies pin the wire layout, so an encoder and decoder that were wrong in the same
 * way would still be caught. A Recorder keeps its fields between calls: assertions after a decode
 * read the latest call, and a check that nothing was called needs a fresh one. The framing
 * functions depend on order, and the datagram test runs them forwards and then backwards.
 */
#include "rtmfp/src/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rtmfp/src/crypto.h"
#include "support/log_capture.h"
#include "support/rtmfp_config.h"

namespace rtmfp::protocol {
namespace {

using binary::BinaryReader;
using binary::BinaryWriter;
using Buf = std::vector<uint8_t>;

// Copies the bytes into an owned vector, because many tests decode a temporary body that is gone
// by the time the Recorder is inspected.
Buf to_buf(Bytes b) { return Buf(b.begin(), b.end()); }
// The terminating zero is left out, so "xyz" gives three bytes; the text must hold no zero byte of
// its own.
Buf str(const char* s) { return Buf(s, s + strlen(s)); }

// Records the last call; returns `result` from every slot.
struct Recorder : ChunkHandler {
  // Stays 0 for an accepted chunk; a test sets another value to see that the decoder passes the
  // handler's answer through.
  int result = 0;
  // Still 0 after a failed decode means the body was refused before dispatch. Nothing resets it,
  // so such checks use a new Recorder.
  int calls = 0;
  std::string slot, address, reply_address;
  uint8_t epd_type = 0;
  // A slot with fewer strings leaves the later buffers as the previous call set them: after a Ping
  // only `a` is current.
  Buf a, b, c;  // the byte strings of the call, in order
  uint32_t id = 0, code = 0;
  uint64_t buffer_bytes = 0;
  uint32_t cumulative_ack = 0;
  // Tells a null range list from an empty one, which `ranges` alone cannot show.
  bool has_ranges = false;
  std::vector<AckRange> ranges;
  UserDataHeader header;

  // Every slot ends here after storing its own arguments, so `result` becomes the slot's return
  // value and the call is counted once.
  int hit(const char* name, const char* addr) {
    ++calls;
    slot = name;
    address = addr;
    return result;
  }
  int on_ihello(const char* s, uint8_t t, Bytes epd, Bytes tag) override {
    epd_type = t, a = to_buf(epd), b = to_buf(tag);
    return hit("IHello", s);
  }
  int on_fihello(const char* s, const char* reply, uint8_t t, Bytes epd, Bytes tag) override {
    epd_type = t, a = to_buf(epd), b = to_buf(tag), reply_address = reply;
    return hit("FIHello", s);
  }
  int on_rhello(const char* s, Bytes echo, Bytes cookie, Bytes cert) override {
    a = to_buf(echo), b = to_buf(cookie), c = to_buf(cert);
    return hit("RHello", s);
  }
  int on_redirect(const char* s, Bytes echo, Bytes list) override {
    a = to_buf(echo), b = to_buf(list);
    return hit("Redirect", s);
  }
  int on_rikeying(const char* s, uint32_t sid, Bytes nonce) override {
    id = sid, a = to_buf(nonce);
    return hit("RIKeying", s);
  }
  int on_iikeying(const char* s, uint32_t sid, Bytes cookie, Bytes cert, Bytes nonce) override {
    id = sid, a = to_buf(cookie), b = to_buf(cert), c = to_buf(nonce);
    return hit("IIKeying", s);
  }
  int on_ping(const char* s, Bytes m) override {
    a = to_buf(m);
    return hit("Ping", s);
  }
  int on_ping_reply(const char* s, Bytes m) override {
    a = to_buf(m);
    return hit("PingReply", s);
  }
  int on_user_data(const char* s, const UserDataHeader& h, const uint8_t* d, size_t n) override {
    header = h, a = Buf(d, d + n);
    return hit("UserData", s);
  }
  int on_range_ack(const char* s, uint32_t flow, uint64_t bytes, uint32_t cum,
                 const std::vector<AckRange>* r) override {
    // A null list also empties `ranges`, so entries from an earlier acknowledgement cannot be
    // mistaken for this one's.
    id = flow, buffer_bytes = bytes, cumulative_ack = cum, has_ranges = r != nullptr;
    ranges = r ? *r : std::vector<AckRange>{};
    return hit("RangeAck", s);
  }
  int on_close_request(const char* s) override { return hit("CloseRequest", s); }
  int on_exception(const char* s, uint32_t flow, uint32_t c2) override {
    id = flow, code = c2;
    return hit("Exception", s);
  }
};

constexpr const char* kFrom = "127.0.0.1:1935";

// The body starts after the type byte and the 16-bit length that precede a chunk in a packet. The
// result is the handler's own when the body is well formed, and -1 when it is refused.
int decode(uint8_t type, const Buf& body, ChunkHandler* h) {
  return decode_chunk(kFrom, type, body.data(), body.size(), h);
}

// Writes a body with `encode` into a fresh buffer and returns it.
template <typename F>
Buf encoded(F encode, size_t room = 4096) {
  // The buffer is cut to the bytes written, so callers can compare whole vectors. The checks are
  // EXPECT and not ASSERT because a gtest ASSERT returns without a value, which this function
  // cannot do.
  Buf out(room);
  BinaryWriter w(out.data(), out.size());
  EXPECT_EQ(encode(w), 0);
  EXPECT_EQ(w.error(), binary::kIoOk);
  out.resize(w.position());
  return out;
}

// Traced: 01 02 03 sums as 0x0102 + 0x0003 = 0x0105, whose complement is 0xFEFA. For FF FF 00 01
// the sum 0x10000 folds to 0x0001, giving 0xFFFE. Twenty words of 0xFFFF fold back to 0xFFFF,
// hence 0.
TEST(RtmfpChecksum, OnesComplementOfTheWordSum) {
  struct Case {
    Buf bytes;
    uint16_t checksum;
  } cases[] = {
      {{0x01, 0x02, 0x03}, 0xFEFA},  // odd final byte is low-order
      {{}, 0xFFFF},
      {{0x00, 0x01}, 0xFFFE},
      {{0xFF, 0xFF, 0x00, 0x01}, 0xFFFE},  // the carry folds back in
      {Buf(40, 0xFF), 0x0000},
  };
  for (const Case& c : cases) EXPECT_EQ(checksum(c.bytes.data(), c.bytes.size()), c.checksum);
}

TEST(RtmfpFraming, SessionIdScrambleRoundTripAndShortDatagrams) {
  Buf packet(32);
  // The bytes differ from one another, so an XOR taken from the wrong offset would give a
  // different word.
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 37 + 1);
  scramble_session_id(packet.data(), packet.size(), 0x12345678);
  // The first word on the wire is the id XORed with the words at offsets 4 and 8. Repeating the
  // XOR with the same two words gives the id back.
  EXPECT_EQ(read_u32_be(packet.data()),
            0x12345678u ^ read_u32_be(packet.data() + 4) ^ read_u32_be(packet.data() + 8));
  EXPECT_EQ(unscramble_session_id(packet.data(), packet.size()), 0x12345678u);
  // A 5-byte datagram reads as if zero-extended to 12 bytes.
  const uint8_t short_datagram[] = {0x00, 0x00, 0x00, 0x07, 0x01};
  // The three words are 0x00000007, 0x01000000 and 0, the last two filled up with zero bytes.
  EXPECT_EQ(unscramble_session_id(short_datagram, sizeof short_datagram), 0x07u ^ 0x01000000u);
  EXPECT_EQ(unscramble_session_id(nullptr, 0), 0u);
  // Padding fills up to the next multiple of 16, the AES block size; a length that is already a
  // multiple gets none, not a whole extra block.
  EXPECT_EQ(padding_length(16), 0u);
  EXPECT_EQ(padding_length(17), 15u);
  EXPECT_EQ(padding_length(31), 1u);
}

// Bit 0x08 announces a timestamp and bit 0x04 an echo, each two bytes and in that order. 0x0B has
// only the first, 0x8D has both, 0xF3 has neither. 0x09 promises a timestamp, but one byte
// follows, so the header is refused.
TEST(RtmfpFraming, PacketHeaderHonoursTheFlags) {
  struct Case {
    Buf bytes;
    bool ok;
    PacketHeader header;
  } cases[] = {
      {{0x0B, 0x12, 0x34}, true, {0x0B, 0x1234, 0}},
      {{0x8D, 0x00, 0x01, 0xAB, 0xCD}, true, {0x8D, 0x0001, 0xABCD}},
      {{0x04, 0xAB, 0xCD}, true, {0x04, 0, 0xABCD}},  // echo without timestamp
      {{0xF3}, true, {0xF3, 0, 0}},                   // other bits ignored
      {{0x09, 0x12}, false, {}},
      {{}, false, {}},
  };
  for (const Case& c : cases) {
    BinaryReader r(c.bytes.data(), c.bytes.size());
    PacketHeader h;
    EXPECT_EQ(decode_packet_header(r, &h), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(h.flags, c.header.flags);
    EXPECT_EQ(h.timestamp, c.header.timestamp);
    EXPECT_EQ(h.timestamp_echo, c.header.timestamp_echo);
    EXPECT_EQ(r.available(), 0u);
    uint8_t out[8];
    BinaryWriter w(out, sizeof out);
    encode_packet_header(w, h);
    // Encoding the decoded header must restore the exact input, which also shows that flag bits
    // without a field of their own survive.
    EXPECT_EQ(Buf(out, out + w.position()), c.bytes);
  }
}

// A whole datagram built and opened with the framing functions, as the
// context does it: header, chunks, 0xFF padding, checksum, AES, session id.
TEST(RtmfpFraming, DatagramRoundTripPaddingAndCorruption) {
  const uint8_t* key = test_default_key();
  Buf dgram(64, 0);
  // Bytes 0 to 3 are kept for the scrambled session id and bytes 4 and 5 for the checksum, so the
  // header starts at offset 6.
  BinaryWriter w(dgram.data() + 6, dgram.size() - 6);
  encode_packet_header(w, {kHandshakeFlags, 0x2222, 0});
  const uint8_t ping[] = {'h', 'i'};
  w.write8(kChunkTypePing);
  w.write16(sizeof ping);
  w.write_bytes(ping, sizeof ping);
  // The encrypted part includes the two checksum bytes, so they must be counted before the padding
  // is worked out. The ping chunk adds 1 + 2 + 2 bytes to the header, and padding then brings the
  // total to 16.
  size_t encrypted = 2 + w.position();
  size_t pad = padding_length(encrypted);
  memset(dgram.data() + 6 + w.position(), 0xFF, pad);
  encrypted += pad;
  dgram.resize(4 + encrypted);
  // The checksum covers everything behind it, padding included, so it is computed after the
  // padding is in place. It must be stored before encryption because it is itself encrypted.
  write_u16_be(dgram.data() + 4, checksum(dgram.data() + 6, encrypted - 2));
  ASSERT_EQ(encrypt(key, 16, dgram.data() + 4, encrypted), 0);
  // Scrambling comes last since it mixes in bytes 4 to 11, which must already hold the ciphertext
  // the receiver will see.
  scramble_session_id(dgram.data(), dgram.size(), 0);

  // Works on a copy because decryption is in place and `dgram` is needed again below. The id is
  // recovered first, while bytes 4 to 11 are still ciphertext.
  Buf received = dgram;
  ASSERT_EQ(unscramble_session_id(received.data(), received.size()), 0u);
  ASSERT_EQ(decrypt(key, 16, received.data() + 4, received.size() - 4), 0);
  EXPECT_EQ(read_u16_be(received.data() + 4), checksum(received.data() + 6, received.size() - 6));
  BinaryReader r(received.data() + 6, received.size() - 6);
  PacketHeader h;
  ASSERT_TRUE(decode_packet_header(r, &h));
  EXPECT_EQ(h.timestamp, 0x2222);
  Recorder rec;
  uint8_t type = r.read8();
  uint16_t length = r.read16();
  const uint8_t* body = r.read_bytes(length);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(decode_chunk(kFrom, type, body, length, &rec), 0);
  EXPECT_EQ(rec.a, Buf(ping, ping + 2));
  // What follows is padding: it reads as type 0xFF, length 0xFFFF.
  ASSERT_GE(r.available(), 3u);
  EXPECT_EQ(r.read8(), kChunkTypePadding);
  EXPECT_EQ(r.read16(), 0xFFFF);

  // A flipped bit anywhere in the encrypted part breaks the checksum.
  Buf corrupt = dgram;
  corrupt[10] ^= 0x01;
  // Decryption still reports success, as whole blocks decrypt to something whatever they hold;
  // only the checksum shows the damage.
  ASSERT_EQ(decrypt(key, 16, corrupt.data() + 4, corrupt.size() - 4), 0);
  EXPECT_NE(read_u16_be(corrupt.data() + 4), checksum(corrupt.data() + 6, corrupt.size() - 6));
  // A datagram whose encrypted part is not whole blocks cannot be decrypted.
  Buf short_one(dgram.begin(), dgram.begin() + 12);
  // Twelve bytes less the four of the session id leave 8, half a block. The refusal must also
  // leave the buffer unchanged, which the next line checks.
  EXPECT_EQ(decrypt(key, 16, short_one.data() + 4, short_one.size() - 4), -1);
  EXPECT_EQ(Buf(short_one.begin(), short_one.end()), Buf(dgram.begin(), dgram.begin() + 12));
}

TEST(RtmfpChunks, RangeAckDecodeAndEncodeRoundTrip) {
  // Flow 5, 3 buffer blocks, cumulative ack 10, pairs (0, 1) and (2, 0).
  const Buf body = {0x05, 0x03, 0x0A, 0x00, 0x01, 0x02, 0x00};
  Recorder rec;
  ASSERT_EQ(decode(kChunkTypeRangeAck, body, &rec), 0);
  EXPECT_EQ(rec.slot, "RangeAck");
  EXPECT_EQ(rec.id, 5u);
  EXPECT_EQ(rec.buffer_bytes, 3u * 1024);
  EXPECT_EQ(rec.cumulative_ack, 10u);
  ASSERT_TRUE(rec.has_ranges);
  ASSERT_EQ(rec.ranges.size(), 2u);
  // Both numbers of a pair are stored less one. After cumulative ack 10, hole 0 means one missing
  // number, 11, so the range starts at 12 and its 1 means two received, 12 and 13. Hole 2 then
  // means 14 to 16 are missing, and the next range is 17 alone.
  EXPECT_EQ(rec.ranges[0].first, 12u);
  EXPECT_EQ(rec.ranges[0].count, 2u);
  EXPECT_EQ(rec.ranges[1].first, 17u);
  EXPECT_EQ(rec.ranges[1].count, 1u);
  Buf again = encoded([&](BinaryWriter& w) {
    // 3 * 1024 + 1023 is 4095 bytes, still only 3 full blocks, so the receiver is never promised
    // more room than there is.
    return encode_range_ack_chunk(w, 5, 3 * 1024 + 1023, 10, rec.ranges);  // rounds down
  });
  EXPECT_EQ(again, body);
}

TEST(RtmfpChunks, RangeAckEncoderRefusesOverlappingRanges) {
  uint8_t out[64];
  const std::vector<std::vector<AckRange>> bad = {
      {{11, 1}},            // touches the cumulative ack: no hole
      {{12, 0}},            // empty range
      {{12, 2}, {14, 1}},   // touches the previous range
      {{20, 2}, {12, 1}},   // descending
  };
  for (const auto& ranges : bad) {
    BinaryWriter w(out, sizeof out);
    EXPECT_EQ(encode_range_ack_chunk(w, 1, 0, 10, ranges), -1);
    // A refused list leaves no partial chunk behind in the writer.
    EXPECT_EQ(w.position(), 0u);
  }
}

TEST(RtmfpChunks, BitmapAckHasNoRangeList) {
  Recorder rec;
  // 0x81 0x00 is a two-byte VLU, 1 * 128 + 0 = 128. The bitmap bytes after it are accepted but not
  // turned into ranges, so the handler gets a null list.
  ASSERT_EQ(decode(kChunkTypeBitmapAck, {0x02, 0x01, 0x81, 0x00, 0xFF, 0x0F}, &rec), 0);
  EXPECT_EQ(rec.slot, "RangeAck");
  EXPECT_EQ(rec.id, 2u);
  EXPECT_EQ(rec.buffer_bytes, 1024u);
  EXPECT_EQ(rec.cumulative_ack, 128u);
  EXPECT_FALSE(rec.has_ranges);
}

TEST(RtmfpChunks, UserDataCopiesOptionsAndNextUserDataContinues) {
  // flags 0x80, flow 3, seq 7, fsn_offset 2, options 03 01 02 03 00, data "xyz".
  const Buf body = {0x80, 0x03, 0x07, 0x02, 0x03, 0x01, 0x02, 0x03, 0x00, 'x', 'y', 'z'};
  Recorder rec;
  ASSERT_EQ(decode(kChunkTypeUserData, body, &rec), 0);
  EXPECT_EQ(rec.header.flow_id, 3u);
  EXPECT_EQ(rec.header.sequence_number, 7u);
  EXPECT_EQ(rec.header.fsn_offset, 2u);
  // The count covers the option's length byte, its three bytes and the zero that ends the list, so
  // the block can be written back as it stands.
  ASSERT_EQ(rec.header.options_length, 5u);
  EXPECT_EQ(Buf(rec.header.options, rec.header.options + 5), Buf({0x03, 0x01, 0x02, 0x03, 0x00}));
  EXPECT_EQ(rec.a, str("xyz"));
  // Re-encoding the header gives the same bytes.
  UserDataHeader h = rec.header;
  EXPECT_EQ(encoded([&](BinaryWriter& w) { return encode_user_data_chunk(w, h, rec.a.data(), 3); }),
            body);

  // This chunk carries only flags and data; the flow and both numbers continue from the chunk
  // before. Sequence number and fsn_offset each rise by one, so their difference stays put: 7 - 2,
  // 8 - 3 and 9 - 4 are all 5.
  ASSERT_EQ(decode(kChunkTypeNextUserData, {0x00, 'n'}, &rec), 0);
  EXPECT_EQ(rec.slot, "UserData");
  EXPECT_EQ(rec.header.flow_id, 3u);
  EXPECT_EQ(rec.header.sequence_number, 8u);
  EXPECT_EQ(rec.header.fsn_offset, 3u);
  EXPECT_EQ(rec.header.options_length, 0u);
  EXPECT_EQ(rec.a, str("n"));
  ASSERT_EQ(decode(kChunkTypeNextUserData, {0x01}, &rec), 0);
  EXPECT_EQ(rec.header.sequence_number, 9u);
  EXPECT_EQ(rec.header.fsn_offset, 4u);
  EXPECT_TRUE(rec.a.empty());
}

TEST(RtmfpChunks, UserDataWithBadOptionsFails) {
  // 0x83 0x00 is 3 * 128 = 384 and 0x82 0x2C is 2 * 128 + 44 = 300. Either option would fit alone,
  // so the limit has to be checked against the running total.
  Buf too_long = {0x80, 0x01, 0x01, 0x00, 0x83, 0x00};  // one option of 384 bytes ...
  too_long.insert(too_long.end(), 384, 0xAA);
  too_long.push_back(0x82);  // ... and one of 300: more than the 512-byte area
  too_long.push_back(0x2C);
  too_long.insert(too_long.end(), 300, 0xBB);
  too_long.push_back(0x00);
  const Buf cases[] = {
      too_long,
      {0x80, 0x01, 0x01, 0x00, 0x03, 0x01},  // option runs past the body
      {0x80, 0x01, 0x01, 0x00, 0x01, 0x07},  // list never ends
      {0x00, 0x01, 0x81},                    // truncated VLU
  };
  for (const Buf& body : cases) {
    Recorder rec;
    EXPECT_EQ(decode(kChunkTypeUserData, body, &rec), -1);
    EXPECT_EQ(rec.calls, 0);
  }
}

TEST(RtmfpChunks, HelloFamilyRoundTrips) {
  const Buf epd = str("rtmfp://127.0.0.1/app");
  const Buf tag(16, 0x7A);
  Buf ihello = encoded([&](BinaryWriter& w) { return encode_ihello_chunk(w, kEpdUrl, epd, tag); });
  EXPECT_EQ(ihello[0], epd.size() + 2);  // EPD length: its option's VLU, type and value
  // The option length counts the type byte and the value but not itself. For this 21-byte URL the
  // two leading bytes are 23 and 22.
  EXPECT_EQ(ihello[1], epd.size() + 1);
  EXPECT_EQ(ihello[2], kEpdUrl);
  Recorder rec;
  ASSERT_EQ(decode(kChunkTypeIHello, ihello, &rec), 0);
  EXPECT_EQ(rec.slot, "IHello");
  EXPECT_EQ(rec.address, kFrom);
  EXPECT_EQ(rec.epd_type, kEpdUrl);
  EXPECT_EQ(rec.a, epd);
  EXPECT_EQ(rec.b, tag);

  // A 200-byte EPD value needs a two-byte option length: EPD length 203.
  const Buf long_epd(200, 0x01);
  Buf long_hello =
      encoded([&](BinaryWriter& w) { return encode_ihello_chunk(w, kEpdPeerId, long_epd, tag); });
  BinaryReader lr(long_hello.data(), long_hello.size());
  // Type and value make 201, which needs two VLU bytes since one holds at most 127; 2 + 201 gives
  // the 203 read here.
  EXPECT_EQ(lr.read_vlu(), 203u);
  ASSERT_EQ(decode(kChunkTypeIHello, long_hello, &rec), 0);
  EXPECT_EQ(rec.a, long_epd);

  const Buf cookie(64, 0xC0), cert = {0x01, 0x0A, 0x41, 0x0E};
  Buf rhello = encoded([&](BinaryWriter& w) { return encode_rhello_chunk(w, tag, cookie, cert); });
  ASSERT_EQ(decode(kChunkTypeRHello, rhello, &rec), 0);
  EXPECT_EQ(rec.slot, "RHello");
  EXPECT_EQ(rec.a, tag);
  EXPECT_EQ(rec.b, cookie);
  EXPECT_EQ(rec.c, cert);

  Buf redirect = {0x02, 0xAA, 0xBB, 0x01, 0x7F, 0x00, 0x00, 0x01, 0x07, 0x8F};
  ASSERT_EQ(decode(kChunkTypeRedirect, redirect, &rec), 0);
  EXPECT_EQ(rec.slot, "Redirect");
  EXPECT_EQ(rec.a, Buf({0xAA, 0xBB}));
  // The address list reaches the handler as raw bytes, starting with its flags byte; splitting it
  // up is left to decode_address.
  EXPECT_EQ(rec.b, Buf(redirect.begin() + 3, redirect.end()));
}

Buf forwarded_ihello(uint8_t address_flags) {
  // The body is the EPD length, one option (length 3, type, two bytes), the address flags, the
  // address, the port and the tag. Bit 0x80 of the flags selects a 16-byte address instead of 4.
  // The tag has no length of its own and runs to the end.
  Buf body = {0x04, 0x03, kEpdPeerId, 0xAB, 0xCD, address_flags};
  if (address_flags & 0x80) body.insert(body.end(), 16, 0x20);
  else body.insert(body.end(), {192, 168, 1, 20});
  body.insert(body.end(), {0x07, 0x8F});  // port 1935
  body.insert(body.end(), {0x11, 0x22});  // tag
  return body;
}

// Whether every line of `out` is one of the stack's log lines.
bool only_log_lines(const std::string& out) {
  // An empty string passes and a last line without a newline fails, so callers must also look for
  // the line they expect.
  size_t at = 0;
  while (at < out.size()) {
    bool leveled = false;
    for (const char* level : {"DEBUG [", "INFO [", "WARN [", "ERROR ["})
      leveled = leveled || out.compare(at, std::strlen(level), level) == 0;
    size_t end = out.find('\n', at);
    if (!leveled || end == std::string::npos) return false;
    at = end + 1;
  }
  return true;
}

// The reply address goes to a DEBUG line, the refusal of IPv6 to a WARN
// line; nothing is printed bare.
TEST(RtmfpChunks, ForwardedIHelloGivesTheReplyAddressAndRefusesIpv6) {
  Recorder rec;
  // Leaves DEBUG lines out but still lets the WARN line below through.
  constexpr unsigned kNoDebug = lumora::kLogBitState | lumora::kLogBitError;
  std::string out = lumora::test::logged_while(lumora::kLogBitsAll, [&] {
    // An ASSERT inside the lambda leaves only the lambda, so the checks after it still run.
    ASSERT_EQ(decode(kChunkTypeFIHello, forwarded_ihello(0x02), &rec), 0);
  });
  EXPECT_NE(out.find("]:FiHello: reply_address 192.168.1.20:1935\n"), std::string::npos) << out;
  EXPECT_TRUE(only_log_lines(out)) << out;
  // The same chunk is decoded again with DEBUG off and must print nothing; the Recorder ends up
  // with the same values.
  EXPECT_EQ(lumora::test::logged_while(kNoDebug, [&] { decode(kChunkTypeFIHello, forwarded_ihello(0x02), &rec); }),
            "");
  EXPECT_EQ(rec.slot, "FIHello");
  EXPECT_EQ(rec.address, kFrom);
  EXPECT_EQ(rec.reply_address, "192.168.1.20:1935");
  EXPECT_EQ(rec.epd_type, kEpdPeerId);
  EXPECT_EQ(rec.a, Buf({0xAB, 0xCD}));
  EXPECT_EQ(rec.b, Buf({0x11, 0x22}));

  Recorder v6;
  out = lumora::test::logged_while(kNoDebug, [&] {
    EXPECT_EQ(decode(kChunkTypeFIHello, forwarded_ihello(0x82), &v6), -1);
  });
  // rfind with position 0 can match only at the start, so this asks whether the output begins with
  // the level.
  EXPECT_EQ(out.rfind("WARN [", 0), 0u) << out;
  EXPECT_NE(out.find("]:Ipv6 is not supported!\n"), std::string::npos) << out;
  EXPECT_EQ(lumora::test::count_of(out, "\n"), 1u) << out;
  EXPECT_EQ(v6.calls, 0);
}

Address ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port, uint8_t origin) {
  Address out;
  out.origin = origin;
  out.ip[0] = a, out.ip[1] = b, out.ip[2] = c, out.ip[3] = d;
  out.port = port;
  return out;
}

// Puts the origin beside the text, as address_text leaves it out and two addresses could otherwise
// compare equal with different origins.
std::string describe(const Address& a) { return address_text(a) + " origin " + std::to_string(a.origin); }

TEST(RtmfpChunks, RedirectAndForwardedIHelloEncodersRoundTrip) {
  const Buf tag(16, 0x7A);
  Address v6;
  v6.ipv6 = true;
  v6.origin = kOriginLocal;
  v6.ip[0] = 0xFE, v6.ip[1] = 0x80, v6.ip[15] = 0x01;
  v6.port = 443;
  const std::vector<Address> list = {ipv4(192, 168, 1, 20, 1935, kOriginObserved), v6,
                                     ipv4(10, 0, 0, 1, 0, kOriginRelay)};
  Buf redirect = encoded([&](BinaryWriter& w) { return encode_redirect_chunk(w, tag, list); });
  // The first address begins at 17, behind the tag's length byte and its 16 bytes. Each IPv4 entry
  // takes 1 + 4 + 2 = 7 bytes and the IPv6 one 1 + 16 + 2 = 19.
  EXPECT_EQ(Buf(redirect.begin() + 17, redirect.begin() + 24), Buf({0x02, 192, 168, 1, 20, 0x07, 0x8F}));
  EXPECT_EQ(redirect.size(), 17u + 7 + 19 + 7);
  Recorder rec;
  ASSERT_EQ(decode(kChunkTypeRedirect, redirect, &rec), 0);
  EXPECT_EQ(rec.slot, "Redirect");
  EXPECT_EQ(rec.a, tag);
  BinaryReader r(rec.b.data(), rec.b.size());
  // The list carries no count, so each decode must consume exactly its own entry for the next to
  // line up and for the reader to end empty.
  for (const Address& want : list) {
    Address got;
    ASSERT_TRUE(decode_address(r, &got));
    EXPECT_EQ(describe(got), describe(want));
  }
  EXPECT_EQ(r.available(), 0u);
  EXPECT_EQ(address_text(v6), "[fe80::1]:443");

  // No address: an Implied Redirect, the tag alone.
  Buf implied = encoded([&](BinaryWriter& w) { return encode_redirect_chunk(w, tag, {}); });
  ASSERT_EQ(decode(kChunkTypeRedirect, implied, &rec), 0);
  EXPECT_EQ(rec.a, tag);
  EXPECT_TRUE(rec.b.empty());

  // Byte for byte the Forwarded IHello the decoder tests use.
  Buf fihello = encoded([&](BinaryWriter& w) {
    return encode_fihello_chunk(w, kEpdPeerId, Buf{0xAB, 0xCD}, ipv4(192, 168, 1, 20, 1935, kOriginObserved),
                              Buf{0x11, 0x22});
  });
  EXPECT_EQ(fihello, forwarded_ihello(0x02));
  const Buf peer_id(32, 0x3C);
  fihello = encoded([&](BinaryWriter& w) {
    return encode_fihello_chunk(w, kEpdPeerId, peer_id, ipv4(127, 0, 0, 1, 65535, kOriginObserved), tag);
  });
  testing::internal::CaptureStdout();
  ASSERT_EQ(decode(kChunkTypeFIHello, fihello, &rec), 0);
  EXPECT_EQ(rec.slot, "FIHello");
  EXPECT_EQ(rec.epd_type, kEpdPeerId);
  EXPECT_EQ(rec.a, peer_id);
  EXPECT_EQ(rec.reply_address, "127.0.0.1:65535");
  EXPECT_EQ(rec.b, tag);
  Recorder refused;
  fihello = encoded([&](BinaryWriter& w) { return encode_fihello_chunk(w, kEpdPeerId, peer_id, v6, tag); });
  // The encoder does write an IPv6 reply address; it is the decoder that turns it down, without
  // calling the handler.
  EXPECT_EQ(decode(kChunkTypeFIHello, fihello, &refused), -1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(refused.calls, 0);

  uint8_t small[20];
  BinaryWriter full(small, sizeof small);
  // After the 17 bytes of the tag only 3 of the 20 are left, too few for the first address. The
  // second encoder gets its own writer so that its failure does not come from this overflow.
  EXPECT_EQ(encode_redirect_chunk(full, tag, list), -1);
  BinaryWriter full2(small, sizeof small);
  EXPECT_EQ(encode_fihello_chunk(full2, kEpdPeerId, peer_id, list[0], tag), -1);
}

// The refused rows include text a lenient number parser would take: a sign, trailing letters, and
// 18446744073709551617, which is 2^64 + 1 and would wrap to port 1 in unchecked 64-bit arithmetic.
TEST(RtmfpAddress, TextIsIpv4AndADecimalPort) {
  struct Case {
    const char* text;
    const char* parsed;  // address_text of the result; null when refused
  } cases[] = {
      {"127.0.0.1:1935", "127.0.0.1:1935"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {":80", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:18446744073709551617", nullptr},
      {"127.0.0.1:80x", nullptr},
      {"127.0.0.1:-1", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"127.0.0.1 :80", nullptr},
      {"1.2.3:80", nullptr},
      {"1.2.3.256:80", nullptr},
      {"localhost:80", nullptr},
      {"::1:80", nullptr},
      {"[::1]:80", nullptr},
  };
  for (const Case& c : cases) {
    Address a;
    bool ok = parse_address(c.text, &a, kOriginObserved);
    EXPECT_EQ(ok, c.parsed != nullptr) << c.text;
    // A mismatch has been reported by now; going on would compare text with a null pointer or read
    // an address that was not parsed.
    if (!ok || !c.parsed) continue;
    EXPECT_EQ(address_text(a), c.parsed);
    EXPECT_FALSE(a.ipv6);
    EXPECT_EQ(a.origin, kOriginObserved);
  }
  Address a;
  // The explicit length of 13 keeps the zero byte in the view. Without it the second text would
  // end at the zero and read as a valid address.
  EXPECT_FALSE(parse_address(std::string_view("127.0.0.1\0:80", 13), &a));
  EXPECT_FALSE(parse_address(std::string_view("127.0.0.1:80\0", 13), &a));
}

TEST(RtmfpChunks, KeyingChunksRoundTrip) {
  const Buf cookie(64, 0x0C), nonce(76, 0x4E);
  Buf short_key(127, 0x5A);  // left-padded to 128 bytes on the wire
  Buf ii = encoded([&](BinaryWriter& w) {
    return encode_iikeying_chunk(w, 0x01020304, cookie, short_key, nonce);
  });
  EXPECT_EQ(ii.back(), 0x58);  // signature byte, not read back
  Recorder rec;
  ASSERT_EQ(decode(kChunkTypeIIKeying, ii, &rec), 0);
  EXPECT_EQ(rec.slot, "IIKeying");
  EXPECT_EQ(rec.id, 0x01020304u);
  EXPECT_EQ(rec.a, cookie);
  ASSERT_EQ(rec.b.size(), 132u);
  // 0x81 0x02 is 130: two leading bytes and the 128-byte key field, 132 with the VLU itself. The
  // final 0x00 is the padding in front of the 127-byte key, which keeps the field's size constant.
  EXPECT_EQ(Buf(rec.b.begin(), rec.b.begin() + 5), Buf({0x81, 0x02, 0x1D, 0x02, 0x00}));
  EXPECT_EQ(Buf(rec.b.begin() + 5, rec.b.end()), short_key);
  EXPECT_EQ(rec.c, nonce);

  Buf ri = encoded([&](BinaryWriter& w) { return encode_rikeying_chunk(w, 99, nonce); });
  EXPECT_EQ(ri.back(), 0x58);
  ASSERT_EQ(decode(kChunkTypeRIKeying, ri, &rec), 0);
  EXPECT_EQ(rec.slot, "RIKeying");
  EXPECT_EQ(rec.id, 99u);
  EXPECT_EQ(rec.a, nonce);
}

TEST(RtmfpChunks, RIKeyingLogLineHoldsNoNonce) {
  const Buf nonce = {0xDE, 0xAD, 0xBE, 0xEF, 0x42};
  testing::internal::CaptureStdout();
  encoded([&](BinaryWriter& w) { return encode_rikeying_chunk(w, 7, nonce); });
  std::string out = testing::internal::GetCapturedStdout();
  // Finding the session id first proves the line was captured; the absence of the nonce in hex
  // would mean nothing on empty output.
  EXPECT_NE(out.find("EncodeRIkeyingChunk:sessionId:7"), std::string::npos) << out;
  EXPECT_EQ(out.find("deadbeef"), std::string::npos) << out;
}

TEST(RtmfpChunks, PingPingReplyCloseAndException) {
  const Buf hello = {'h', 'e', 'l', 'l', 'o', 0};
  Recorder rec;
  ASSERT_EQ(decode(kChunkTypePing, {}, &rec), 0);
  EXPECT_EQ(rec.slot, "Ping");
  EXPECT_TRUE(rec.a.empty());
  Buf ping = encoded([&](BinaryWriter& w) { return encode_ping_chunk(w, hello); });
  ASSERT_EQ(decode(kChunkTypePing, ping, &rec), 0);
  EXPECT_EQ(rec.a, hello);
  // The reply echoes the ping body; it reads back whole.
  Buf reply = encoded([&](BinaryWriter& w) { return encode_ping_reply_chunk(w, hello); });
  // The reply body has no length prefix, so it equals the ping body byte for byte, including the
  // final zero.
  EXPECT_EQ(reply, hello);
  ASSERT_EQ(decode(kChunkTypePingReply, reply, &rec), 0);
  EXPECT_EQ(rec.slot, "PingReply");
  EXPECT_EQ(rec.a, hello);
  ASSERT_EQ(decode(kChunkTypePingReply, {}, &rec), 0);
  EXPECT_TRUE(rec.a.empty());

  ASSERT_EQ(decode(kChunkTypeCloseRequest, {}, &rec), 0);
  EXPECT_EQ(rec.slot, "CloseRequest");
  Buf exc = encoded([&](BinaryWriter& w) { return encode_exception_chunk(w, 300, 0); });
  // 300 is 2 * 128 + 44, so the flow id takes two bytes, 0x82 and 0x2C; the code 0 takes one.
  EXPECT_EQ(exc, Buf({0x82, 0x2C, 0x00}));
  ASSERT_EQ(decode(kChunkTypeException, exc, &rec), 0);
  EXPECT_EQ(rec.slot, "Exception");
  EXPECT_EQ(rec.id, 300u);
  EXPECT_EQ(rec.code, 0u);
}

TEST(RtmfpChunks, HandlerResultIsReturned) {
  Recorder rec;
  // 7 is neither success nor the decoder's own -1, so it can only have come from the handler.
  rec.result = 7;
  EXPECT_EQ(decode(kChunkTypeCloseRequest, {}, &rec), 7);
  ChunkHandler defaults;  // every default slot refuses
  EXPECT_EQ(decode(kChunkTypeCloseRequest, {}, &defaults), -1);
  EXPECT_EQ(decode(kChunkTypePing, {}, &defaults), -1);
  EXPECT_EQ(decode(kChunkTypeCloseRequest, {}, nullptr), -1);
}

TEST(RtmfpChunks, UnknownTypesAreRefused) {
  // 0xFF marks padding inside a packet, yet as a chunk type it is refused like other unknown ones,
  // so a packet reader has to recognise padding itself.
  for (uint8_t type : {kChunkTypeBufferProbe, kChunkTypeCloseAck, uint8_t{0x00}, uint8_t{0xFF}}) {
    Recorder rec;
    testing::internal::CaptureStdout();
    EXPECT_EQ(decode(type, {0x01, 0x02}, &rec), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("unknown type:"), std::string::npos) << out;
    EXPECT_EQ(rec.calls, 0);
  }
}

// Every strict prefix of a valid body whose fields are all required is
// malformed: the handler is never called with a partial chunk.
TEST(RtmfpChunks, TruncatedBodiesNeverReachTheHandler) {
  const Buf cookie(8, 1), nonce(8, 2), tag(16, 3);
  struct Case {
    uint8_t type;
    Buf body;
    // Counts the bytes up to the last required field. For IIKeying that is id 4, cookie 1 + 8,
    // certificate 2 + 132 and nonce 1 + 8, without the signature byte. A tag, certificate or user
    // data that runs to the end is left out, because a shortened one is still well formed.
    size_t min_valid;  // shorter prefixes must fail
  } cases[] = {
      {kChunkTypeIIKeying,
       encoded([&](BinaryWriter& w) { return encode_iikeying_chunk(w, 1, cookie, Buf(128, 9), nonce); }),
       4 + 1 + 8 + 2 + 132 + 1 + 8},
      {kChunkTypeRIKeying, encoded([&](BinaryWriter& w) { return encode_rikeying_chunk(w, 1, nonce); }),
       4 + 1 + 8},
      {kChunkTypeIHello, encoded([&](BinaryWriter& w) { return encode_ihello_chunk(w, kEpdPeerId, Buf(32, 4), tag); }),
       3 + 32},
      {kChunkTypeRHello, encoded([&](BinaryWriter& w) { return encode_rhello_chunk(w, tag, cookie, {}); }),
       1 + 16 + 1 + 8},
      {kChunkTypeFIHello, forwarded_ihello(0x02), 6 + 4 + 2},
      {kChunkTypeUserData, {0x00, 0x81, 0x01, 0x05, 0x06}, 5},
      {kChunkTypeRangeAck, {0x01, 0x02, 0x03}, 3},
      {kChunkTypeException, {0x81, 0x01, 0x05}, 3},
  };
  for (const Case& c : cases) {
    for (size_t n = 0; n < c.min_valid; ++n) {
      Recorder rec;
      Buf prefix(c.body.begin(), c.body.begin() + static_cast<long>(n));
      testing::internal::CaptureStdout();
      EXPECT_EQ(decode(c.type, prefix, &rec), -1) << int(c.type) << " length " << n;
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(rec.calls, 0);
    }
    // The full body must decode, or the failures above could come from a bad sample and not from
    // the cut.
    Recorder whole;
    testing::internal::CaptureStdout();
    EXPECT_EQ(decode(c.type, c.body, &whole), 0) << int(c.type);
    testing::internal::GetCapturedStdout();
  }
}

TEST(RtmfpChunks, RandomGarbageIsHandledSafely) {
  // The fixed seed gives the same bodies on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  const uint8_t types[] = {0x01, 0x0C, 0x0F, 0x10, 0x11, 0x30, 0x38, 0x41, 0x50, 0x51, 0x5E, 0x70, 0x71, 0x78};
  Recorder rec;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 4000; ++i) {
    // Lengths run from 0 to 63, so empty bodies are tried too.
    Buf body(rng() % 64);
    for (auto& b : body) b = static_cast<uint8_t>(rng());
    int r = decode(types[i % sizeof types], body, &rec);
    // 0 is the Recorder's default answer and -1 a refusal; no other value may appear.
    EXPECT_TRUE(r == 0 || r == -1);
  }
  testing::internal::GetCapturedStdout();
}

TEST(RtmfpChunks, EncodersReportAFullWriter) {
  uint8_t small[8];
  BinaryWriter w(small, sizeof small);
  EXPECT_EQ(encode_rhello_chunk(w, Buf(16, 1), Buf(16, 2), {}), -1);
  // The writer keeps the reason as well: 1 + 16 bytes of tag do not fit into 8.
  EXPECT_EQ(w.error(), binary::kIoOverflow);
  BinaryWriter w2(small, sizeof small);
  EXPECT_EQ(encode_iikeying_chunk(w2, 1, {}, Buf(128, 1), {}), -1);
}

}  // namespace
}  // namespace rtmfp::protocol
