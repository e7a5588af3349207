// Child processes of the demo: the lab's doubles and the player. Each runs
// in a process group of its own (so a Ctrl-C at the terminal reaches only
// the demo, which then ends them in order), gets SIGTERM should the demo die
// first, and is ended by its pid.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace demo {

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts argv[0] (searched in PATH). The child's standard output comes
  // back through a pipe read by poll_output(); its standard error, and a
  // copy of its output, go to `log_path`. `fd3`, when not -1, becomes the
  // child's descriptor 3; `stdout_fd`, when not -1, replaces the pipe as its
  // standard output (then only stderr is logged). 0, or -1 with errno set.
  int start(const std::vector<std::string>& argv, const std::string& log_path, int stdout_fd = -1,
            int fd3 = -1, int stdin_fd = -1);

  // Reads what the child has written so far (never blocks); the text since
  // start() is in output(). False once the pipe has ended.
  bool poll_output();
  // Waits up to `limit_ms` for `text` in the output; false on time-out or
  // when the child ends first.
  bool wait_for(const std::string& text, int limit_ms);
  const std::string& output() const { return output_; }
  // Complete lines not yet taken by a previous call.
  std::vector<std::string> new_lines();
  // Forgets the output already taken by new_lines() (a long-running child).
  void drop_taken() {
    output_.erase(0, taken_);
    taken_ = 0;
  }

  // True while the child runs; once it has ended, exit_status() says how.
  bool running();
  // The exit code, 128 + the signal number for a signal, -1 while unknown.
  int exit_status() const { return status_; }
  pid_t pid() const { return pid_; }

  // SIGTERM to the pid, up to `grace_ms` for it to end, then SIGKILL.
  void stop(int grace_ms = 3000);

 private:
  void reap(int wait_status);

  pid_t pid_ = -1;
  int out_ = -1;  // read end of the child's stdout pipe
  int log_ = -1;
  int status_ = -1;
  std::string output_;
  size_t taken_ = 0;  // bytes of output_ handed out by new_lines()
};

}  // namespace demo
