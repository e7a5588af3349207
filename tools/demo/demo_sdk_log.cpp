#include "demo_sdk_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace demo {

int SdkLog::start(const std::string& path) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  fflush(stdout);
  saved_stdout_ = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (saved_stdout_ < 0 || dup2(fds[1], 1) < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  close(fds[1]);
  reader_ = std::thread(&SdkLog::read_loop, this, fds[0], path);
  return fcntl(saved_stdout_, F_DUPFD_CLOEXEC, 3);
}

void SdkLog::stop() {
  if (saved_stdout_ < 0) return;
  fflush(stdout);
  dup2(saved_stdout_, 1);  // the pipe's last writer goes: the reader sees its end
  close(saved_stdout_);
  saved_stdout_ = -1;
  if (reader_.joinable()) reader_.join();
}

void SdkLog::read_loop(int fd, std::string path) {
  FILE* file = fopen(path.c_str(), "w");
  std::string pending;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    if (file) {
      fwrite(buf, 1, static_cast<size_t>(n), file);
      fflush(file);
    }
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
      take_line(pending.substr(0, nl));
  }
  if (file) fclose(file);
  close(fd);
}

void SdkLog::take_line(const std::string& line) {
  std::lock_guard<std::mutex> hold(lock_);
  if (line.find("[ERROR]") != std::string::npos) {
    ++errors_;
    last_error_ = line.substr(line.find("[ERROR]") + 7);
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
