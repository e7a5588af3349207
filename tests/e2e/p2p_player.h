// A player of the SDK's loopback URL for plays that switch sources: one
// connection, whose FLV body goes on to ffmpeg decoding audio and video to
// a null output, and whose tags are kept (type, timestamp, arrival) so that
// a test can look at every frame the player got: timestamps per track, and
// frames lost or repeated where the play changed its source.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"

namespace lumora::e2e {

constexpr int kFrameMs = 40;  // the lab's source: 25 video frames a second

struct TagSeen {
  int type = 0;        // 8 audio, 9 video, 18 script
  uint32_t ts = 0;     // as the player got it
  bool frame = false;  // audio or video data, not a sequence header
  int at_ms = 0;       // complete at the player, ms after the connect
  uint64_t hash = 0;   // 64-bit FNV-1a of the tag's body (the lab peer's --log-tags hash)
};

inline uint64_t tag_body_hash(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

class PipedPlayer {
 public:
  PipedPlayer() = default;
  PipedPlayer(const PipedPlayer&) = delete;
  PipedPlayer& operator=(const PipedPlayer&) = delete;
  ~PipedPlayer() { finish(10000); }

  // Connects and starts ffmpeg; false when either fails.
  bool start(const std::string& url) {
    bool connected = false;
    sock_ = open_get(url, &connected);
    if (sock_ < 0) return false;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      // Audio and video only: at a switch the SDK sends the metadata again,
      // which ffmpeg's FLV reader may take for a data stream while probing.
      execlp("ffmpeg", "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-progress", "pipe:1", "-f", "flv",
             "-i", "pipe:0", "-map", "0:v", "-map", "0:a", "-f", "null", "-", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    to_decoder_ = in[1];
    from_decoder_[0] = out[0];
    from_decoder_[1] = err[0];
    for (int fd : {sock_, to_decoder_, from_decoder_[0], from_decoder_[1]}) fcntl(fd, F_SETFL, O_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);
    t0_ = Steady::now();
    thread_ = std::thread([this] { run(); });
    return pid_ > 0;
  }

  // Ends the play: the connection closes, ffmpeg decodes what it got and
  // ends. False when it did not end within the limit (it is then killed).
  bool finish(int limit_ms) {
    if (!thread_.joinable()) return decoder_ended_;
    limit_ms_ = limit_ms;
    stop_ = true;
    thread_.join();
    return decoder_ended_;
  }

  std::vector<TagSeen> tags() {
    std::lock_guard<std::mutex> hold(lock_);
    return tags_;
  }
  // The last video frame's timestamp, -1 before the first.
  long long last_video_ts() {
    std::lock_guard<std::mutex> hold(lock_);
    return last_video_ts_;
  }
  // Milliseconds of video the player got after a moment when the last
  // video timestamp was `from`.
  long long video_ms_since(long long from) { return last_video_ts() - from; }
  bool ended() const { return ended_; }  // the SDK closed the response
  size_t bytes() const { return bytes_; }

  // After finish().
  int decoder_status() const { return status_; }
  const std::string& decoder_errors() const { return err_text_; }
  long decoded_frames() const { return frames_decoded(out_text_); }

 private:
  void run() {
    std::string in, pending;  // response bytes not yet parsed; whole tags for ffmpeg
    bool head_done = false;
    char buf[65536];
    while (!stop_) {
      pollfd p[4] = {{sock_, POLLIN, 0},
                     {pending.empty() ? -1 : to_decoder_, POLLOUT, 0},
                     {from_decoder_[0], POLLIN, 0},
                     {from_decoder_[1], POLLIN, 0}};
      poll(p, 4, 20);
      if (sock_ >= 0) {
        ssize_t n = recv(sock_, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          ended_ = true;
          close(sock_);
          sock_ = -1;
        } else if (n > 0) {
          bytes_ += static_cast<size_t>(n);
          in.append(buf, static_cast<size_t>(n));
          if (!head_done) {
            size_t at = in.find("\r\n\r\n");
            if (at != std::string::npos && in.size() >= at + 4 + 13) {
              head_done = true;
              pending = in.substr(at + 4, 13);  // the FLV file header
              in.erase(0, at + 4 + 13);
            }
          }
          if (head_done) parse(in, pending);
        }
      }
      feed(pending);
      drain();
    }
    if (sock_ >= 0) close(sock_);
    sock_ = -1;
    // ffmpeg gets the rest of what came, then the end of its input.
    auto t0 = Steady::now();
    while (!pending.empty() && ms_since(t0) < limit_ms_ && feed(pending) >= 0) {
      pollfd p{to_decoder_, POLLOUT, 0};
      poll(&p, 1, 20);
      drain();
    }
    close(to_decoder_);
    to_decoder_ = -1;
    for (;;) {
      drain();
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        decoder_ended_ = true;
        break;
      }
      if (ms_since(t0) > limit_ms_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        status_ = 128 + SIGKILL;
        break;
      }
      pollfd p[2] = {{from_decoder_[0], POLLIN, 0}, {from_decoder_[1], POLLIN, 0}};
      poll(p, 2, 20);
    }
    drain();
    for (int& fd : from_decoder_) close(fd);
    pid_ = -1;
  }

  // Writes what ffmpeg takes now; -1 when it cannot take more at all.
  int feed(std::string& pending) {
    if (pending.empty() || to_decoder_ < 0) return 0;
    ssize_t n = write(to_decoder_, pending.data(), pending.size());
    if (n > 0) pending.erase(0, static_cast<size_t>(n));
    return n < 0 && errno != EAGAIN ? -1 : 0;
  }
  void drain() {
    char buf[4096];
    ssize_t n;
    while ((n = read(from_decoder_[0], buf, sizeof buf)) > 0) out_text_.append(buf, static_cast<size_t>(n));
    while ((n = read(from_decoder_[1], buf, sizeof buf)) > 0) err_text_.append(buf, static_cast<size_t>(n));
  }
  // Takes the complete tags from the front of the body on to `out`, which
  // ffmpeg gets: it decodes whole tags only, as the test counts them.
  void parse(std::string& body, std::string& out) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(body[i]); };
    size_t at = 0;
    std::vector<TagSeen> got;
    while (at + 11 <= body.size()) {
      uint32_t size = byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
      if (at + 11 + size + 4 > body.size()) break;
      TagSeen t;
      t.type = byte(at) & 0x1f;
      t.ts = static_cast<uint32_t>(byte(at + 7)) << 24 | byte(at + 4) << 16 | byte(at + 5) << 8 | byte(at + 6);
      t.frame = (t.type == 8 || t.type == 9) && size > 1 && byte(at + 12) != 0;
      t.at_ms = ms_since(t0_);
      t.hash = tag_body_hash(reinterpret_cast<const uint8_t*>(body.data()) + at + 11, size);
      got.push_back(t);
      at += 11 + size + 4;
    }
    out.append(body, 0, at);
    body.erase(0, at);
    std::lock_guard<std::mutex> hold(lock_);
    for (const TagSeen& t : got) {
      tags_.push_back(t);
      if (t.frame && t.type == 9) last_video_ts_ = t.ts;
    }
  }

