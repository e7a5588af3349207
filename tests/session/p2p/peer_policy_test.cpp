#include "session/p2p/peer_policy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lumora {
namespace {

TEST(PeerPolicy, PiecesAreSharedBkjFirstThenSkjUpToTheirMaximumThenTheRestToOneBkj) {
  struct Case {
    const char* name;
    std::vector<bool> is_skj;
    uint32_t total, skj_max;
    std::vector<uint32_t> want;
  } cases[] = {
      {"two bkj and one skj", {false, false, true}, 32, 4, {27, 1, 4}},
      {"two of each", {false, false, true, true}, 35, 4, {26, 1, 4, 4}},
      {"skj listed first", {true, false, false}, 32, 4, {4, 27, 1}},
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

// A chunk is asked for once what the peers were asked for is over: all of
// them moved on, or the first did long enough ago, or nothing came for the
// time-out; never while decoded or while an answer is awaited.
TEST(PeerPolicy, AChunkIsAskedForOnceItsPiecesAreOver) {
  const MissingTiming timing{60, 80, 200};
  const uint64_t now = 10000;
  struct Case {
    const char* name;
    ChunkProgress chunk;
    bool want;
  } cases[] = {
      {"pieces still coming", {20, false, 2, 0, now - 10, 0}, false},
      {"every peer moved on", {20, false, 0, now - 1, now - 1, 0}, true},
      {"one moved on, the others straggle too long", {20, false, 1, now - 60, now - 5, 0}, true},
      {"one moved on just now", {20, false, 1, now - 59, now - 5, 0}, false},
      {"nothing came for the time-out", {20, false, 2, 0, now - 200, 0}, true},
      {"decoded", {32, true, 0, now - 500, now - 500, 0}, false},
      {"an answer is awaited", {20, false, 0, now - 500, now - 500, now - 79}, false},
      {"the answer did not complete it", {20, false, 0, now - 500, now - 500, now - 80}, true},
      {"answered in full and still short", {31, false, 0, now - 500, now - 2, now - 5, true}, true},
      {"no peer owed it, none moved on", {0, false, 0, 0, 0, 0}, false},
      {"a clock behind the piece", {20, false, 1, now + 50, now + 50, 0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(chunk_needs_request(c.chunk, now, timing), c.want) << c.name;
}

// What a chunk lacks of K, more by the part of an answer that is expected
// to duplicate.
TEST(PeerPolicy, MissingPiecesCountDistinctSymbolsAndExpectedDuplicates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    uint32_t distinct;
    double duplicates;
    uint32_t want;
  } cases[] = {
      {0, 0, 32},  {29, 0, 3},  {31, 0, 1},    {29, 0.25, 4}, {31, 0.1, 1}, {20, 0.5, 24},
      {20, 0.9, 24},  // at most half an answer duplicates
      {29, nan, 3},  {29, -1, 3},
      {32, 0.1, 2},  // K symbols and no decode: two more
      {40, 0, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(missing_piece_count(32, c.distinct, c.duplicates), c.want) << c.distinct << " " << c.duplicates;
}

TEST(PeerPolicy, MissingDataGoesToAPeerNotAskedYetWithTheChunkAndTheMostMargin) {
  auto peer = [](bool ready, bool skj, double ratio, double loss, bool has, bool asked) {
    MissingTarget t;
    t.ready = ready;
    t.is_skj = skj;
    t.ratio = ratio;
    t.loss = loss;
    t.has_chunk = has;
    t.asked = asked;
    return t;
  };
  struct Case {
    const char* name;
    std::vector<MissingTarget> peers;
    int want;
  } cases[] = {
      {"nobody", {}, -1},
      {"none ready", {peer(false, false, 2, 0, true, false)}, -1},
      {"not asked before", {peer(true, false, 3, 0, true, true), peer(true, true, 1, 0, true, false)}, 1},
      {"has the chunk", {peer(true, false, 3, 0, false, false), peer(true, true, 1, 0, true, false)}, 1},
      {"more margin", {peer(true, false, 1.0, 0, true, false), peer(true, true, 1.2, 0, true, false)}, 1},
      {"margin less its loss", {peer(true, false, 1.0, 0.5, true, false), peer(true, false, 0.8, 0, true, false)},
       1},
      {"equal margin: bkj", {peer(true, true, 1, 0, true, false), peer(true, false, 1, 0, true, false)}, 1},
      {"ties: the earlier", {peer(true, false, 1, 0, true, false), peer(true, false, 1, 0, true, false)}, 0},
      {"all asked: still one", {peer(true, false, 1, 0, true, true), peer(true, false, 2, 0, true, true)}, 1},
      {"a loss that is not a number counts as none",
       {peer(true, false, 1, std::numeric_limits<double>::quiet_NaN(), true, false),
        peer(true, false, 0.9, 0, true, false)},
       0},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_missing_target(c.peers), c.want) << c.name;
}

}  // namespace
}  // namespace lumora
