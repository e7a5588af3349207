#include "demo_sdk_log.h"

#include <lumora/lumora_c.h>

#include <cstring>

namespace demo {

int SdkLog::start(const std::string& path) {
  stop();
  file_ = fopen(path.c_str(), "we");
  if (!file_) return -1;
  if (lumora_set_log_callback(&SdkLog::on_line, this) != 0) {
    fclose(file_);
    file_ = nullptr;
    return -1;
  }
  // The STATE and ERROR lines (the RTMFP stack's INFO, WARN and ERROR
  // among them), whatever the build's default mask.
  lumora_set_log_mask(LUMORA_LOG_STATE | LUMORA_LOG_ERROR);
  taking_ = true;
  return 0;
}

void SdkLog::stop() {
  // The mask to 0 first, so that no late line reaches standard output once
  // the callback has gone; once the call returns the callback is not
  // running and will not be called: the file may go.
  if (taking_) {
    lumora_set_log_mask(0);
    lumora_set_log_callback(nullptr, nullptr);
  }
  taking_ = false;
  std::lock_guard<std::mutex> hold(lock_);
  if (file_) fclose(file_);
  file_ = nullptr;
}

void SdkLog::on_line(int, const char* line, void* user) { static_cast<SdkLog*>(user)->take_line(line); }

void SdkLog::take_line(const char* line) {
  std::lock_guard<std::mutex> hold(lock_);
  if (file_) {
    fputs(line, file_);
    fputc('\n', file_);
    fflush(file_);
  }
  if (const char* at = strstr(line, "[ERROR]")) {
    ++errors_;
    last_error_ = at + 7;
  }
}

int SdkLog::errors() {
  std::lock_guard<std::mutex> hold(lock_);
  return errors_;
}

std::string SdkLog::last_error() {
  std::lock_guard<std::mutex> hold(lock_);
  return last_error_;
}

}  // namespace demo
