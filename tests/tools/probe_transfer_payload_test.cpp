// The probe's transfer framing, filler and hash (tools/rtmfp_probe).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/rtmfp_probe/transfer_payload.h"

namespace lumora::probe {
namespace {

TEST(ProbeTransferPayload, ParsesEachMessageTypeAndRefusesMalformedOnes) {
  uint8_t end[kEndSize];
  // Eight distinct byte values, so that a wrong byte order or a lost byte cannot yield the same
  // count when it is parsed back.
  ASSERT_EQ(encode_end(0x0102030405060708ULL, end), kEndSize);
  uint8_t sha[kSha256Size];
  for (size_t i = 0; i < kSha256Size; ++i) sha[i] = static_cast<uint8_t>(0xa0 + i);
  uint8_t result[kResultSize];
  // 1 << 40 does not fit in 32 bits: a count cut to uint32_t anywhere on the way would come back
  // as 0.
  ASSERT_EQ(encode_result(1ULL << 40, sha, result), kResultSize);

  TransferMessage m;
  ASSERT_EQ(parse_transfer_message(end, sizeof end, &m), 0);
  EXPECT_EQ(m.type, TransferType::kEnd);
  EXPECT_EQ(m.count, 0x0102030405060708ULL);
  EXPECT_EQ(end[1], 0x01);  // big-endian on the wire
  ASSERT_EQ(parse_transfer_message(result, sizeof result, &m), 0);
  EXPECT_EQ(m.type, TransferType::kResult);
  EXPECT_EQ(m.count, 1ULL << 40);
  EXPECT_EQ(std::memcmp(m.sha256, sha, kSha256Size), 0);
  const uint8_t data[] = {0x01, 'a', 'b', 'c'};
  ASSERT_EQ(parse_transfer_message(data, sizeof data, &m), 0);
  EXPECT_EQ(m.type, TransferType::kData);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.payload), m.payload_length), "abc");
  // With length 1 only the type byte is left, and that is still a valid data message with an empty
  // payload.
  ASSERT_EQ(parse_transfer_message(data, 1, &m), 0);
  EXPECT_EQ(m.payload_length, 0u);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // The size of an end message is exact, not a minimum, so one trailing byte must be refused as
  // well.
  std::vector<uint8_t> long_end(end, end + kEndSize);
  long_end.push_back(0);
  std::vector<uint8_t> short_result(result, result + kResultSize - 1);
  const Case bad[] = {
      {"empty", {}},
      {"unknown type 0", {0x00, 1, 2}},
      {"unknown type 4", {0x04}},
      {"end without its count", {0x02}},
      {"end one byte short", std::vector<uint8_t>(end, end + kEndSize - 1)},
      {"end one byte long", long_end},
      {"result one byte short", short_result},
  };
  for (const Case& c : bad) {
    EXPECT_EQ(parse_transfer_message(c.bytes.data(), c.bytes.size(), &m), -1) << c.what;
  }
}

TEST(ProbeTransferPayload, FillerDoesNotDependOnHowItIsCut) {
  std::vector<uint8_t> whole(1000);
  PayloadStream(42).fill(whole.data(), whole.size());
  std::vector<uint8_t> pieces(1000);
  PayloadStream stream(42);
  size_t at = 0;
  // The cuts add up to 105 bytes, which leaves 895 for the last fill. They stop at uneven offsets
  // (1, 8, 16, 19, 36, 100, 105), and the 0 checks that an empty fill does not advance the stream.
  for (size_t n : {1, 7, 8, 3, 0, 17, 64, 5}) {
    stream.fill(pieces.data() + at, n);
    at += n;
  }
  stream.fill(pieces.data() + at, pieces.size() - at);
  EXPECT_EQ(whole, pieces);

  std::vector<uint8_t> other(1000);
  // Another seed must give other bytes; without this check a filler that ignored its seed would
  // pass.
  PayloadStream(43).fill(other.data(), other.size());
  EXPECT_NE(whole, other);
}

TEST(ProbeTransferPayload, Sha256MatchesTheFipsVectorWhenFedInPieces) {
  // FIPS 180-2, appendix B.2: the 56-byte message.
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256Stream hash;
  ASSERT_TRUE(hash.ok());
  auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  hash.update(bytes, 3);
  // An empty update in the middle must leave the hash as it was; the pieces are 3 + 0 + 53 = 56
  // bytes.
  hash.update(bytes + 3, 0);
  hash.update(bytes + 3, text.size() - 3);
  uint8_t digest[kSha256Size];
  ASSERT_TRUE(hash.final(digest));
  EXPECT_EQ(hex_of(digest, sizeof digest), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

}  // namespace
}  // namespace lumora::probe
