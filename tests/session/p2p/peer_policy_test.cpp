#include "session/p2p/peer_policy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lumora {
namespace {

TEST(PeerPolicy, PiecesAreSharedBkjFirstThenSkjUpToTheirMaximumThenBkjInTurn) {
  struct Case {
    const char* name;
    std::vector<bool> is_skj;
    uint32_t total, skj_max;
    std::vector<uint32_t> want;
  } cases[] = {
      {"two bkj and one skj", {false, false, true}, 32, 4, {14, 14, 4}},
      {"skj listed first", {true, false, false}, 32, 4, {4, 14, 14}},
      {"redundancy 2 over one bkj", {false}, 34, 4, {34}},
      {"fewer pieces than bkj peers", {false, false, false}, 2, 4, {1, 1, 0}},
      {"skj only: they stop at their maximum", {true, true}, 32, 4, {4, 4}},
      {"skj rounds go in list order", {false, true, true}, 8, 4, {1, 4, 3}},
      {"nobody in use", {}, 32, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(distribute_pieces(c.is_skj, c.total, c.skj_max), c.want);
  }
}

TEST(PeerPolicy, RatioTestNeedsEnoughSamplesAndTheirMeanAtTheBound) {
  EXPECT_TRUE(ratio_test({0.9, 0.7}, 2, 0.8));  // mean exactly 0.8
  EXPECT_TRUE(ratio_test({0.8, 0.8, 0.0}, 2, 0.8));  // only the newest two count
  EXPECT_FALSE(ratio_test({0.7, 0.89}, 2, 0.8));
  EXPECT_FALSE(ratio_test({5.0}, 2, 0.8));  // too few samples
  EXPECT_FALSE(ratio_test({}, 2, 0.8));
}

TEST(PeerPolicy, FrameRateTestFailsOnlyOnALowMean) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  double inf = std::numeric_limits<double>::infinity();
  // With no origin rate yet, 0 / 0 and n / 0 are no numbers to fail on.
  EXPECT_TRUE(frame_rate_test({nan, nan}, 2, 0.1));
  EXPECT_TRUE(frame_rate_test({inf, 0.0}, 2, 0.1));
  EXPECT_TRUE(frame_rate_test({0.0}, 2, 0.1));  // too few samples to judge
  EXPECT_TRUE(frame_rate_test({0.1, 0.1}, 2, 0.1));
  EXPECT_FALSE(frame_rate_test({0.05, 0.1, 1.0}, 2, 0.1));
}

TEST(PeerPolicy, SpeedIsTheWeightedMeanOfTheNewestSamples) {
  EXPECT_DOUBLE_EQ(weighted_cps({}), 0);
  EXPECT_DOUBLE_EQ(weighted_cps({4, 4}), 4);
  // Newest first: 8 x 1 + 0 over weights 1 + 1, then the older weights.
  EXPECT_DOUBLE_EQ(weighted_cps({8, 0}), 4);
  EXPECT_DOUBLE_EQ(weighted_cps({0, 0, 0, 0, 0, 0, 0, 10}), 10 * 0.2 / 6.0);
  std::vector<double> h;
  for (int i = 1; i <= 10; ++i) history_push(h, i, 8);
  EXPECT_EQ(h, (std::vector<double>{10, 9, 8, 7, 6, 5, 4, 3}));
}

TEST(PeerPolicy, MissingDataAsksForTheGapBeforeAnyStaleAssembly) {
  const uint64_t now = 10000;
  // need 100, the first assembly 103 (stale), one fresh one.
  std::vector<AssemblyState> pending = {{103, 20, now - 500}, {104, 40, now - 300}, {105, 5, now - 50}};
  std::vector<MissingRequest> got = missing_requests(100, 103, pending, now, 200, 32);
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].chunk_id, 100u + i);
    EXPECT_EQ(got[i].need_piece, 33u);
  }
  EXPECT_EQ(got[3].chunk_id, 103u);
  EXPECT_EQ(got[3].need_piece, 12u);  // 32 - 20 offered
  EXPECT_EQ(got[4].chunk_id, 104u);
  EXPECT_EQ(got[4].need_piece, 2u);  // offered 32 or more: 2 more

  // A long gap fills the list; need 0 asks for no gap.
  EXPECT_EQ(missing_requests(100, 200, pending, now, 200, 32).size(), kMaxMissingRequests);
  EXPECT_EQ(missing_requests(0, 103, pending, now, 200, 32).size(), 2u);
}

TEST(PeerPolicy, RedundancyMovesByOneAndStaysWithinItsBounds) {
  struct Case {
    unsigned current, missing;
    uint64_t useful, received;
    unsigned min, max, want;
  } cases[] = {
      {0, 1, 10, 10, 0, 4, 1},   // missing data: one more
      {4, 3, 10, 10, 0, 4, 4},   // not past the maximum
      {2, 0, 8, 10, 0, 4, 1},    // wasted pieces: one less
      {1, 0, 8, 10, 1, 4, 1},    // not below the minimum
      {2, 0, 10, 10, 0, 4, 2},   // nothing wasted, nothing missing
      {0, 0, 0, 0, 2, 4, 2},     // a value below the minimum is raised
      {9, 0, 10, 10, 0, 4, 4},   // and one above the maximum lowered
  };
  for (const Case& c : cases)
    EXPECT_EQ(next_redundancy(c.current, c.missing, c.useful, c.received, c.min, c.max), c.want)
        << c.current << " " << c.missing;
}

TEST(PeerPolicy, MissingDataGoesToAReadyBkjPeerWithTheBestRatio) {
  EXPECT_EQ(choose_missing_target({}), -1);
  EXPECT_EQ(choose_missing_target({{false, false, 2.0}}), -1);
  EXPECT_EQ(choose_missing_target({{true, true, 5.0}, {true, false, 0.5}}), 1);    // bkj before skj
  EXPECT_EQ(choose_missing_target({{true, false, 0.9}, {true, false, 1.2}}), 1);   // the higher ratio
  EXPECT_EQ(choose_missing_target({{true, false, 1.0}, {true, false, 1.0}}), 0);   // ties: the earlier
  EXPECT_EQ(choose_missing_target({{false, false, 9.0}, {true, true, 0.1}}), 1);   // only ready ones
}

}  // namespace
}  // namespace lumora
