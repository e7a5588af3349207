/*
 * Checks the command codec against bytes spelled out by hand, so a mistake made alike in encoder
 * and decoder still shows. Wire builds the expected bytes, header starts them with version and id,
 * and encoded runs the real encoder. The table from cases pairs a factory with the expected
 * message; the round-trip and truncation tests walk it, and the remaining tests pin down single
 * rules. The log mask is global, so tests that depend on it set it before they decode.
 */
#include "session/p2p/ptl_command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/log.h"

namespace lumora {
namespace {

using Bytes = std::vector<uint8_t>;

// Expected wire bytes, written field by field from the message layouts.
struct Wire {
  Bytes b;
  Wire& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Wire& u32(uint32_t v) {
    // Highest byte first: 50 becomes 00 00 00 32. The counter must be signed, as it ends the loop
    // by reaching -8.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    return *this;
  }
  Wire& u64(uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    return *this;
  }
  Wire& raw(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // The prefix counts bytes and no terminator follows: "ab" becomes 00 00 00 02 61 62.
  Wire& str(std::string_view s) { return u32(static_cast<uint32_t>(s.size())).raw(s); }
};

// The 50 is written out instead of using kPtlVersion, so changing that constant makes the layout
// tests fail.
Wire header(uint8_t id, uint32_t version = 50) { return Wire{}.u32(version).u8(id); }

// A failed encode is recorded but does not stop the caller, which goes on to compare whatever is
// in the buffer.
Bytes encoded(const PtlCommand& c) {
  Bytes out;
  EXPECT_EQ(ptl_encode(c, out), 0);
  return out;
}

// The 32 bytes are 5 of header, 8 for the number, 4 + 2 and 4 + 1 for the strings, and two fields
// of 4.
TEST(PtlCommand, FInterestedEncodesToTheDocumentedBytes) {
  CommandFInterested c(2, "ab", "u", 7, 3);
  const Bytes want = {0x00, 0x00, 0x00, 0x32, 0x4C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x61, 0x62, 0x00, 0x00, 0x00,
                      0x01, 0x75, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x03};
  EXPECT_EQ(c.message_length(), 32u);
  EXPECT_EQ(encoded(c), want);
}

TEST(PtlCommand, HandshakeWithEmptyStringsIs29Bytes) {
  CommandHandshake c(2, "", "");
  Bytes got = encoded(c);
  ASSERT_EQ(got.size(), 29u);
  EXPECT_EQ(c.message_length(), 29u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 5), (Bytes{0, 0, 0, 50, '7'}));
  // The tail is the default flag 1, the four length bytes of an empty string, then three zero
  // bytes.
  EXPECT_EQ(Bytes(got.end() - 8, got.end()), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
}

// One valid message of every command, with every field set to a value
// distinct from its default so a field left out by a decoder shows up.
const uint8_t kPieceA[3] = {0xA1, 0xA2, 0xA3};
const uint8_t kPieceB[1] = {0xB1};

// A factory rather than a finished command, so each test gets a fresh object that it may decode
// into.
struct Case {
  const char* name;
  std::function<std::unique_ptr<PtlCommand>()> make;
  Bytes wire;
};

std::vector<Case> cases() {
  const std::string long_url(300, 'x');  // longer than 255: a different read path
  return {
      {"Handshake",
       [] { return std::make_unique<CommandHandshake>(9, "p1", "url", 1, "ex"); },
       header('7').u64(9).str("p1").str("url").u8(1).str("ex").u8(0).u8(0).u8(0).b},
      {"HandshakeResp",
       [] { return std::make_unique<CommandHandshakeResp>(0x0102030405060708, 0xA0B0C0D0, 0xEE,
                                                          "s", 77, "uid-1"); },
       header('8').u64(0x0102030405060708).u32(0xA0B0C0D0).u8(0xEE).str("s").u64(77).str("uid-1").b},
      {"PingSignExtendsSeq",
       [] { return std::make_unique<CommandPing>(-3, "peer", "u", 1700000000); },
       header('<').u64(0xFFFFFFFFFFFFFFFD).str("peer").str("u").u64(1700000000).b},
      {"FInterested",
       [] { return std::make_unique<CommandFInterested>(4, "pp", "uu", 0x11223344, 35); },
       header('L').u64(4).str("pp").str("uu").u32(0x11223344).u32(35).b},
      {"Fmissdata",
       [] { return std::make_unique<CommandFmissdata>(5, "q", "v", 0x55667788, 2); },
       header('I').u64(5).str("q").str("v").u32(0x55667788).u32(2).b},
      {"FPieceRequestLongUrl",
       [long_url] { return std::make_unique<CommandFPieceRequest>(6, "r", long_url, "w", 123, 1); },
       header('F').u64(6).str("r").str(long_url).str("w").u32(123).u32(1).b},
      {"FPieceEx",
       [] {
         // Pieces hold bare pointers, so their bytes must outlive this lambda; the namespace-level
         // arrays do. The last piece shows that null data is accepted when the length is 0.
         return std::make_unique<CommandFPieceEx>(
             8, 0x01020304,
             std::vector<PtlPiece>{{33, 3, kPieceA}, {0x10000, 1, kPieceB}, {2, 0, nullptr}});
       },
       header('J').u64(8).u32(0x01020304).u32(3).u32(33).u32(3).raw("\xA1\xA2\xA3")
           .u32(0x10000).u32(1).raw("\xB1").u32(2).u32(0).b},
      {"OssSwitch",
       [] { return std::make_unique<CommandOssSwitch>(10, "a", "bc"); },
       header('K').u64(10).str("a").str("bc").b},
  };
}

TEST(PtlCommand, EveryCommandEncodesItsLayoutAndDecodesBack) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<PtlCommand> sent = c.make();
    EXPECT_EQ(sent->version(), kPtlVersion);
    EXPECT_EQ(sent->message_length(), c.wire.size());
    EXPECT_EQ(encoded(*sent), c.wire);

