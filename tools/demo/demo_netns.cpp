/*
 * Checks root rights and the ip program first, then unshares the network namespace and sets up
 * loopback inside it by running ip commands one after another. A descriptor of the first namespace
 * is opened before the unshare and kept until the commands are done, since it is the way back when
 * one of them fails. A failure leaves its reason in why.
 */
#include "demo_netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "demo_child.h"

namespace demo {

namespace {

// Runs `argv` to its end. The exit status, or -1 when it could not be run.
int run(const std::vector<std::string>& argv, const std::string& log_path) {
  Child c;
  if (c.start(argv, log_path) != 0) return -1;
  c.wait_for("\x01", 10000);  // reads until the program ends
  c.stop();
  return c.exit_status();
}

std::string words(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& a : argv) text += (text.empty() ? "" : " ") + a;
  return text;
}

}  // namespace

bool enter_private_network(const std::vector<std::string>& addresses, const std::string& log_path,
                           std::string* why) {
  if (geteuid() != 0) {
    *why = "a network namespace needs root";
    return false;
  }
  if (run({"ip", "-V"}, log_path) != 0) {
    *why = "the 'ip' program (iproute2) is missing";
    return false;
  }
  int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) {
    *why = std::string("cannot open /proc/self/ns/net: ") + strerror(errno);
    return false;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET) failed: ") + strerror(errno);
    close(home);
    return false;
  }
  std::vector<std::vector<std::string>> steps = {{"ip", "link", "set", "lo", "up"}};
  for (const std::string& a : addresses) steps.push_back({"ip", "addr", "add", a + "/8", "dev", "lo"});
  for (const auto& step : steps) {
    int status = run(step, log_path);
    if (status != 0) {
      *why = "'" + words(step) + "' failed (status " + std::to_string(status) + ", see " + log_path + ")";
      if (setns(home, CLONE_NEWNET) != 0) *why += "; cannot return to the first namespace either";
      close(home);
      return false;
    }
  }
  close(home);
  return true;
}

}  // namespace demo
