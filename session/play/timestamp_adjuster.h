// TimestampAdjuster: rewrites FLV tag timestamps so that the timeline the
// player sees never runs backwards or leaps ahead, although the stream's
// sources change and the origin may restart its own timeline. Two tracks
// are kept apart: track 0 for even tag types (audio 8, script 18), track 1
// for odd ones (video 9).
//
// "ffmpeg algorithm" (index 0) treats each track on its own: a timestamp
// below the track's previous one, or 10000 ms or more above it, is a jump;
// the track then continues 1 ms after the output its previous tag was given,
// so that no frame leaves with the time of the one before it. After a
// switch of source (begin_source) the first tag of a track that repeats the
// previous timestamp is a jump too: the new source sent that frame again.
//
// "ffmpeg mod algorithm" (index 1) does not take a jump for a discontinuity
// when the new timestamp lies within 10000 ms of the other track's last
// input: the track then follows the other track's mapping, so a gap in one
// track, or a restart that the other track has already been re-based for,
// keeps audio and video in step.
#pragma once

#include <cstdint>
#include <memory>

namespace lumora {

class TimestampAdjuster {
 public:
  static constexpr int kFfmpeg = 0;
  static constexpr int kFfmpegMod = 1;
  // A forward step of this much or more on one track is a jump.
  static constexpr uint32_t kJumpMs = 10000;

  // Null (after ERROR "unknow timestamp adjust algorithm") for an index
  // other than kFfmpeg or kFfmpegMod.
  static std::unique_ptr<TimestampAdjuster> create(int index);

  // The output timestamp for a tag of this type stamped `timestamp`.
  uint32_t adjust(uint8_t tag_type, uint32_t timestamp);
  // The tags that follow come from another source: on each track already
  // started, the first of them lands after the previous output.
  void begin_source();

  // Output timestamp of the last tag on each track, 0 before any.
  uint32_t last_audio_out() const { return tracks_[0].last_out; }
  uint32_t last_video_out() const { return tracks_[1].last_out; }

  int index() const { return index_; }
  const char* name() const;

 private:
  // Output = base + input - first while the track runs without a jump.
  struct Track {
    uint32_t base = 0;
    uint32_t first = 0;
    uint32_t last_in = 0;
    uint32_t last_out = 0;
    bool started = false;     // a tag has been seen on this track
    bool new_source = false;  // no tag yet since begin_source()
  };
  using AdjustFn = uint32_t (*)(Track& s, const Track& other, uint32_t t);

  explicit TimestampAdjuster(int index);
  static bool is_jump(const Track& s, uint32_t t);
  static uint32_t past_last(const Track& s);
  static uint32_t emit(Track& s, uint32_t t);
  static uint32_t adjust_ffmpeg(Track& s, const Track& other, uint32_t t);
  static uint32_t adjust_ffmpeg_mod(Track& s, const Track& other, uint32_t t);

  int index_;
  AdjustFn adjust_;
  Track tracks_[2];
};

}  // namespace lumora