  int sock_ = -1, to_decoder_ = -1, from_decoder_[2] = {-1, -1};
  pid_t pid_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false}, ended_{false};
  std::atomic<size_t> bytes_{0};
  int limit_ms_ = 10000;
  Steady::time_point t0_;
  std::mutex lock_;
  std::vector<TagSeen> tags_;
  long long last_video_ts_ = -1;
  bool decoder_ended_ = false;
  int status_ = -1;
  std::string out_text_, err_text_;
};

// The first frame whose timestamp goes back on its track (or, `strict`,
// does not rise), or "" when none does.
inline std::string timestamps_back(const std::vector<TagSeen>& tags, bool strict) {
  long long last[2] = {-1, -1};
  size_t n[2] = {0, 0};
  for (const TagSeen& t : tags) {
    if (!t.frame) continue;
    int track = t.type == 9 ? 0 : 1;
    long long ts = t.ts;
    if (ts < last[track] || (strict && ts == last[track]))
      return std::string(track == 0 ? "video" : "audio") + " frame " + std::to_string(n[track]) + ": timestamp " +
             std::to_string(ts) + " after " + std::to_string(last[track]);
    last[track] = ts;
    ++n[track];
  }
  return "";
}

// Video frames that follow the previous one by more or less than one frame
// time: frames lost (a longer step) or repeated (a shorter one).
struct VideoSteps {
  size_t frames = 0;
  long long first_ts = -1, last_ts = -1;
  size_t lost = 0;      // frame times missing
  size_t repeated = 0;  // steps shorter than a frame time
  std::string first_fault;
};
inline VideoSteps video_continuity(const std::vector<TagSeen>& tags) {
  VideoSteps s;
  for (const TagSeen& t : tags) {
    if (!t.frame || t.type != 9) continue;
    long long ts = t.ts;
    if (s.frames > 0) {
      long long step = ts - s.last_ts;
      if (step != kFrameMs && s.first_fault.empty())
        s.first_fault = "video frame " + std::to_string(s.frames) + ": timestamp " + std::to_string(ts) + " after " +
                        std::to_string(s.last_ts);
      if (step > kFrameMs) s.lost += static_cast<size_t>(step / kFrameMs - 1);
      if (step < kFrameMs) ++s.repeated;
    } else {
      s.first_ts = ts;
    }
    s.last_ts = ts;
    ++s.frames;
  }
  return s;
}

// The longest wait of the player between two video frames, in ms, from
// the frame at `from_ms` of the play on.
inline int longest_frame_gap(const std::vector<TagSeen>& tags, int from_ms = 0) {
  int last = -1, gap = 0;
  for (const TagSeen& t : tags) {
    if (!t.frame || t.type != 9 || t.at_ms < from_ms) continue;
    if (last >= 0) gap = std::max(gap, t.at_ms - last);
    last = t.at_ms;
  }
  return gap;
}

}  // namespace lumora::e2e
