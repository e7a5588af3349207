// The lab's FLV reader: the file header and whole tags out of a stream cut
// anywhere, what each tag is for the doubles, and the framing it refuses.
#include "lab_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lab {
namespace {

// The literal holds NUL bytes, so its length is passed explicitly: 9 header bytes (the 5 flags
// audio and video) and the 4-byte zero previous-tag-size that precedes the first tag.
const std::string kFileHeader("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13);

// One tag: header (type, data size, timestamp with its high byte, stream id
// 0), data, previous-tag-size = 11 + data size + prev_adjust.
std::string tag(uint8_t type, uint32_t timestamp, const std::string& data, int prev_adjust = 0) {
  std::string t;
  uint32_t n = static_cast<uint32_t>(data.size());
  t += static_cast<char>(type);
  t += static_cast<char>(n >> 16), t += static_cast<char>(n >> 8), t += static_cast<char>(n);
  t += static_cast<char>(timestamp >> 16), t += static_cast<char>(timestamp >> 8), t += static_cast<char>(timestamp);
  // The top timestamp byte follows the low three, so 0x01020304 is written as 02 03 04 01.
  t += static_cast<char>(timestamp >> 24);
  t += std::string(3, '\0');
  t += data;
  // A negative prev_adjust wraps in unsigned arithmetic and still subtracts: 3 data bytes with -1
  // give 13 instead of 14.
  uint32_t prev = 11 + n + static_cast<uint32_t>(prev_adjust);
  t += static_cast<char>(prev >> 24), t += static_cast<char>(prev >> 16), t += static_cast<char>(prev >> 8);
  t += static_cast<char>(prev);
  return t;
}

std::string stream() {
  // Each payload with a NUL needs its exact length, or the string would stop there. Timestamps
  // jump from 0x01020304 back to 23, so the tests also require a reader that accepts falling
  // timestamps.
  return kFileHeader + tag(18, 0, std::string("\x02\x00\x0AonMetaData", 13)) +
         tag(9, 0, std::string("\x17\x00\x00\x00\x00\x01", 6)) +  // AVC sequence header
         tag(8, 0, std::string("\xAF\x00\x12\x10", 4)) +          // AAC sequence header
         tag(9, 0x01020304, std::string("\x17\x01\x00\x00\x00key", 8)) + tag(8, 23, std::string("\xAF\x01xx", 4)) +
         tag(9, 40, std::string("\x27\x01\x00\x00\x00inter", 10));
}

TEST(LabFlvReader, SameTagsWhetherFedWholeOrByteByByte) {
  std::string s = stream();
  std::string whole_header, split_header;
  std::vector<FlvTag> whole, split;
  FlvReader a, b;
  ASSERT_EQ(a.feed(reinterpret_cast<const uint8_t*>(s.data()), s.size(), &whole_header, &whole), 0);
  // One byte per call makes the reader carry partial headers and tags over between calls, and
  // append to the outputs rather than replace them.
  for (char c : s) ASSERT_EQ(b.feed(reinterpret_cast<const uint8_t*>(&c), 1, &split_header, &split), 0);
  EXPECT_EQ(whole_header, kFileHeader);
  EXPECT_EQ(split_header, kFileHeader);
  ASSERT_EQ(whole.size(), 6u);
  ASSERT_EQ(split.size(), 6u);
  std::string joined = kFileHeader;
  for (size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(whole[i].bytes, split[i].bytes);
    joined += whole[i].bytes;
  }
  EXPECT_EQ(joined, s) << "tags keep every byte, previous-tag-size included";

  // Rows follow the tag order in stream(). The last two, an AAC data tag and an inter frame, have
  // no role set.
  struct Role {
    bool script, video_header, audio_header, key;
  } expected[] = {{true, false, false, false}, {false, true, false, false}, {false, false, true, false},
                  {false, false, false, true}, {false, false, false, false}, {false, false, false, false}};
  for (size_t i = 0; i < whole.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(whole[i].is_script(), expected[i].script);
    EXPECT_EQ(whole[i].is_video_header(), expected[i].video_header);
    EXPECT_EQ(whole[i].is_audio_header(), expected[i].audio_header);
    EXPECT_EQ(whole[i].is_key_frame(), expected[i].key);
  }
  EXPECT_EQ(whole[3].timestamp, 0x01020304u) << "byte 7 is the timestamp's high byte";
}

TEST(LabFlvReader, RefusesBadFramingAndStaysFailed) {
  struct Bad {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"no FLV signature", "FLX" + kFileHeader.substr(3)},
      {"header length not 9", kFileHeader.substr(0, 8) + std::string("\x0A\0\0\0\0", 5)},
      {"tag type 7", kFileHeader + tag(7, 0, "abc")},
      {"previous-tag-size one short", kFileHeader + tag(9, 0, "\x27\x01x", -1)},
      {"previous-tag-size one long", kFileHeader + tag(9, 0, "\x27\x01x", 1)},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.what);
    FlvReader r;
    std::string header;
    std::vector<FlvTag> tags;
    EXPECT_EQ(r.feed(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &header, &tags), -1);
    // In the previous-tag-size cases the tag's data is complete, yet the tag must not be handed
    // out before its trailer has been checked.
    EXPECT_TRUE(tags.empty());
    // Dropping the 13-byte file header leaves valid tags, which a reader already past its header
    // would accept if it forgot the earlier error.
    std::string good = stream().substr(13);
    EXPECT_EQ(r.feed(reinterpret_cast<const uint8_t*>(good.data()), good.size(), &header, &tags), -1);
  }
}

}  // namespace
}  // namespace lab