    ASSERT_EQ(ptl_peek_id(c.wire.data(), c.wire.size()), sent->id());
    std::unique_ptr<PtlCommand> got = ptl_make_command(sent->id());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->id(), sent->id());
    ASSERT_EQ(got->decode(c.wire.data(), c.wire.size()), 0);
    // Encoding again compares all the fields at once. Decoded pieces may point into c.wire, which
    // lives as long as the loop's table.
    EXPECT_EQ(encoded(*got), c.wire);

    // Trailing bytes after the last field are ignored.
    Bytes longer = c.wire;
    longer.insert(longer.end(), {1, 2, 3});
    std::unique_ptr<PtlCommand> tail = ptl_make_command(sent->id());
    ASSERT_EQ(tail->decode(longer.data(), longer.size()), 0);
    EXPECT_EQ(encoded(*tail), c.wire);
  }
}

// The full length is left out because it would succeed. One command takes all the failed decodes
// in turn, so a field changed by any of them shows in the final encode.
TEST(PtlCommand, EveryTruncationFailsWith1005AndChangesNothing) {
  log_mask = 0;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<PtlCommand> cmd = c.make();
    for (size_t n = 0; n < c.wire.size(); ++n) {
      // Exactly n bytes of storage, so any read or write beyond them is caught.
      Bytes in(c.wire.begin(), c.wire.begin() + static_cast<std::ptrdiff_t>(n));
      ASSERT_EQ(cmd->decode(in.data(), in.size()), kPtlErrShort) << "decode of " << n << " bytes";
      Bytes out(n);
      ASSERT_EQ(cmd->encode(out.data(), out.size()), kPtlErrShort) << "encode into " << n;
    }
    EXPECT_EQ(encoded(*cmd), c.wire);
  }
}

TEST(PtlCommand, VersionIsKeptButNotChecked) {
  Bytes wire = header('K', 7).u64(1).str("").str("z").b;
  CommandOssSwitch c;
  ASSERT_EQ(c.decode(wire.data(), wire.size()), 0);
  EXPECT_EQ(c.version(), 7u);
  EXPECT_EQ(c.str2, "z");
}

// Decoding into a command that already holds a piece must replace its list, not append to it. The
// body length of 16 is 8 + 4 + 4 and leaves out the 5 header bytes.
TEST(PtlCommand, FPieceExWithNoPiecesHasOnlyAChunkId) {
  Bytes first = header('J').u64(0).u32(1).u32(1).u32(0).u32(1).raw("q").b;
  Bytes empty = header('J').u64(0).u32(4242).u32(0).b;
  CommandFPieceEx c;
  ASSERT_EQ(c.decode(first.data(), first.size()), 0);
  ASSERT_EQ(c.pieces.size(), 1u);
  ASSERT_EQ(c.decode(empty.data(), empty.size()), 0);
  EXPECT_EQ(c.chunk_id, 4242u);
  EXPECT_TRUE(c.pieces.empty());
  EXPECT_EQ(c.body_length(), 16u);
}

