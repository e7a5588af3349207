// The SDK's log, seen from inside the demo: the library writes its lines to
// the process's standard output, so the demo moves that descriptor onto a
// pipe, keeps the lines in a file and counts the errors among them. The demo's own output goes to a copy of the original stdout.
#pragma once

#include <mutex>
#include <string>
#include <thread>

namespace demo {

class SdkLog {
 public:
  SdkLog() = default;
  SdkLog(const SdkLog&) = delete;
  SdkLog& operator=(const SdkLog&) = delete;
  ~SdkLog() { stop(); }

  // Moves descriptor 1 onto the pipe; returns a descriptor of the original
  // standard output for the demo's own use, or -1.
  int start(const std::string& path);
  // Puts descriptor 1 back and ends the reader.
  void stop();

  // The number of ERROR lines and the last of them.
  int errors();
  std::string last_error();

 private:
  void read_loop(int fd, std::string path);
  void take_line(const std::string& line);

  int saved_stdout_ = -1;
  std::thread reader_;
  std::mutex lock_;
  int errors_ = 0;
  std::string last_error_;
};

}  // namespace demo
