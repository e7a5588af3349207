// The origin meter: one-second windows of the FLV timeline give the
// stream's chunks and video frames per second, each closed window its
// DEBUG line.
#include "session/play/origin_meter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sdk/log.h"
#include "support/log_capture.h"

namespace lumora {
namespace {

constexpr int kPpc = 32;
constexpr int kPsize = 864;

// The DEBUG lines logged while fn runs, without their time and level prefix.
std::string debug_lines_while(const std::function<void()>& fn) {
  const std::string out = test::logged_while(kLogBitDebug, fn);
  std::string lines;
  for (size_t at = out.find("[DEBUG]"); at != std::string::npos; at = out.find("[DEBUG]", at + 1)) {
    size_t end = out.find('\n', at);
    lines += out.substr(at + 7, end == std::string::npos ? std::string::npos : end + 1 - at - 7);
  }
  return lines;
}

TEST(OriginMeter, AWindowClosesAfterOneSecondOfTheTimeline) {
  OriginMeter m;
  std::string log = debug_lines_while([&] {
    // 11 video tags of 1000 bytes and 10 audio tags of 382, 100 ms apart.
    for (uint32_t ts = 100; ts < 1100; ts += 100) {
      m.on_tag(true, 1000, ts, kPpc, kPsize);
      m.on_tag(false, 382, ts + 50, kPpc, kPsize);
    }
    EXPECT_EQ(m.origin_cps(), 0);  // not a second yet
    m.on_tag(true, 1000, 1100, kPpc, kPsize);
  });
  // 14820 bytes and 11 frames in 1000 ms.
  EXPECT_DOUBLE_EQ(m.origin_fps(), 11.0);
  EXPECT_DOUBLE_EQ(m.origin_cps(), 14820.0 / (kPpc * kPsize));
  EXPECT_EQ(log, "origin stream speed 14.47 KB/s, cps 0.54, fps 11.0.\n");
  EXPECT_DOUBLE_EQ(m.sample_video_tags(), 11.0);

  // The next window starts at the closing tag; a timestamp that goes back
  // closes nothing.
  log = debug_lines_while([&] {
    m.on_tag(true, 27648, 1500, kPpc, kPsize);
    m.on_tag(true, 27648, 900, kPpc, kPsize);
    m.on_tag(true, 27648, 2100, kPpc, kPsize);
  });
  EXPECT_EQ(log, "origin stream speed 81.00 KB/s, cps 3.00, fps 3.0.\n");
  EXPECT_DOUBLE_EQ(m.origin_cps(), 3.0);
  EXPECT_DOUBLE_EQ(m.origin_fps(), 3.0);

  // A new source opens the window at its first tag.
  log = debug_lines_while([&] {
    m.restart_window();
    m.on_tag(false, 500, 50000, kPpc, kPsize);
    m.on_tag(false, 500, 50999, kPpc, kPsize);
  });
  EXPECT_EQ(log, "");
  log = debug_lines_while([&] { m.on_tag(false, 27648, 52000, kPpc, kPsize); });
  EXPECT_EQ(log, "origin stream speed 13.99 KB/s, cps 0.52, fps 0.0.\n");
  EXPECT_DOUBLE_EQ(m.origin_fps(), 0.0);
}

}  // namespace
}  // namespace lumora
