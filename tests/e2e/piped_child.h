// A child process for the end-to-end tests: its standard output and error
// collected, its standard input a pipe (or /dev/null), its environment with
// some entries replaced, optionally another user; ended by its pid.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace lumora::e2e {

// A child process with its standard input, output and error on pipes,
// started as another user when uid is set.
class PipedChild {
 public:
  PipedChild() = default;
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  ~PipedChild() { kill_now(); }

  // A player: its standard input is /dev/null.
  bool start(const std::vector<std::string>& args) { return start(args, {}, 0, 0, false); }
  bool start(const std::vector<std::string>& args, const std::vector<std::string>& env_extra, uid_t uid = 0,
             gid_t gid = 0, bool input_pipe = true) {
    int in[2], out[2], err[2];
    if (input_pipe ? pipe2(in, O_CLOEXEC) != 0 : (in[0] = open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) return false;
    if (!input_pipe) in[1] = -1;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return false;
    // Everything the child needs is built before fork: the parent has threads.
    std::vector<std::string> env_text = env_extra;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e, name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const std::string& x : env_extra) replaced = replaced || x.rfind(name, 0) == 0;
      if (!replaced) env_text.push_back(entry);
    }
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      // Dispositions and the mask are inherited through exec: give the
      // program the defaults, whatever the test set for itself.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig : {SIGINT, SIGTERM, SIGPIPE}) ::signal(sig, SIG_DFL);
      if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
      execvpe(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
    fcntl(err_, F_SETFL, O_NONBLOCK);
    return pid_ > 0;
  }
  // Collects output and notices the end; true while the process runs.
  bool check() {
    drain();
    int st = 0;
    if (pid_ > 0 && waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      drain();
    }
    return pid_ > 0;
  }
  // Waits for the process to end by itself; false (and the process ended
  // by its pid) after `limit_ms`.
  bool wait(int limit_ms) {
    auto t0 = std::chrono::steady_clock::now();
    while (check()) {
      if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(limit_ms)) {
        kill_now();
        return false;
      }
      pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      poll(p, 2, 50);
    }
    return true;
  }
  void write_line(const std::string& line) {
    std::string text = line + "\n";
    if (in_ >= 0 && write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      close(in_);  // the reader is gone; the end is seen in check()
      in_ = -1;
    }
  }
  void signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  // Ends the process by its pid (if it runs) and keeps what it wrote.
  void kill_now() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      status_ = 128 + SIGKILL;
    }
    drain();
    for (int* fd : {&in_, &out_, &err_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }
  void stop() { kill_now(); }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }
  int status() const { return status_; }

 private:
  void drain() {
    char buf[65536];
    ssize_t n;
    while (out_ >= 0 && (n = read(out_, buf, sizeof buf)) > 0) out_text_.append(buf, static_cast<size_t>(n));
    while (err_ >= 0 && (n = read(err_, buf, sizeof buf)) > 0) err_text_.append(buf, static_cast<size_t>(n));
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int status_ = -1;
  std::string out_text_, err_text_;
};

}  // namespace lumora::e2e
