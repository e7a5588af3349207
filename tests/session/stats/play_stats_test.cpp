// The statistics registry: live plays listed in order, ended plays kept with
// their final figures (filled at removal), the last kMaxEnded of them.
#include "session/stats/play_stats.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/worker_loop_test.h"

namespace lumora {
namespace {

// A play whose figures the case sets.
class FakePlay : public PlayStatsSource {
 public:
  void fill_stats(PlaySnapshot* out) const override {
    out->phase = phase;
    out->cdn_bytes = cdn_bytes;
    out->player_bytes = player_bytes;
  }
  PlayPhase phase = PlayPhase::kSingle;
  uint64_t cdn_bytes = 0;
  uint64_t player_bytes = 0;
};

class PlayStatsTest : public test::WorkerLoopTest {};

TEST_F(PlayStatsTest, EndedPlaysKeepTheirFinalFiguresAndOnlyTheLastOnes) {
  PlayStatsRegistry registry;
  const size_t n = PlayStatsRegistry::kMaxEnded + 4;
  std::vector<std::unique_ptr<FakePlay>> plays;
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < n; ++i) {
    plays.push_back(std::make_unique<FakePlay>());
    ids.push_back(registry.add(*plays.back()));
    registry.set_local_url(*plays.back(), "http://127.0.0.1:2017/p" + std::to_string(i) + ".flv");
  }
  std::vector<PlaySnapshot> live, ended;
  EXPECT_EQ(registry.copy(&live, &ended), n);
  EXPECT_TRUE(ended.empty());

  for (size_t i = 0; i < n; ++i) {
    // Figures that change after the last refresh: the final snapshot has them.
    plays[i]->phase = PlayPhase::kFlv;
    plays[i]->cdn_bytes = 1000 + i;
    plays[i]->player_bytes = 2000 + i;
    PlaySnapshot last;
    ASSERT_TRUE(registry.remove(*plays[i], &last));
    EXPECT_EQ(last.id, ids[i]);
    EXPECT_EQ(last.cdn_bytes, 1000 + i);
    EXPECT_EQ(last.phase, PlayPhase::kFlv);
    // Gone from the live list at once, and once only.
    EXPECT_FALSE(registry.remove(*plays[i]));
    EXPECT_EQ(registry.copy(&live, &ended), n - i - 1);
    ASSERT_EQ(ended.size(), std::min(i + 1, PlayStatsRegistry::kMaxEnded));
    EXPECT_EQ(ended.back().id, ids[i]);
  }

  // The last kMaxEnded, oldest first, each with its own final figures.
  registry.copy(&live, &ended);
  ASSERT_EQ(ended.size(), PlayStatsRegistry::kMaxEnded);
  for (size_t k = 0; k < ended.size(); ++k) {
    const size_t i = n - PlayStatsRegistry::kMaxEnded + k;
    EXPECT_EQ(ended[k].id, ids[i]);
    EXPECT_EQ(ended[k].url, "http://127.0.0.1:2017/p" + std::to_string(i) + ".flv");
    EXPECT_EQ(ended[k].cdn_bytes, 1000 + i);
    EXPECT_EQ(ended[k].player_bytes, 2000 + i);
    EXPECT_EQ(ended[k].phase, PlayPhase::kFlv);
  }
  // A copy without `ended` leaves the ended plays alone.
  EXPECT_EQ(registry.copy(&live), 0u);
  registry.copy(&live, &ended);
  EXPECT_EQ(ended.size(), PlayStatsRegistry::kMaxEnded);
}

TEST_F(PlayStatsTest, APlayNeverListedLeavesNothingAmongTheEnded) {
  PlayStatsRegistry registry;
  FakePlay listed, stranger;
  registry.add(listed);
  EXPECT_FALSE(registry.remove(stranger));
  EXPECT_EQ(registry.local_url(stranger), "");
  std::vector<PlaySnapshot> live, ended;
  EXPECT_EQ(registry.copy(&live, &ended), 1u);
  EXPECT_TRUE(ended.empty());
  EXPECT_TRUE(registry.remove(listed));
}

}  // namespace
}  // namespace lumora
