/*
 * Runs ffmpeg as the player, reads its FLV copy from a pipe and works out a rate from byte totals.
 * After start, drain has to be called regularly: it counts the bytes and forwards them to ffplay,
 * and a pipe that nobody empties fills up and blocks ffmpeg's writes. RateMeter stands apart and
 * knows only the times and totals it is fed.
 */
#include "demo_player.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace demo {

int Player::start(const std::string& ffmpeg_path, const std::string& local_url, const std::string& out_dir,
                  bool show) {
  std::vector<std::string> args = {ffmpeg_path, "-hide_banner", "-nostdin", "-loglevel", "error",
                                   "-stats_period", "0.5", "-progress", "pipe:1",
                                   "-i", local_url, "-map", "0", "-f", "null", "-",
                                   "-map", "0", "-c", "copy", "-f", "flv", "pipe:3"};
  if (show && getenv("DISPLAY") && *getenv("DISPLAY")) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      if (ffplay_.start({"ffplay", "-hide_banner", "-loglevel", "error", "-window_title", "lumora demo",
                         "pipe:0"},
                        out_dir + "/ffplay.log", -1, -1, fds[0]) == 0) {
        ffplay_fd_ = fds[1];
        picture_ = "ffplay window";
      } else {
        close(fds[1]);
      }
      close(fds[0]);
    }
  } else if (show) {
    std::string png = out_dir + "/snapshot.png";
    for (const char* a : {"-map", "0:v:0", "-vf", "fps=1/5", "-update", "1", "-y"}) args.push_back(a);
    args.push_back(png);
    picture_ = png + " (every 5 s)";
  }
  int copy[2];
  if (pipe2(copy, O_CLOEXEC) != 0) return -1;
  fcntl(copy[0], F_SETPIPE_SZ, 1 << 20);
  // Only the read end is non-blocking: drain's loop ends when the pipe is empty, while ffmpeg's
  // writes still wait when it is full.
  fcntl(copy[0], F_SETFL, O_NONBLOCK);
  copy_fd_ = copy[0];
  int rc = ffmpeg_.start(args, out_dir + "/player.log", -1, copy[1]);
  close(copy[1]);
  return rc;
}

void Player::drain() {
  char buf[65536];
  ssize_t n;
  while (copy_fd_ >= 0 && (n = read(copy_fd_, buf, sizeof buf)) > 0) {
    copied_ += static_cast<uint64_t>(n);
    if (ffplay_fd_ >= 0 && write_all(ffplay_fd_, buf, static_cast<size_t>(n)) != 0) {
      close(ffplay_fd_);  // the window was closed: the play goes on without it
      ffplay_fd_ = -1;
    }
  }
}

int Player::write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

void Player::stop() {
  // ffmpeg ends first, so that the last drain collects what it left in the pipe.
  ffmpeg_.stop();
  drain();
  if (copy_fd_ >= 0) close(copy_fd_);
  if (ffplay_fd_ >= 0) close(ffplay_fd_);
  copy_fd_ = ffplay_fd_ = -1;
  ffplay_.stop();
}

// The oldest sample goes once the next one is at least three seconds old. With samples at 0, 1, 2,
// 3 and 4 s, the one at 0 is dropped and the window runs from 1 to 4.
void RateMeter::sample(double t, uint64_t bytes) {
  samples_.emplace_back(t, bytes);
  while (samples_.size() > 2 && t - samples_[1].first >= 3) samples_.pop_front();
}

double RateMeter::kbit_s() const {
  if (samples_.size() < 2) return -1;
  double dt = samples_.back().first - samples_.front().first;
  // 375000 bytes over 3 s give 1000 kbit/s.
  return dt < 0.5 ? -1
                  : static_cast<double>(samples_.back().second - samples_.front().second) * 8 / dt / 1000;
}

}  // namespace demo
