// OriginMeter: the stream's rate as the tags come out, measured over
// windows of one second of the FLV timeline: bytes per second in chunks
// (origin_cps) and video frames per second (origin_fps), which the P2P
// phases compare their peers with. Each closed window logs its
// "origin stream speed" line.
#pragma once

#include <cstdint>

namespace lumora {

class OriginMeter {
 public:
  // The window closes after this much of the timeline.
  static constexpr uint32_t kWindowMs = 1000;

  // One tag emitted: its size and output timestamp; `video` for video tags.
  // The chunk area (ppc x psize) turns bytes into chunks.
  void on_tag(bool video, uint32_t size, uint32_t ts, int ppc, int psize);
  // A new source: the next tag opens the window again.
  void restart_window() {
    window_bytes_ = 0;
    window_start_ = 0;
  }

  double origin_cps() const { return origin_cps_; }
  double origin_fps() const { return origin_fps_; }
  // Video tags since the P2P session last sampled the frame rate.
  double sample_video_tags() const { return sample_video_tags_; }
  void clear_sample() { sample_video_tags_ = 0; }

 private:
  uint32_t window_bytes_ = 0;
  uint32_t window_start_ = 0;  // FLV timeline ms; 0 = not started
  double window_video_tags_ = 0;
  double origin_cps_ = 0;
  double origin_fps_ = 0;
  double sample_video_tags_ = 0;
};

}  // namespace lumora
