#include "session/source/flv_tag_parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/log.h"
#include "support/log_capture.h"

namespace lumora {
namespace {

using Bytes = std::vector<uint8_t>;

// One FLV tag: header, `size` data bytes (a counting pattern) and the
// previous-tag-size, which is size + 11 unless given.
Bytes make_tag(uint8_t type_byte, uint32_t size, uint32_t timestamp, int64_t prev_size = -1) {
  Bytes t;
  auto put = [&t](uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) t.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  t.push_back(type_byte);
  put(size, 3);
  put(timestamp & 0xFFFFFF, 3);
  t.push_back(static_cast<uint8_t>(timestamp >> 24));
  put(0x000102, 3);  // stream id: carried, not interpreted
  for (uint32_t i = 0; i < size; ++i) t.push_back(static_cast<uint8_t>(i * 7 + 1));
  put(prev_size < 0 ? size + 11 : static_cast<uint32_t>(prev_size), 4);
  return t;
}

// What one tag came out as.
struct Parsed {
  uint8_t type;
  uint32_t timestamp;
  Bytes bytes;
  bool operator==(const Parsed&) const = default;
};

// Feeds `stream` in ranges of `range` bytes the way the controller does:
// each range is fed until used up, a new parser for every tag. Returns the
// complete tags; *failed is set when a feed returned -1.
std::vector<Parsed> parse_in_ranges(const Bytes& stream, size_t range, bool* failed) {
  std::vector<Parsed> out;
  auto parser = std::make_unique<FlvTagParser>();
  *failed = false;
  for (size_t start = 0; start < stream.size(); start += range) {
    size_t end = std::min(stream.size(), start + range);
    size_t pos = start;
    while (pos < end) {
      bool complete = false;
      int used = parser->feed(stream.data() + pos, end - pos, &complete);
      if (used < 0) {
        *failed = true;
        return out;
      }
      EXPECT_GT(used, 0);
      pos += static_cast<size_t>(used);
      if (complete) {
        out.push_back({parser->tag_type(), parser->timestamp(),
                       Bytes(parser->tag(), parser->tag() + parser->total_size())});
        parser = std::make_unique<FlvTagParser>();
      }
    }
  }
  return out;
}

TEST(FlvTagParserTest, TagFedOneBytePerCallCompletesOnTheLastByte) {
  const Bytes tag = make_tag(9, 5, 0x7F123456);
  FlvTagParser parser;
  for (size_t i = 0; i < tag.size(); ++i) {
    bool complete = true;
    ASSERT_EQ(parser.feed(&tag[i], 1, &complete), 1) << i;
    ASSERT_EQ(complete, i + 1 == tag.size()) << i;
    EXPECT_EQ(parser.header_complete(), i + 1 >= FlvTagParser::kHeaderSize) << i;
  }
  EXPECT_EQ(parser.tag_type(), 9);
  EXPECT_EQ(parser.data_size(), 5u);
  EXPECT_EQ(parser.total_size(), 20u);
  EXPECT_EQ(parser.timestamp(), 0x7F123456u);  // byte 7 holds bits 24..31
  EXPECT_EQ(parser.stream_id(), 0x000102u);
  EXPECT_EQ(Bytes(parser.tag(), parser.tag() + parser.total_size()), tag);
  EXPECT_EQ(parser.tag_data()[0], tag[11]);

  // A complete parser takes nothing more.
  bool complete = false;
  EXPECT_EQ(parser.feed(tag.data(), tag.size(), &complete), 0);
  EXPECT_TRUE(complete);
}

TEST(FlvTagParserTest, RangeWithTheEndOfOneTagAndTheStartOfTheNextStopsAtTheTagEnd) {
  const Bytes first = make_tag(8, 30, 1000);
  const Bytes second = make_tag(9, 12, 1040);
  Bytes stream = first;
  stream.insert(stream.end(), second.begin(), second.end());

  FlvTagParser parser;
  bool complete = true;
  ASSERT_EQ(parser.feed(stream.data(), 7, &complete), 7);  // inside the header
  EXPECT_FALSE(complete);
  ASSERT_EQ(parser.feed(stream.data() + 7, stream.size() - 7, &complete),
            static_cast<int>(first.size() - 7));
  EXPECT_TRUE(complete);
  EXPECT_EQ(Bytes(parser.tag(), parser.tag() + parser.total_size()), first);

  FlvTagParser next;
  ASSERT_EQ(next.feed(stream.data() + first.size(), second.size(), &complete),
            static_cast<int>(second.size()));
  EXPECT_TRUE(complete);
  EXPECT_EQ(next.timestamp(), 1040u);
}

// The same tags come out whatever the ranges: single bytes, ranges that end
// inside headers or trailers, chunk-sized ranges, the whole stream at once.
TEST(FlvTagParserTest, StreamCutIntoAnyRangesGivesTheSameTags) {
  const std::vector<Bytes> tags = {
      make_tag(18, 300, 0),   make_tag(9, 40000, 0), make_tag(8, 7, 0),
      make_tag(9, 0, 40),     make_tag(8, 360, 23),  make_tag(0x28, 9, 46),  // filter bit set
      make_tag(9, 1500, 80),
  };
  Bytes stream;
  std::vector<Parsed> want;
  for (const Bytes& t : tags) {
    stream.insert(stream.end(), t.begin(), t.end());
    want.push_back({static_cast<uint8_t>(t[0] & 0x1F), static_cast<uint32_t>(t[4] << 16 | t[5] << 8 | t[6]), t});
  }
  for (size_t range : {size_t{1}, size_t{3}, size_t{11}, size_t{12}, size_t{15}, size_t{4096},
                       size_t{27645}, stream.size()}) {
    bool failed = true;
    EXPECT_EQ(parse_in_ranges(stream, range, &failed), want) << "range " << range;
    EXPECT_FALSE(failed) << "range " << range;
  }
}

// A 5-byte video tag is 20 bytes long; its previous-tag-size must say 16.
TEST(FlvTagParserTest, PreviousTagSizeMustMatchTheDataSize) {
  struct Case {
    uint32_t prev_size;
    bool ok;
  };
  for (Case c : {Case{15, false}, Case{16, true}, Case{17, false}}) {
    const Bytes tag = make_tag(9, 5, 0, c.prev_size);
    FlvTagParser parser;
    bool complete = false;
    int used = 0;
    std::string log = test::logged_while(kLogBitError, [&] {
      ASSERT_EQ(parser.feed(tag.data(), tag.size() - 1, &complete), static_cast<int>(tag.size() - 1));
      used = parser.feed(&tag.back(), 1, &complete);
    });
    if (c.ok) {
      EXPECT_EQ(used, 1);
      EXPECT_TRUE(complete);
      EXPECT_EQ(log, "");
    } else {
      EXPECT_EQ(used, -1) << c.prev_size;
      EXPECT_FALSE(complete);
      EXPECT_NE(log.find("[ERROR]parse flv header failed, tagsize in flv header is 16, but prev tagsize is " +
                         std::to_string(c.prev_size) + ".\n"),
                std::string::npos)
          << log;
      // The parser stays failed: the caller abandons this source.
      EXPECT_EQ(parser.feed(tag.data(), 1, &complete), -1);
    }
  }
}

// Only audio, video and script tags pass; the type is the low 5 bits of
// byte 0, and the check comes with the 11th header byte, before any data.
TEST(FlvTagParserTest, UnknownTagTypesFailAtTheEndOfTheHeader) {
  for (uint8_t byte0 : {0x00, 0x01, 0x07, 0x0A, 0x11, 0x13, 0x1F, 0x2A, 0xE0}) {
    const Bytes tag = make_tag(byte0, 5, 0);
    FlvTagParser parser;
    bool complete = false;
    std::string log = test::logged_while(kLogBitError, [&] {
      ASSERT_EQ(parser.feed(tag.data(), 10, &complete), 10);
      EXPECT_EQ(parser.feed(tag.data() + 10, tag.size() - 10, &complete), -1) << int{byte0};
    });
    EXPECT_FALSE(complete);
    EXPECT_NE(log.find("[ERROR]parse flv header failed, unknown tag type " + std::to_string(byte0 & 0x1F) + ".\n"),
              std::string::npos)
        << log;
  }
  for (uint8_t byte0 : {0x08, 0x09, 0x12, 0x28, 0xE9, 0x32}) {
    const Bytes tag = make_tag(byte0, 5, 0);
    FlvTagParser parser;
    bool complete = false;
    EXPECT_EQ(parser.feed(tag.data(), tag.size(), &complete), static_cast<int>(tag.size())) << int{byte0};
    EXPECT_TRUE(complete);
    EXPECT_EQ(parser.tag_type(), byte0 & 0x1F);
  }
}

TEST(FlvTagParserTest, BadTagInTheMiddleOfAStreamStopsAfterTheGoodOnes) {
  Bytes stream = make_tag(9, 100, 0);
  const Bytes bad = make_tag(9, 10, 40, 99);
  const Bytes after = make_tag(8, 10, 40);
  stream.insert(stream.end(), bad.begin(), bad.end());
  stream.insert(stream.end(), after.begin(), after.end());
  for (size_t range : {size_t{1}, size_t{64}, stream.size()}) {
    bool failed = false;
    std::vector<Parsed> got;
    test::logged_while(kLogBitError, [&] { got = parse_in_ranges(stream, range, &failed); });
    EXPECT_TRUE(failed);
    ASSERT_EQ(got.size(), 1u) << range;
    EXPECT_EQ(got[0].bytes.size(), 115u);
  }
}

TEST(FlvTagParserTest, RewriteTimestampWritesTheHeaderAndNothingElse) {
  Bytes tag = make_tag(9, 5, 20000);
  FlvTagParser parser;
  parser.rewrite_timestamp(5);  // no header yet: nothing to write
  bool complete = false;
  ASSERT_EQ(parser.feed(tag.data(), tag.size(), &complete), static_cast<int>(tag.size()));
  parser.rewrite_timestamp(0x12345678);
  EXPECT_EQ(parser.timestamp(), 0x12345678u);
  Bytes want = tag;
  want[4] = 0x34;
  want[5] = 0x56;
  want[6] = 0x78;
  want[7] = 0x12;
  EXPECT_EQ(Bytes(parser.tag(), parser.tag() + parser.total_size()), want);
}

}  // namespace
}  // namespace lumora
