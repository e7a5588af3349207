// The player: ffmpeg decoding the loopback URL to a null output, its
// progress on stdout. A second output copies the stream as FLV into a pipe
// that the demo reads: its bytes give the bitrate, and with --show and a
// display they feed an ffplay window. Without a display --show adds a PNG
// output.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "demo_child.h"

namespace demo {

class Player {
 public:
  // 0, or -1 with errno set when ffmpeg cannot be run.
  int start(const std::string& ffmpeg_path, const std::string& local_url, const std::string& out_dir, bool show);
  // Takes what the copy output has written; passes it on to ffplay.
  void drain();
  void stop();

  Child& ffmpeg() { return ffmpeg_; }
  uint64_t copied() const { return copied_; }           // bytes of the FLV copy so far
  const std::string& picture() const { return picture_; }  // what --show gave: "", a window or a file

 private:
  static int write_all(int fd, const char* p, size_t n);

  Child ffmpeg_;
  Child ffplay_;
  int copy_fd_ = -1;    // the FLV copy, read by the demo
  int ffplay_fd_ = -1;  // ffplay's standard input, -1 when there is none
  uint64_t copied_ = 0;
  std::string picture_;
};

// The stream's rate over the last three seconds, from the copy's bytes.
class RateMeter {
 public:
  void sample(double t, uint64_t bytes);
  // -1 while unknown.
  double kbit_s() const;

 private:
  std::deque<std::pair<double, uint64_t>> samples_;
};

}  // namespace demo
