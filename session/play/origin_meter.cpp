/*
 * Sums tag bytes and video tags until kWindowMs of timestamps has passed, then divides by the real
 * span, so a window that closes late does not inflate the rates.
 */
#include "session/play/origin_meter.h"

#include "sdk/log.h"

namespace lumora {

void OriginMeter::on_tag(bool video, uint32_t size, uint32_t ts, int ppc, int psize) {
  if (video) {
    window_video_tags_ += 1;
    sample_video_tags_ += 1;
  }
  if (window_start_ == 0) window_start_ = ts;
  window_bytes_ += size;
  // An earlier timestamp would wrap in the unsigned subtraction, so it is tested first.
  if (ts <= window_start_ || ts - window_start_ < kWindowMs) return;
  double span = ts - window_start_;
  double rate = window_bytes_ * 1000.0 / span;
  double area = static_cast<double>(ppc) * psize;
  origin_fps_ = window_video_tags_ * 1000.0 / span;
  log_debug("origin stream speed %.2f KB/s, cps %.2f, fps %.1f.\n", rate / 1024, rate / area, origin_fps_);
  origin_cps_ = rate / area;
  window_bytes_ = 0;
  window_start_ = ts;
  window_video_tags_ = 0;
}

}  // namespace lumora
