// The SDK's log, seen from inside the demo: the library hands each line to
// the demo's log callback (lumora_set_log_callback), which keeps the lines
// in a file and counts the errors among them.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace demo {

class SdkLog {
 public:
  SdkLog() = default;
  SdkLog(const SdkLog&) = delete;
  SdkLog& operator=(const SdkLog&) = delete;
  ~SdkLog() { stop(); }

  // Opens `path` and takes the SDK's lines from here on (STATE and ERROR),
  // none of which goes to standard output. 0, or -1 when the file cannot be
  // written or the SDK refuses the callback.
  int start(const std::string& path);
  // Turns the SDK's log off (mask 0), gives it back its default sink and
  // closes the file; for the end of the demo, after Lumora::release.
  void stop();

  // The number of ERROR lines and the last of them.
  int errors();
  std::string last_error();

 private:
  static void on_line(int level, const char* line, void* user);
  void take_line(const char* line);

  std::mutex lock_;
  FILE* file_ = nullptr;
  bool taking_ = false;
  int errors_ = 0;
  std::string last_error_;
};

}  // namespace demo
