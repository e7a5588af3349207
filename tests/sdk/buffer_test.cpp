#include "sdk/buffer.h"
#include "sdk/log.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumora {
namespace {

struct BufferTest : ::testing::Test {
  Buffer b{};
  void SetUp() override { buffer_init(&b); }
  void TearDown() override { buffer_free(&b); }
  void fill(uint32_t n) {
    std::vector<uint8_t> bytes(n);
    for (uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(buffer_push(&b, bytes.data(), n), 0);
  }
};

TEST_F(BufferTest, GrowsInSteps_of256) {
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

TEST_F(BufferTest, PoppingEverythingResetsOffsetsWithoutMoving) {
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

TEST_F(BufferTest, CompactsOnlyAboveSixtyFourKiBOfDeadSpace) {
  fill(0x10000 + 100);
  ASSERT_EQ(buffer_pop(&b, 0x10000), 0);
  EXPECT_EQ(b.read_offset, 0x10000u);  // exactly at the boundary: nothing moves
  uint8_t expect = buffer_read_ptr(&b)[1];
  ASSERT_EQ(buffer_pop(&b, 1), 0);  // now 65 537 dead bytes
  EXPECT_EQ(b.read_offset, 0u);
  EXPECT_EQ(b.write_offset, 99u);
  EXPECT_EQ(b.data[0], expect);
}

// Pops of one byte each until the current shrink window ends.
void pop_out_window(Buffer* b) {
  while (b->window_pops != 0) ASSERT_EQ(buffer_pop(b, b->size ? 1 : 0), 0);
}

TEST_F(BufferTest, ShrinksOnlyAboveTheThresholdAndAtTheEndOfAWindow) {
  // 131 072 bytes of capacity never shrink, however little is held.
  fill(0x20000);
  ASSERT_EQ(b.capacity, 0x20000u);
  ASSERT_EQ(buffer_pop(&b, 0x20000 - 10), 0);
  pop_out_window(&b);
  for (uint32_t i = 0; i < kBufferShrinkWindow; ++i) ASSERT_EQ(buffer_pop(&b, 0), 0);
  EXPECT_EQ(b.capacity, 0x20000u);
  buffer_free(&b);
  // One step more: the pop that leaves little held shrinks nothing yet (its
  // window saw the whole content); a later window that stays small does,
  // to its peak rounded up to 1 KiB, after moving the data to the front.
  fill(0x20000 + 1);
  ASSERT_EQ(b.capacity, 0x20100u);
  ASSERT_EQ(buffer_pop(&b, 0x20000 - 1500), 0);
  EXPECT_EQ(b.size, 1501u);
  EXPECT_EQ(b.capacity, 0x20100u);
  pop_out_window(&b);
  EXPECT_EQ(b.capacity, 0x20100u);
  uint8_t expect = buffer_read_ptr(&b)[kBufferShrinkWindow];
  for (uint32_t i = 0; i < kBufferShrinkWindow; ++i) ASSERT_EQ(buffer_pop(&b, 1), 0);
  EXPECT_EQ(b.read_offset, 0u);
  EXPECT_EQ(b.size, 1501u - (kBufferShrinkWindow - 1) - kBufferShrinkWindow);
  EXPECT_EQ(b.capacity, kBufferEmptyCapacity);
  EXPECT_EQ(b.data[0], expect);
}

TEST_F(BufferTest, DrainedMebibyteShrinksTo8192AfterAQuietWindow) {
  fill(1 << 20);
  ASSERT_EQ(buffer_pop(&b, 1 << 20), 0);
  EXPECT_EQ(b.capacity, (1u << 20));
  pop_out_window(&b);
  for (uint32_t i = 0; i < kBufferShrinkWindow; ++i) ASSERT_EQ(buffer_pop(&b, 0), 0);
  EXPECT_EQ(b.capacity, 8192u);
  EXPECT_EQ(b.size, 0u);
}

// A buffer that fills and drains in bursts keeps its memory: one burst per
// window is enough, however many small pops lie between.
TEST_F(BufferTest, BurstsKeepTheCapacity) {
  fill(0x40000);
  ASSERT_EQ(buffer_pop_all(&b), 0);
  uint8_t* data = b.data;
  for (int burst = 0; burst < 20; ++burst) {
    for (uint32_t i = 0; i + 1 < kBufferShrinkWindow; ++i) {
      fill(100);
      ASSERT_EQ(buffer_pop_all(&b), 0);
    }
    fill(0x40000);
    ASSERT_EQ(buffer_pop_all(&b), 0);
    ASSERT_EQ(b.capacity, 0x40000u) << "burst " << burst;
  }
  EXPECT_EQ(b.data, data);
}

// Room at the write end is made by moving the held bytes forward when the
// dead space in front of them is enough, and by growing only otherwise: to
// at least twice the capacity, or to what is asked when that is more.
TEST_F(BufferTest, ReserveMovesBeforeGrowing) {
  fill(8192);
  ASSERT_EQ(buffer_pop(&b, 6000), 0);
  uint8_t first = buffer_read_ptr(&b)[0];
  ASSERT_EQ(buffer_reserve(&b, 4096), 0);
  EXPECT_EQ(b.capacity, 8192u);
  EXPECT_EQ(b.read_offset, 0u);
  EXPECT_EQ(b.write_offset, 2192u);
  EXPECT_EQ(b.data[0], first);
  ASSERT_EQ(buffer_reserve(&b, 8192), 0);  // 2192 held + 8192 > 8192: grows
  EXPECT_EQ(b.capacity, 16384u);
  EXPECT_EQ(b.size, 2192u);
  EXPECT_EQ(b.data[0], first);
  ASSERT_EQ(buffer_reserve(&b, 40000), 0);
  EXPECT_EQ(b.capacity, 2192u + 40000u + 48u);
}

// Appends of 4 KiB into an empty buffer: the capacity after n of them is
// 4 KiB times n rounded up to a power of two, so 16 MiB take 13 moves.
TEST_F(BufferTest, GrowthDoublesTheCapacity) {
  std::vector<uint8_t> piece(4096, 1);
  uint32_t grows = 0;
  for (uint32_t n = 1; n <= 4096; ++n) {
    uint32_t before = b.capacity;
    ASSERT_EQ(buffer_push(&b, piece.data(), 4096), 0);
    uint32_t pow2 = 1;
    while (pow2 < n) pow2 *= 2;
    ASSERT_EQ(b.capacity, 4096u * pow2) << "after " << n << " pushes";
    grows += b.capacity != before;
  }
  EXPECT_EQ(grows, 13u);
}

// Bytes moved inside the buffer (compactions) and copied by growth while it
// works as a queue at a steady level: pop 4 KiB at the front, push 4 KiB at
// the back. Amortised, no byte may be moved more often than bytes pass (the
// growth out of the filled capacity adds one copy of it).
TEST_F(BufferTest, AQueueAtASteadyLevelMovesNoMoreThanItPasses) {
  for (uint32_t level : {0x10000u + 4096u, 1u << 20, 4u << 20}) {
    buffer_free(&b);
    fill(level);
    std::vector<uint8_t> piece(4096, 2);
    uint64_t moved = 0;
    const uint64_t passed = 64ull << 20;
    for (uint64_t n = 0; n < passed; n += piece.size()) {
      ASSERT_EQ(buffer_pop(&b, 4096), 0);
      if (b.read_offset == 0 && b.size > 0) moved += b.size;  // the pop compacted
      uint32_t read_before = b.read_offset;
      uint32_t capacity_before = b.capacity;
      ASSERT_EQ(buffer_push(&b, piece.data(), 4096), 0);
      if (b.capacity != capacity_before) moved += capacity_before;  // grown: the old block is copied
      else if (read_before != 0 && b.read_offset == 0) moved += b.size - 4096;  // moved to make room
      ASSERT_EQ(b.size, level);
    }
    EXPECT_LE(moved, passed + 2ull * level) << "level " << level;
    EXPECT_LE(b.capacity, 2 * level + 8192) << "level " << level;
  }
}

TEST_F(BufferTest, OverlongPopFailsAndChangesNothing) {
  fill(10);
  Buffer before = b;
  testing::internal::CaptureStdout();
  unsigned mask = log_mask.exchange(kLogBitError);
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
