/*
 * Runs a program with fork and exec and collects its standard output through a non-blocking pipe,
 * into a string and a log file. No thread reads the pipe: output moves only when poll_output(),
 * wait_for() or stop() is called, so a talkative child blocks on a full pipe until its owner
 * polls. running() also reaps the child and clears pid_, which keeps later calls from signalling a
 * pid the system may have given to another process.
 */
#include "demo_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace demo {

namespace {

using Clock = std::chrono::steady_clock;

int ms_since(Clock::time_point t) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// In the child after fork: descriptors in place, then exec. Never returns.
[[noreturn]] void exec_child(const std::vector<std::string>& argv, int in, int out, int err, int fd3,
                             pid_t parent) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);  // the demo died before the line above
  // An ignored signal stays ignored across exec, so the defaults are restored here.
  signal(SIGPIPE, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  if (fd3 >= 0 && fd3 != 3) {
    dup2(fd3, 3);
    fcntl(3, F_SETFD, 0);
  }
  // The copies dup2 makes lack the close-on-exec flag, so they survive exec while the pipe and log
  // originals close.
  if (in >= 0) dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

}  // namespace

int Child::start(const std::vector<std::string>& argv, const std::string& log_path, int stdout_fd,
                 int fd3, int stdin_fd) {
  // Ends a previous child and closes its descriptors, so one object can be started again.
  stop();
  output_.clear();
  taken_ = 0;
  status_ = -1;
  log_ = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_ < 0) return -1;
  int pipe_fds[2] = {-1, -1};
  if (stdout_fd < 0 && pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  int null_in = stdin_fd >= 0 ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0)
    exec_child(argv, stdin_fd >= 0 ? stdin_fd : null_in, stdout_fd >= 0 ? stdout_fd : pipe_fds[1], log_,
               fd3, parent);
  // The close calls below may change errno; the caller needs the one fork left.
  int saved = errno;
  if (null_in >= 0) close(null_in);
  // While this process held a write end, the pipe would never report its end after the child
  // exits.
  if (pipe_fds[1] >= 0) close(pipe_fds[1]);
  out_ = pipe_fds[0];
  if (pid_ < 0) {
    errno = saved;
    return -1;
  }
  setpgid(pid_, pid_);  // also here, so that it holds before the child runs
  if (out_ >= 0) fcntl(out_, F_SETFL, O_NONBLOCK);
  return 0;
}

bool Child::poll_output() {
  if (out_ < 0) return false;
  char buf[8192];
  for (;;) {
    ssize_t n = read(out_, buf, sizeof buf);
    if (n > 0) {
      output_.append(buf, static_cast<size_t>(n));
      if (log_ >= 0 && write(log_, buf, static_cast<size_t>(n)) < 0) {
        // The log is a convenience; the output is still kept here.
      }
      continue;
    }
    // Nothing more to read for now, or an interrupted read: the pipe stays open and the next call
    // goes on. End of file and other errors fall through to the close.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    close(out_);
    out_ = -1;
    return false;
  }
}

bool Child::wait_for(const std::string& text, int limit_ms) {
  auto t0 = Clock::now();
  for (;;) {
    bool open = poll_output();
    if (output_.find(text) != std::string::npos) return true;
    int left = limit_ms - ms_since(t0);
    // Checked after the search, so text that has already arrived is found even with a limit of 0.
    if (left <= 0 || (!open && !running())) return false;
    if (open) {
      pollfd p{out_, POLLIN, 0};
      poll(&p, 1, left < 100 ? left : 100);
    } else {
      usleep(20000);
    }
  }
}

std::vector<std::string> Child::new_lines() {
  std::vector<std::string> lines;
  // Only text up to a newline is taken: "ab\ncd" gives "ab" and sets taken_ to 3, and "cd" waits
  // for its newline.
  for (size_t nl; (nl = output_.find('\n', taken_)) != std::string::npos; taken_ = nl + 1)
    lines.push_back(output_.substr(taken_, nl - taken_));
  return lines;
}

void Child::reap(int wait_status) {
  if (WIFEXITED(wait_status)) status_ = WEXITSTATUS(wait_status);
  else if (WIFSIGNALED(wait_status)) status_ = 128 + WTERMSIG(wait_status);
  pid_ = -1;
}

bool Child::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reap(st);
    return false;
  }
  return true;
}

void Child::stop(int grace_ms) {
  if (running()) {
    kill(pid_, SIGTERM);
    auto t0 = Clock::now();
    while (running() && ms_since(t0) < grace_ms) usleep(20000);
    // running() clears pid_ when it reaps, so a positive pid_ here means the child outlived the
    // grace time.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st = 0;
      if (waitpid(pid_, &st, 0) == pid_) reap(st);
    }
  }
  // Picks up the child's last words before the pipe is closed.
  poll_output();
  if (out_ >= 0) close(out_);
  if (log_ >= 0) close(log_);
  out_ = log_ = -1;
}

}  // namespace demo
