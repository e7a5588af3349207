// What the player feels of the delivery: the waits between two writes to
// it. The longest one and how many passed a threshold (500 ms) are the
// play's stall figure. A wait counts from one write to the next; the time
// before the first write is the start-up, not a stall.
#pragma once

#include <cstdint>

namespace lumora {

class StallMeter {
 public:
  static constexpr int64_t kStallMs = 500;

  // A write at `now_ms` (a monotonic millisecond clock).
  void note_write(int64_t now_ms) {
    if (writes_ > 0) {
      int64_t gap = now_ms - last_ms_;
      if (gap > longest_ms_) longest_ms_ = gap;
      if (gap > kStallMs) ++stalls_;
    }
    last_ms_ = now_ms;
    ++writes_;
  }

  int64_t longest_gap_ms() const { return longest_ms_; }
  uint32_t stalls() const { return stalls_; }
  uint64_t writes() const { return writes_; }
  // The time of the last write; meaningful once writes() > 0.
  int64_t last_write_ms() const { return last_ms_; }

 private:
  int64_t last_ms_ = 0;
  int64_t longest_ms_ = 0;
  uint32_t stalls_ = 0;
  uint64_t writes_ = 0;
};

}  // namespace lumora
