// The redundancy of the interest: the pieces of every chunk asked beyond K.
// It follows what the chunks lost — the pieces asked minus the distinct
// symbols that came of them, whether the peers left them out or sent
// symbols another peer had sent — so that nearly every chunk decodes from
// the interest alone: up at once to the 90th percentile of the recent
// chunks' losses, down one step at a time and only after the losses have
// wanted less for several intervals, and never more than once an interval,
// so the peers are not sent a new interest at every check. No I/O, no
// clock of its own.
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

  // A chunk's pieces are over: `asked` pieces were asked by the interest
  // and `distinct` different symbols came of them.
  void note_chunk(uint32_t asked, uint32_t distinct);

  // The redundancy at `now_ms` from `current`, within [min, max], changing
  // at most once per `interval_ms`.
  unsigned next(unsigned current, uint64_t now_ms, uint64_t interval_ms, unsigned min, unsigned max);

  // The losses' 90th percentile; 0 without samples.
  unsigned wanted() const;
  size_t samples() const { return losses_.size(); }

 private:
  std::deque<uint32_t> losses_;
  uint64_t changed_ms_ = 0;      // the last change
  uint64_t lower_since_ms_ = 0;  // since when the losses want less; 0: they do not
};

}  // namespace lumora
