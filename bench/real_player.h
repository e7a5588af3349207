// A real player of the SDK's loopback URL for bench_p2p --real-player: mpv
// or gst-launch-1.0 as a child process, every line of its output stamped
// with the moment it arrived, so that what the player reports (mpv's
// "Enter buffering") or does (GStreamer's buffers reaching its sink) can be
// placed in the phases of the play.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"
#include "e2e/piped_child.h"

namespace lumora::bench_play {

using e2e::ms_since;
using e2e::Steady;

struct StampedLine {
  int at_ms = 0;  // after the player's start
  std::string text;
};

class RealPlayer {
 public:
  RealPlayer() = default;
  RealPlayer(const RealPlayer&) = delete;
  RealPlayer& operator=(const RealPlayer&) = delete;
  ~RealPlayer() { stop(); }

  // The command line of player `kind` ("mpv" or "gst") on `url`; empty
  // for another name. mpv logs its cache stalls at -v (--quiet leaves out
  // its status line, not the messages); fakesink with silent=false under
  // -v prints a line per buffer, played on the clock (sync=true).
  static std::vector<std::string> command(const std::string& kind, const std::string& url) {
    if (kind == "mpv")
      return {"mpv", "--no-config", "--quiet", "--ytdl=no", "--vo=null", "--ao=null", "--msg-level=all=v", url};
    if (kind == "gst")
      return {"gst-launch-1.0", "-v",         "souphttpsrc", "location=" + url, "!", "flvdemux", "!", "h264parse", "!",
              "avdec_h264",     "!",          "fakesink",    "sync=true",       "silent=false"};
    return {};
  }

  bool start(const std::string& kind, const std::string& url) {
    std::vector<std::string> args = command(kind, url);
    if (args.empty() || !proc_.start(args)) return false;
    t0_ = Steady::now();
    thread_ = std::thread([this] { run(); });
    return true;
  }

  // Ends the player by its pid and keeps its lines.
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    proc_.stop();
    std::lock_guard<std::mutex> hold(lock_);
    stamp(proc_.out(), &out_used_);
    stamp(proc_.err(), &err_used_);
  }

  std::vector<StampedLine> lines() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }
  int status() const { return proc_.status(); }

 private:
  void run() {
    while (!stop_) {
      bool running = proc_.check();
      {
        std::lock_guard<std::mutex> hold(lock_);
        stamp(proc_.out(), &out_used_);
        stamp(proc_.err(), &err_used_);
      }
      if (!running) return;
      usleep(5000);
    }
  }
  // The complete lines of `text` after `*used`, stamped now.
  void stamp(const std::string& text, size_t* used) {
    const int now = ms_since(t0_);
    for (size_t eol = text.find('\n', *used); eol != std::string::npos; eol = text.find('\n', *used)) {
      lines_.push_back({now, text.substr(*used, eol - *used)});
      *used = eol + 1;
    }
  }

  e2e::PipedChild proc_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  Steady::time_point t0_;
  std::mutex lock_;
  std::vector<StampedLine> lines_;
  size_t out_used_ = 0, err_used_ = 0;
};

// Stalls a player's lines show in [from_ms, to_ms).
struct PlayerStalls {
  int events = 0;         // mpv: "Enter buffering" lines; gst: buffer lines
  int gaps_over = 0;      // gst: waits between two buffers over the bound
  int longest_gap_ms = 0;  // gst
};

// mpv: its "Enter buffering" lines in the window.
inline PlayerStalls mpv_stalls(const std::vector<StampedLine>& lines, int from_ms, int to_ms) {
  PlayerStalls s;
  for (const StampedLine& l : lines)
    if (l.at_ms >= from_ms && l.at_ms < to_ms && l.text.find("Enter buffering") != std::string::npos) ++s.events;
  return s;
}

// gst: the buffers reaching the sink in the window and the waits between
// them (the wait into the window's first buffer included).
inline PlayerStalls gst_stalls(const std::vector<StampedLine>& lines, int from_ms, int to_ms, int bound_ms) {
  PlayerStalls s;
  int last = -1;
  for (const StampedLine& l : lines) {
    if (l.text.find("last-message = chain") == std::string::npos) continue;
    if (l.at_ms >= from_ms && l.at_ms < to_ms) {
      ++s.events;
      if (last >= 0) {
        s.longest_gap_ms = std::max(s.longest_gap_ms, l.at_ms - last);
        if (l.at_ms - last > bound_ms) ++s.gaps_over;
      }
    }
    last = l.at_ms;
  }
  return s;
}

// The arrival of the first line holding `text`, or -1.
inline int first_line_with(const std::vector<StampedLine>& lines, const std::string& text) {
  for (const StampedLine& l : lines)
    if (l.text.find(text) != std::string::npos) return l.at_ms;
  return -1;
}

}  // namespace lumora::bench_play
