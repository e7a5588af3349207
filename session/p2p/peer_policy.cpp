/*
 * Plain functions that turn the caller's measurements into transfer decisions and keep nothing
 * between calls. The speed and frame-rate judgements read histories from index 0 as the newest
 * sample, an order history_push maintains and the others rely on. Pieces of a chunk are first
 * shared out by distribute_pieces. When some do not come, chunk_needs_request decides whether to
 * ask again, missing_piece_count how many to ask for, and choose_missing_target whom.
 */
#include "session/p2p/peer_policy.h"

#include <algorithm>
#include <cmath>

namespace lumora {

namespace {

// Callers must make sure that 1 <= count <= values.size(), since neither the index nor the
// division is checked here.
double newest_mean(const std::vector<double>& values, int count) {
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += values[static_cast<size_t>(i)];
  return sum / count;
}

}  // namespace

// The history grows by one before it is cut, so the value dropped is the oldest one; a max of 0
// leaves it empty.
void history_push(std::vector<double>& history, double value, size_t max) {
  history.insert(history.begin(), value);
  if (history.size() > max) history.resize(max);
}

// Dividing by the weights actually used keeps a short history from being pulled down: samples 10
// and 20 give 30 / 2 = 15. Samples past the eighth are ignored.
double weighted_cps(const std::vector<double>& history) {
  static constexpr double kWeights[] = {1, 1, 1, 1, 0.8, 0.6, 0.4, 0.2};
  double sum = 0, weights = 0;
  size_t n = std::min(history.size(), std::size(kWeights));
  for (size_t i = 0; i < n; ++i) {
    sum += history[i] * kWeights[i];
    weights += kWeights[i];
  }
  return weights > 0 ? sum / weights : 0;
}

// Too short a history fails here but passes in frame_rate_test. A mean that is not a number also
// fails, because the comparison is then false.
bool ratio_test(const std::vector<double>& ratios, int last_count, double min_mean) {
  if (last_count <= 0) return true;
  if (ratios.size() < static_cast<size_t>(last_count)) return false;
  return newest_mean(ratios, last_count) >= min_mean;
}

bool frame_rate_test(const std::vector<double>& ratios, int last_count, double min_mean) {
  if (last_count <= 0 || ratios.size() < static_cast<size_t>(last_count)) return true;
  // Written as "not below" so that a mean that is not a number passes.
  return !(newest_mean(ratios, last_count) < min_mean);
}

// With one bkj peer followed by two skj peers, total 6 and skj_max 2, the bkj peer gets 1, two
// rounds give each skj peer 2, and the last piece goes back to the bkj peer: 2, 2, 2.
std::vector<uint32_t> distribute_pieces(const std::vector<bool>& is_skj, uint32_t total, uint32_t skj_max) {
  std::vector<uint32_t> need(is_skj.size(), 0);
  uint32_t left = total;
  bool any_bkj = std::find(is_skj.begin(), is_skj.end(), false) != is_skj.end();
  for (size_t i = 0; i < need.size() && left > 0; ++i)
    if (!is_skj[i]) {
      need[i] = 1;
      --left;
    }
  // A round that gives nothing means the skj peers are all full; without `gave` the loop would
  // then spin forever while pieces are left.
  for (bool gave = true; left > 0 && gave;) {
    gave = false;
    for (size_t i = 0; i < need.size() && left > 0; ++i)
      if (is_skj[i] && need[i] < skj_max) {
        ++need[i];
        --left;
        gave = true;
      }
  }
  // The rest from one peer: symbols one peer sends of a chunk are all
  // different, those of two peers may not be.
  if (any_bkj) need[static_cast<size_t>(std::find(is_skj.begin(), is_skj.end(), false) - is_skj.begin())] += left;
  return need;
}

bool chunk_needs_request(const ChunkProgress& chunk, uint64_t now_ms, const MissingTiming& timing) {
  // A time of 0 means "did not happen" and never counts as passed. Testing now_ms >= since_ms
  // first keeps the unsigned subtraction from wrapping when the stamp is later than now.
  auto passed = [now_ms](uint64_t since_ms, int limit_ms) {
    return since_ms != 0 && now_ms >= since_ms && now_ms - since_ms >= static_cast<uint64_t>(std::max(limit_ms, 0));
  };
  if (chunk.decoded) return false;
  // This comes before the tests below, so an unanswered request holds back a second one until
  // reply_ms is over, even if the chunk is already timeout_ms old.
  if (chunk.asked_ms != 0 && !chunk.answered && !passed(chunk.asked_ms, timing.reply_ms)) return false;
  if (chunk.passed_ms != 0 && chunk.owed_by == 0) return true;
  return passed(chunk.passed_ms, timing.straggle_ms) || passed(chunk.last_piece_ms, timing.timeout_ms);
}

uint32_t missing_piece_count(uint32_t k, uint32_t distinct, double waste_share) {
  if (distinct >= k) return 2;
  // Cannot wrap, as distinct < k here. With k 50, distinct 38 and a waste share of 0.25, 12 are
  // lacking and 12 * 0.25 / 0.75 = 4 are added; a quarter of those 16 is lost and 12 remain.
  const uint32_t lacking = k - distinct;
  // Written so that a share that is not a number counts as none.
  const double waste = waste_share > 0 ? std::min(waste_share, 0.5) : 0;
  return lacking + static_cast<uint32_t>(std::lround(lacking * waste / (1 - waste)));
}

int choose_missing_target(const std::vector<MissingTarget>& peers) {
  // The loss is held to 0..1 so the margin keeps the sign of the ratio. A ratio of 2 with loss 0.5
  // gives 1.0 and loses to a ratio of 1.5 with no loss.
  auto margin = [](const MissingTarget& p) { return p.ratio * (1 - (p.loss > 0 ? std::min(p.loss, 1.0) : 0)); };
  // Whether `p` is a better choice than `b`.
  auto better = [&](const MissingTarget& p, const MissingTarget& b) {
    if (p.asked != b.asked) return !p.asked;
    if (p.has_chunk != b.has_chunk) return p.has_chunk;
    if (margin(p) != margin(b)) return margin(p) > margin(b);
    return b.is_skj && !p.is_skj;
  };
  int best = -1;
  for (size_t i = 0; i < peers.size(); ++i) {
    if (!peers[i].ready) continue;
    // `better` is false for equals, so the earlier peer keeps its place on a tie.
    if (best < 0 || better(peers[i], peers[static_cast<size_t>(best)])) best = static_cast<int>(i);
  }
  return best;
}

}  // namespace lumora
