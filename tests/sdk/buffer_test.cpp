#include "sdk/buffer.h"
#include "sdk/log.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumora {
namespace {

struct Buffer : ::testing::Test {
  lm_buffer b{};
  void SetUp() override { buffer_init(&b); }
  void TearDown() override { buffer_free(&b); }
  void fill(uint32_t n) {
    std::vector<uint8_t> bytes(n);
    for (uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(buffer_push(&b, bytes.data(), n), 0);
  }
};

TEST_F(Buffer, GrowsInSteps_of256) {
  uint8_t one = 1;
  ASSERT_EQ(buffer_push(&b, &one, 1), 0);
  EXPECT_EQ(b.capacity, 256u);
  buffer_free(&b);
  buffer_reserve(&b, 256);
  EXPECT_EQ(b.capacity, 256u);
  fill(300);
  EXPECT_EQ(b.capacity, 512u);
  EXPECT_EQ(b.size, 300u);
}

TEST_F(Buffer, PoppingEverythingResetsOffsetsWithoutMoving) {
  fill(1000);
  uint8_t* before = b.data;
  ASSERT_EQ(buffer_pop(&b, 400), 0);
  EXPECT_EQ(b.read_offset, 400u);
  ASSERT_EQ(buffer_pop_all(&b), 0);
  EXPECT_EQ(b.read_offset, 0u);
  EXPECT_EQ(b.write_offset, 0u);
  EXPECT_EQ(b.data, before);
  EXPECT_EQ(b.capacity, 1024u);
}

TEST_F(Buffer, CompactsOnlyAboveSixtyFourKiBOfDeadSpace) {
  fill(0x10000 + 100);
  ASSERT_EQ(buffer_pop(&b, 0x10000), 0);
  EXPECT_EQ(b.read_offset, 0x10000u);  // exactly at the boundary: nothing moves
  uint8_t expect = buffer_read_ptr(&b)[1];
  ASSERT_EQ(buffer_pop(&b, 1), 0);  // now 65 537 dead bytes
  EXPECT_EQ(b.read_offset, 0u);
  EXPECT_EQ(b.write_offset, 99u);
  EXPECT_EQ(b.data[0], expect);
}

TEST_F(Buffer, ShrinksOnlyAboveTheThreshold) {
  // 131 072 bytes of capacity never shrink, however little is held.
  fill(0x20000);
  ASSERT_EQ(b.capacity, 0x20000u);
  ASSERT_EQ(buffer_pop(&b, 0x20000 - 10), 0);
  EXPECT_EQ(b.capacity, 0x20000u);
  buffer_free(&b);
  // One step more, and a pop that leaves less than a quarter shrinks it to the
  // write offset rounded up to 1 KiB (compaction has already moved the data).
  fill(0x20000 + 1);
  ASSERT_EQ(b.capacity, 0x20100u);
  ASSERT_EQ(buffer_pop(&b, 0x20000 - 1500), 0);
  EXPECT_EQ(b.size, 1501u);
  EXPECT_EQ(b.read_offset, 0u);
  EXPECT_EQ(b.capacity, 2048u);
}

TEST_F(Buffer, DrainedMebibyteShrinksTo8192) {
  fill(1 << 20);
  ASSERT_EQ(buffer_pop(&b, 1 << 20), 0);
  EXPECT_EQ(b.capacity, 8192u);
  EXPECT_EQ(b.size, 0u);
}

TEST_F(Buffer, OverlongPopFailsAndChangesNothing) {
  fill(10);
  lm_buffer before = b;
  testing::internal::CaptureStdout();
  unsigned mask = log_mask.exchange(LOG_BIT_ERROR);
  EXPECT_EQ(buffer_pop(&b, 11), -1);
  log_mask = mask;
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[ERROR]buffer pop size error.\n"), std::string::npos);
  EXPECT_EQ(b.size, before.size);
  EXPECT_EQ(b.read_offset, before.read_offset);
  EXPECT_EQ(b.write_offset, before.write_offset);
}

}  // namespace
}  // namespace lumora