TEST(PtlCommand, FPieceExPiecesViewTheReceivedBuffer) {
  std::string sym(864, 's');
  Bytes wire = header('J').u64(0).u32(9).u32(2).u32(0).u32(864).raw(sym).u32(40).u32(2).raw("ok").b;
  CommandFPieceEx c;
  ASSERT_EQ(c.decode(wire.data(), wire.size()), 0);
  ASSERT_EQ(c.pieces.size(), 2u);
  // Pieces are not copied, so the buffer must outlive the command. The first symbol starts at 29:
  // header 5, fixed body fields 16, then the piece's own index and length, 8.
  EXPECT_EQ(c.pieces[0].data, wire.data() + 5 + 16 + 8);
  EXPECT_EQ(c.pieces[0].length, 864u);
  EXPECT_EQ(c.pieces[1].index, 40u);
  EXPECT_EQ(c.pieces[1].data, wire.data() + 5 + 16 + 8 + 864 + 8);
  EXPECT_EQ(std::memcmp(c.pieces[1].data, "ok", 2), 0);
}

// The first piece is complete, but the second claims 864 bytes with 10 left. The good piece must
// not be kept either.
TEST(PtlCommand, FPieceExPieceLongerThanTheRestFailsWithStateLine) {
  Bytes wire = header('J').u64(0).u32(3).u32(2).u32(0).u32(2).raw("ab").u32(1).u32(864)
                   .raw("0123456789").b;
  log_mask = kLogBitState;
  CommandFPieceEx c;
  testing::internal::CaptureStdout();
  int rc = c.decode(wire.data(), wire.size());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, kPtlErrShort);
  EXPECT_TRUE(c.pieces.empty());
  std::string line = "[STATE][RTMFP]decode_body fail, version: 50, cmd_id : 74, ret : 1005, buffer_len : " +
                     std::to_string(wire.size()) + "\n";
  // Guards the subtraction below from wrapping around. Only the end of the output is compared, so
  // text may precede the state line, whose id 74 is 'J'.
  ASSERT_GE(out.size(), line.size());
  EXPECT_EQ(out.substr(out.size() - line.size()), line);
}

// The 8 bytes after the count hold just one empty piece. Storage sized from the count before
// checking it against the buffer would be for over four billion pieces.
TEST(PtlCommand, FPieceExHugePieceCountIsRefused) {
  Bytes wire = header('J').u64(0).u32(3).u32(0xFFFFFFFF).u32(0).u32(0).b;
  log_mask = 0;
  CommandFPieceEx c;
  EXPECT_EQ(c.decode(wire.data(), wire.size()), kPtlErrShort);
}

TEST(PtlCommand, MissingDataWith1006) {
  CommandFPieceEx c(0, 1, {{0, 4, nullptr}});
  Bytes out(c.message_length());
  EXPECT_EQ(c.encode(out.data(), out.size()), kPtlErrNoData);

  uint8_t buf[8];
  PtlWriter w(buf, sizeof buf);
  ptl_write_string(w, nullptr, 0);  // an empty string needs no data
  EXPECT_EQ(ptl_status(w.error()), 0);
  EXPECT_EQ(w.available(), 4u);
  // The missing data is reported although 4 + 3 bytes would not fit in the 4 left either, so that
  // check takes precedence. The space stays at 4: no length prefix is left behind.
  ptl_write_string(w, nullptr, 3);
  EXPECT_EQ(ptl_status(w.error()), kPtlErrNoData);
  EXPECT_EQ(w.available(), 4u);
}

TEST(PtlCommand, UnknownIdsAndShortHeaders) {
  EXPECT_EQ(ptl_make_command('A'), nullptr);
  const uint8_t four[4] = {0, 0, 0, 50};
  // A header needs 5 bytes. The result -1 cannot be mistaken for an id, which is one unsigned
  // byte.
  EXPECT_EQ(ptl_peek_id(four, sizeof four), -1);
}

}  // namespace
}  // namespace lumora
