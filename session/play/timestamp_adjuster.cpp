#include "session/play/timestamp_adjuster.h"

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

void TimestampAdjuster::begin_source() {
  tracks_[0].new_source = tracks_[0].started;
  tracks_[1].new_source = tracks_[1].started;
}

// Backwards, or forwards by kJumpMs or more; for the first tag of a track
// after a switch of source, also the same timestamp as the previous tag (a
// frame the new source repeats). The forward step is taken as a difference
// so that it holds near the top of the 32-bit range too.
bool TimestampAdjuster::is_jump(const Track& s, uint32_t t) {
  return t < s.last_in || t - s.last_in >= kJumpMs || (s.new_source && t == s.last_in);
}

// The start of a new mapping after a jump: 1 ms past the previous output,
// so that no two tags of the track leave with the same time (0 for the
// track's first tag).
uint32_t TimestampAdjuster::past_last(const Track& s) { return s.started ? s.last_out + 1 : 0; }

uint32_t TimestampAdjuster::emit(Track& s, uint32_t t) {
  s.last_in = t;
  s.last_out = s.base + t - s.first;
  s.started = true;
  s.new_source = false;
  return s.last_out;
}

uint32_t TimestampAdjuster::adjust_ffmpeg(Track& s, const Track&, uint32_t t) {
  if (is_jump(s, t)) {
    // Restart the mapping at t, just past the previous tag's output.
    s.base = past_last(s);
    s.first = t;
  }
  return emit(s, t);
}

uint32_t TimestampAdjuster::adjust_ffmpeg_mod(Track& s, const Track& other, uint32_t t) {
  if (is_jump(s, t)) {
    // Within kJumpMs of the other track this is no discontinuity: take the
    // other track's mapping, unless it lands on or behind this track's
    // previous output. Otherwise restart just past the previous output.
    bool near_other = other.started && distance(t, other.last_in) <= kJumpMs;
    uint32_t past = past_last(s);
    uint32_t like = near_other ? map_like(other.last_out, other.last_in, t) : 0;
    s.base = near_other && like > past ? like : past;
    s.first = t;
  }
  return emit(s, t);
}

}  // namespace lumora
