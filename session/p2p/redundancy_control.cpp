/*
 * Keeps the losses of the latest chunks in a sliding window and derives the next redundancy from a
 * high percentile of them. Raising jumps straight to the wanted value, while lowering needs an
 * unbroken run of lower wants, timed across calls of next.
 */
#include "session/p2p/redundancy_control.h"

#include <algorithm>
#include <vector>

namespace lumora {

void RedundancyControl::note_chunk(uint32_t asked, uint32_t received) {
  losses_.push_back(asked > received ? asked - received : 0);
  if (losses_.size() > kWindow) losses_.pop_front();
}

unsigned RedundancyControl::wanted() const {
  if (losses_.empty()) return 0;
  std::vector<uint32_t> sorted(losses_.begin(), losses_.end());
  std::sort(sorted.begin(), sorted.end());
  // With 32 samples this is index 28, so the three largest losses are ignored; with 8 it is index
  // 7, the largest.
  size_t at = (sorted.size() * kPercentile + 99) / 100 - 1;  // ceil(p n / 100) - 1
  return sorted[at];
}

unsigned RedundancyControl::next(unsigned current, uint64_t now_ms, uint64_t interval_ms, unsigned min,
                                 unsigned max) {
  max = std::max(min, max);
  unsigned r = std::clamp(current, min, max);
  if (losses_.size() < kMinSamples) return r;
  const unsigned want = std::clamp(wanted(), min, max);
  if (want >= r) lower_since_ms_ = 0;
  if (want < r && lower_since_ms_ == 0) lower_since_ms_ = now_ms;
  const bool settled = changed_ms_ == 0 || now_ms - changed_ms_ >= interval_ms;
  if (!settled) return r;
  unsigned next = r;
  if (want > r)
    next = want;
  else if (want < r && now_ms - lower_since_ms_ >= kLowerAfter * interval_ms)
    next = r - 1;
  if (next != r) {
    changed_ms_ = now_ms;
    // The wait starts over, so a further step down needs another kLowerAfter intervals.
    lower_since_ms_ = 0;
  }
  return next;
}

}  // namespace lumora
