// The interest's redundancy against the chunks' measured losses: it rises
// at once to what covers nine in ten of them, falls one step at a time only after the
// losses wanted less for several intervals, changes at most once per
// interval and stays within its bounds.
#include "session/p2p/redundancy_control.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

constexpr uint64_t kInterval = 1000;

// `n` chunks asked 32 + `asked_extra` pieces that brought 32 + extra - loss.
void feed(RedundancyControl& r, int n, uint32_t loss) {
  for (int i = 0; i < n; ++i) r.note_chunk(34, 34 - loss);
}

TEST(RedundancyControl, RisesAtOnceToCoverNineChunksInTenWithinBounds) {
  RedundancyControl r;
  feed(r, 7, 3);
  EXPECT_EQ(r.next(0, 1000, kInterval, 0, 4), 0u);  // too few chunks to judge
  feed(r, 1, 3);
  EXPECT_EQ(r.next(0, 1000, kInterval, 0, 4), 3u);
  // A tenth of the chunks losing more does not move it; more do.
  RedundancyControl p;
  feed(p, 29, 1);
  feed(p, 3, 6);
  EXPECT_EQ(p.wanted(), 1u);
  p.note_chunk(34, 28);  // the window drops a chunk that lost 1
  EXPECT_EQ(p.wanted(), 6u);
  EXPECT_EQ(p.next(1, 1000, kInterval, 0, 4), 4u);  // clamped to the maximum
  // More than was asked (no loss) counts as 0; the minimum holds.
  RedundancyControl q;
  for (int i = 0; i < 10; ++i) q.note_chunk(32, 40);
  EXPECT_EQ(q.wanted(), 0u);
  EXPECT_EQ(q.next(0, 1000, kInterval, 2, 4), 2u);
}

TEST(RedundancyControl, ChangesAtMostOncePerIntervalAndFallsSlowly) {
  RedundancyControl r;
  feed(r, 10, 2);
  EXPECT_EQ(r.next(0, 10000, kInterval, 0, 4), 2u);
  feed(r, 32, 4);
  EXPECT_EQ(r.next(2, 10500, kInterval, 0, 4), 2u);  // within the interval of the last change
  EXPECT_EQ(r.next(2, 11000, kInterval, 0, 4), 4u);
  // The losses drop to 1: nothing for five intervals, then one step per
  // five intervals of lower wants.
  feed(r, 32, 1);
  unsigned v = 4;
  uint64_t t = 11000;
  for (; t < 16000; t += 200) {
    v = r.next(v, t, kInterval, 0, 4);
    ASSERT_EQ(v, 4u) << t;
  }
  v = r.next(v, t + 200, kInterval, 0, 4);
  EXPECT_EQ(v, 3u);
  EXPECT_EQ(r.next(v, t + 1400, kInterval, 0, 4), 3u);
  // A rise of the losses is followed within one interval.
  feed(r, 32, 4);
  EXPECT_EQ(r.next(v, t + 1400, kInterval, 0, 4), 4u);
}

}  // namespace
}  // namespace lumora
