#include "demo_sdk_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace demo {

namespace {

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The SDK's phase entries, as its STATE lines name them.
const std::pair<const char*, const char*> kPhaseLines[] = {
    {"enter single phase.", "single"},
    {"enter flv phase.", "flv"},
    {"enter multi test phase.", "multi test"},
    {"enter multi phase.", "multi"},
};

}  // namespace

int sdk_log::start(const std::string& path) {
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
  start_time_ = now_seconds();
  reader_ = std::thread(&sdk_log::read_loop, this, fds[0], path);
  return fcntl(saved_stdout_, F_DUPFD_CLOEXEC, 3);
}

void sdk_log::stop() {
  if (saved_stdout_ < 0) return;
  fflush(stdout);
  dup2(saved_stdout_, 1);  // the pipe's last writer goes: the reader sees its end
  close(saved_stdout_);
  saved_stdout_ = -1;
  if (reader_.joinable()) reader_.join();
}

void sdk_log::read_loop(int fd, std::string path) {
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

void sdk_log::take_line(const std::string& line) {
  std::lock_guard<std::mutex> hold(lock_);
  ++lines_;
  if (line.find("[ERROR]") != std::string::npos) {
    ++errors_;
    last_error_ = line.substr(line.find("[ERROR]") + 7);
  }
  unsigned bkj = 0, skj = 0, level = 0;
  unsigned long long waste = 0;
  size_t at;
  if ((at = line.find("using bkj count ")) != std::string::npos &&
      sscanf(line.c_str() + at, "using bkj count %u, using skj count %u", &bkj, &skj) == 2)
    peers_in_use_ = static_cast<int>(bkj + skj);
  if ((at = line.find("waste_all ")) != std::string::npos && sscanf(line.c_str() + at, "waste_all %llu", &waste) == 1)
    waste_ = static_cast<int64_t>(waste);
  if ((at = line.find("change rtmfp piece redundancy to ")) != std::string::npos &&
      sscanf(line.c_str() + at, "change rtmfp piece redundancy to %u", &level) == 1)
    redundancy_ = static_cast<int>(level);
  if (line.find("[STATE]") == std::string::npos) return;
  for (const auto& [text, phase] : kPhaseLines)
    if (line.find(text) != std::string::npos) phases_.push_back({now_seconds() - start_time_, phase});
}

std::string sdk_log::phase() {
  std::lock_guard<std::mutex> hold(lock_);
  return phases_.empty() ? "" : phases_.back().phase;
}

std::vector<sdk_log::phase_change> sdk_log::phases() {
  std::lock_guard<std::mutex> hold(lock_);
  return phases_;
}

int sdk_log::errors() {
  std::lock_guard<std::mutex> hold(lock_);
  return errors_;
}

std::string sdk_log::last_error() {
  std::lock_guard<std::mutex> hold(lock_);
  return last_error_;
}

int sdk_log::lines() {
  std::lock_guard<std::mutex> hold(lock_);
  return lines_;
}

int sdk_log::peers_in_use() {
  std::lock_guard<std::mutex> hold(lock_);
  return peers_in_use_;
}

int64_t sdk_log::waste() {
  std::lock_guard<std::mutex> hold(lock_);
  return waste_;
}

int sdk_log::redundancy() {
  std::lock_guard<std::mutex> hold(lock_);
  return redundancy_;
}

}  // namespace demo
