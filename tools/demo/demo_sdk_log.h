// The SDK's log, seen from inside the demo: the library writes its lines to
// the process's standard output, so the demo moves that descriptor onto a
// pipe, keeps the lines in a file and reads the phase changes and errors
// from them. The demo's own output goes to a copy of the original stdout.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace demo {

class sdk_log {
 public:
  sdk_log() = default;
  sdk_log(const sdk_log&) = delete;
  sdk_log& operator=(const sdk_log&) = delete;
  ~sdk_log() { stop(); }

  // Moves descriptor 1 onto the pipe; returns a descriptor of the original
  // standard output for the demo's own use, or -1.
  int start(const std::string& path);
  // Puts descriptor 1 back and ends the reader.
  void stop();

  struct phase_change {
    double at;  // seconds since start()
    std::string phase;
  };
  // The phase the SDK last announced ("" before the first), every change
  // so far, the number of ERROR lines and the last of them.
  std::string phase();
  std::vector<phase_change> phases();
  int errors();
  std::string last_error();
  // Lines seen so far (any level); a build with the log mask 0 writes none.
  int lines();
  // From the lines each statistics period writes: the peers in use, the
  // bytes received but not needed so far; the piece redundancy from its
  // change lines (DEBUG). -1 before the first such line.
  int peers_in_use();
  int64_t waste();
  int redundancy();

 private:
  void read_loop(int fd, std::string path);
  void take_line(const std::string& line);

  int saved_stdout_ = -1;
  std::thread reader_;
  std::mutex lock_;
  double start_time_ = 0;
  std::vector<phase_change> phases_;
  int errors_ = 0, lines_ = 0;
  int peers_in_use_ = -1, redundancy_ = -1;
  int64_t waste_ = -1;
  std::string last_error_;
};

}  // namespace demo
