// The redundancy of the interest: the pieces of every chunk asked beyond K.
// It follows what the peers lose of what they are asked — the pieces of a
// chunk asked by the interest that did not arrive — so that a chunk is not
// left short by a lossy peer: up at once to what covers nine in ten of the
// recent chunks' losses (a chunk left short waits for a missing-data round,
// and its pieces still on the way arrive after it), down one step at a time and only after the losses have
// wanted less for several intervals, and never more than once an interval,
// so the peers are not sent a new interest at every check. Symbols that
// arrive but duplicate another peer's are not a loss: more pieces would
// only duplicate more; the missing-data requests, counted in distinct
// symbols, make up for them. No I/O, no clock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace lumora {

class RedundancyControl {
 public:
  static constexpr size_t kWindow = 32;      // chunks whose losses count
  static constexpr size_t kMinSamples = 8;   // no change on fewer
  static constexpr int kLowerAfter = 5;      // intervals of lower wants before a step down
  static constexpr size_t kPercentile = 90;  // of the losses, what the redundancy covers

  // A chunk's pieces are over: `asked` pieces were asked by the interest
  // and `received` of them came.
  void note_chunk(uint32_t asked, uint32_t received);

  // The redundancy at `now_ms` from `current`, within [min, max], changing
  // at most once per `interval_ms`.
  unsigned next(unsigned current, uint64_t now_ms, uint64_t interval_ms, unsigned min, unsigned max);

  // The losses' kPercentile-th percentile; 0 without samples.
  unsigned wanted() const;
  size_t samples() const { return losses_.size(); }

 private:
  std::deque<uint32_t> losses_;
  uint64_t changed_ms_ = 0;      // the last change
  uint64_t lower_since_ms_ = 0;  // since when the losses want less; 0: they do not
};

}  // namespace lumora
