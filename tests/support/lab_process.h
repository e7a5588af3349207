// Runs one lumora-lab double as a child process for a test: started on a
// loopback address with port 0, its bound port read from its first line,
// its request log read from its standard output, ended by its pid.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef LUMORA_LAB_PATH
#error "LUMORA_LAB_PATH names the lumora-lab program (tools/lab/CMakeLists.txt sets it)"
#endif

namespace lumora::lab_test {

class LabProcess {
 public:
  LabProcess() = default;
  LabProcess(const LabProcess&) = delete;
  LabProcess& operator=(const LabProcess&) = delete;
  ~LabProcess() { stop(); }

  // Starts `lumora-lab SERVICE --listen HOST:0 ARGS...`; true once it listens.
  bool start(const std::string& service, const std::string& host, std::vector<std::string> args) {
    stop();
    log_.clear();
    port = 0;
    int out[2];
    // Close-on-exec: a double started by another thread at the same time
    // must not hold this pipe open.
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    args.insert(args.begin(), {LUMORA_LAB_PATH, service, "--listen", host + ":0"});
    // Everything the child needs is built before fork: the parent may have
    // threads, and a child that allocates can hang on a lock one of them
    // held (the sanitizers' allocator does).
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);  // the copy is inherited through exec, the originals are not
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
    fcntl(fd_, F_SETFL, O_NONBLOCK);
    // A double starts in milliseconds, but a sanitizer build started
    // alongside a dozen others on a loaded machine can take seconds.
    if (pid_ < 0 || !wait_for(" listening on ", 20000)) return false;
    size_t colon = log_.find(':', log_.find(" listening on "));
    port = static_cast<uint16_t>(atoi(log_.c_str() + colon + 1));
    return port != 0;
  }

  // Ends the double by its pid; what it prints while it ends is kept (and
  // read as it comes, so that a full pipe cannot hold it up).
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        pollfd p{fd_, POLLIN, 0};
        poll(&p, 1, 20);
        read_available();
      }
      read_available();
      pid_ = -1;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // Waits until the output so far holds `text` `times` times; false on time-out.
  bool wait_for(const std::string& text, int limit_ms, int times = 1) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (count(text) < times) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
      read_available();
    }
    return true;
  }

  int count(const std::string& text) {
    read_available();
    int n = 0;
    for (size_t at = log_.find(text); at != std::string::npos; at = log_.find(text, at + 1)) ++n;
    return n;
  }

  const std::string& log() const { return log_; }
  uint16_t port = 0;

 private:
  void read_available() {
    char buf[4096];
    ssize_t n;
    while (fd_ >= 0 && (n = read(fd_, buf, sizeof buf)) > 0) log_.append(buf, static_cast<size_t>(n));
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string log_;
};

}  // namespace lumora::lab_test
