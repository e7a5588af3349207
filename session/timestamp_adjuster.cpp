#include "session/timestamp_adjuster.h"

#include "sdk/log.h"

namespace lumora {

namespace {

// Indexed by algorithm.
constexpr const char* kAlgorithmNames[] = {"ffmpeg algorithm", "ffmpeg mod algorithm"};

uint32_t distance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// The output for t on the other track's mapping: its last output moved by
// t's distance from its last input. Clamped at 0, where t lies a little
// before the start of the other track's timeline, rather than wrapping.
uint32_t map_like(uint32_t other_last_out, uint32_t other_last_in, uint32_t t) {
  int64_t out = int64_t{other_last_out} + int64_t{t} - int64_t{other_last_in};
  return out < 0 ? 0 : static_cast<uint32_t>(out);
}

}  // namespace

std::unique_ptr<TimestampAdjuster> TimestampAdjuster::create(int index) {
  if (index != kFfmpeg && index != kFfmpegMod) {
    log_error("unknow timestamp adjust algorithm");
    return nullptr;
  }
  return std::unique_ptr<TimestampAdjuster>(new TimestampAdjuster(index));
}

TimestampAdjuster::TimestampAdjuster(int index)
    : index_(index), adjust_(index == kFfmpeg ? adjust_ffmpeg : adjust_ffmpeg_mod) {}

const char* TimestampAdjuster::name() const { return kAlgorithmNames[index_]; }

uint32_t TimestampAdjuster::adjust(uint8_t tag_type, uint32_t timestamp) {
  const int track = tag_type & 1;
  return adjust_(tracks_[track], tracks_[1 - track], timestamp);
}

// Backwards, or forwards by kJumpMs or more. The forward step is taken as a
// difference so that it holds near the top of the 32-bit range too.
bool TimestampAdjuster::is_jump(const Track& s, uint32_t t) {
  return t < s.last_in || t - s.last_in >= kJumpMs;
}

uint32_t TimestampAdjuster::adjust_ffmpeg(Track& s, const Track&, uint32_t t) {
  if (is_jump(s, t)) {
    // Restart the mapping at t, which gets the previous tag's output.
    s.base = s.base + s.last_in - s.first;
    s.first = t;
  }
  s.last_in = t;
  s.last_out = s.base + t - s.first;
  s.started = true;
  return s.last_out;
}

uint32_t TimestampAdjuster::adjust_ffmpeg_mod(Track& s, const Track& other, uint32_t t) {
  if (is_jump(s, t)) {
    // Within kJumpMs of the other track this is no discontinuity: take the
    // other track's mapping. Otherwise restart at the previous output.
    bool near_other = other.started && distance(t, other.last_in) <= kJumpMs;
    s.base = near_other ? map_like(other.last_out, other.last_in, t) : s.last_out;
    s.first = t;
  }
  s.last_in = t;
  s.last_out = s.base + t - s.first;
  s.started = true;
  return s.last_out;
}

}  // namespace lumora
