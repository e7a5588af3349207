// The exports (C++ and C) through the core library, each case in a fresh
// process.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumora/lumora.h"
#include "lumora/lumora_c.h"
#include "app/sdk_context.h"
#include "session/stats/reports.h"
#include "sdk/log.h"
#include "sdk/platform.h"
#include "sdk/settings.h"

namespace lumora {
namespace {

int count_dir(const char* path) {
  int n = 0;
  if (DIR* d = opendir(path)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Binds 127.0.0.1:port; -1 when the port is taken.
int occupy(uint16_t port) {
  int fd = platform::tcp_socket();
  sockaddr_in a = platform::loopback_address(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t first_free_port() {
  for (uint32_t p = settings().loopback_port_first; p <= settings().loopback_port_last; ++p) {
    int fd = occupy(static_cast<uint16_t>(p));
    if (fd >= 0) {
      close(fd);
      return static_cast<uint16_t>(p);
    }
  }
  return 0;
}

std::string rewrite(const char* url, unsigned size = 512, int* rc = nullptr) {
  std::vector<char> out(size ? size : 1, '#');
  int r = Lumora::playurl_rewrite(url, out.data(), size);
  if (rc) *rc = r;
  return r == 0 ? std::string(out.data()) : std::string();
}

void wait_released() {
  for (int i = 0; i < 500 && global_ctx()->listen_fd.load() >= 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(Exports, NothingWorksBeforeInit) {
  unsigned long long cdn = 7, p2p = 7;
  Lumora::get_flux(cdn, p2p);
  EXPECT_EQ(cdn, 0u);
  EXPECT_EQ(p2p, 0u);
  char out[64];
  EXPECT_EQ(Lumora::playurl_rewrite("http://a/b.flv", out, sizeof out), -1);
  Lumora::release();  // no-op without init
  EXPECT_EQ(global_ctx(), nullptr);
}

// A tracker for one configuration request: accepts it, answers 404 and
// waits until the SDK has closed its side. The request is the only work the
// loop starts at init that opens a descriptor; once it is over, the
// descriptors and threads of the process no longer change by themselves.
class OneShotTracker {
 public:
  OneShotTracker() {
    fd_ = platform::tcp_socket();
    sockaddr_in a = platform::loopback_address(0);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~OneShotTracker() {
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }

  // True once the request was answered and the SDK's socket is closed.
  bool serve_one() {
    if (!wait_readable(fd_)) return false;
    int client = accept(fd_, nullptr, nullptr);
    if (client < 0) return false;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (!wait_readable(client)) break;
      ssize_t n = read(client, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    static const char kAnswer[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    bool ok = write(client, kAnswer, sizeof kAnswer - 1) == static_cast<ssize_t>(sizeof kAnswer - 1);
    // The SDK's close() takes the descriptor out of its table before the
    // end of stream reaches us.
    bool closed = false;
    while (ok && wait_readable(client)) {
      ssize_t n = read(client, buf, sizeof buf);
      if (n == 0) closed = true;
      if (n <= 0) break;
    }
    close(client);
    return closed;
  }

 private:
  static bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 10000) == 1;
  }
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(Exports, SecondInitKeepsOneSocketAndOneThread) {
  OneShotTracker tracker;
  ASSERT_NE(tracker.port(), 0);
  settings_for_test().tracker_service = "http://127.0.0.1:" + std::to_string(tracker.port());
  Lumora::init();
  ASSERT_NE(global_ctx(), nullptr);
  int fd = global_ctx()->listen_fd.load();
  ASSERT_GT(fd, 0);
  ASSERT_TRUE(tracker.serve_one());
  int fds = count_dir("/proc/self/fd");
  int threads = count_dir("/proc/self/task");
  Lumora::init();
  EXPECT_EQ(global_ctx()->listen_fd.load(), fd);
  EXPECT_EQ(count_dir("/proc/self/fd"), fds);
  EXPECT_EQ(count_dir("/proc/self/task"), threads);
}

TEST(Exports, ReleaseThenInitSearchesThePortsAgain) {
  uint16_t first = first_free_port();
  ASSERT_NE(first, 0);
  int blocker = occupy(first);
  Lumora::init();
  uint16_t port = global_ctx()->port;
  EXPECT_GT(port, first);
  EXPECT_EQ(rewrite("http://h/x.flv"), "http://127.0.0.1:" + std::to_string(port) + "/h/x.flv");

  Lumora::release();
  wait_released();
  int rc = 0;
  rewrite("http://h/x.flv", 512, &rc);
  EXPECT_EQ(rc, -1);

  close(blocker);
  Lumora::init();
  EXPECT_EQ(global_ctx()->port, first);
  EXPECT_EQ(rewrite("http://h/x.flv"), "http://127.0.0.1:" + std::to_string(first) + "/h/x.flv");
}

// release is done on the worker a moment later; the exports answer by it at
// once, and an init right after it leaves the SDK running, whether the
// worker got to the release before the init (a new port) or after (the port
// stays).
TEST(Exports, ReleaseStopsRewritingAtOnceAndAnInitRightAfterKeepsItRunning) {
  Lumora::init();
  ASSERT_GT(global_ctx()->listen_fd.load(), 0);
  struct Seen {
    std::mutex lock;
    std::string lines;
  } seen;
  auto sink = [](int, const char* line, void* user) {
    auto* s = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> hold(s->lock);
    s->lines += std::string(line) + "\n";
  };
  unsigned mask = log_mask.exchange(kLogBitState);
  log_set_sink(sink, &seen);
  int rc = 0;
  Lumora::release();
  rewrite("http://h/x.flv", 512, &rc);
  EXPECT_EQ(rc, -1);
  Lumora::init();
  rewrite("http://h/x.flv", 512, &rc);
  EXPECT_EQ(rc, 0);
  // The worker has passed the release: it undid it, or it closed the port
  // and then opened the new one.
  auto passed = [&] {
    std::lock_guard<std::mutex> hold(seen.lock);
    size_t released = seen.lines.find("lumorasdk has release.");
    return seen.lines.find("lumorasdk release undone by init.") != std::string::npos ||
           (released != std::string::npos &&
            seen.lines.find("lumorasdk has init.", released) != std::string::npos);
  };
  for (int i = 0; i < 500 && !passed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  log_set_sink(nullptr, nullptr);
  log_mask = mask;
  ASSERT_TRUE(passed()) << seen.lines;
  ASSERT_GT(global_ctx()->listen_fd.load(), 0);
  rewrite("http://h/x.flv", 512, &rc);
  EXPECT_EQ(rc, 0);
  int fd = platform::tcp_socket();
  sockaddr_in a = platform::loopback_address(global_ctx()->port);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "nothing listens";
  close(fd);
}

TEST(Exports, AllLocalPortsTakenMeansNotRunning) {
  std::vector<int> held;
  for (uint32_t p = settings().loopback_port_first; p <= settings().loopback_port_last; ++p) {
    int fd = occupy(static_cast<uint16_t>(p));
    if (fd >= 0) held.push_back(fd);
  }
  Lumora::init();
  int rc = 0;
  rewrite("http://h/x.flv", 512, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(global_ctx()->listen_fd.load(), -1);
  for (int fd : held) close(fd);
  Lumora::init();  // a later init can try again
  rewrite("http://h/x.flv", 512, &rc);
  EXPECT_EQ(rc, 0);
}

TEST(Exports, PlayurlRewriteResults) {
  Lumora::init();
  const std::string prefix = "http://127.0.0.1:" + std::to_string(global_ctx()->port) + "/";
  const std::string local = prefix + "live.example/app/s.flv?k=v";
  const unsigned exact = static_cast<unsigned>(local.size() + 1);
  struct Case {
    const char* url;
    unsigned size;
    int rc;
    std::string out;
  } cases[] = {
      {"http://live.example/app/s.flv?k=v", 512, 0, local},
      {"http://live.example/app/s.flv?k=v", exact, 0, local},
      {"http://live.example/app/s.flv?k=v", exact - 1, -4, ""},
      {"HtTp://live.example/app/s.flv?k=v", 512, 0, local},
      {"http:/", 512, -2, ""},
      {"ftp://live.example/s.flv", 512, -3, ""},
      {"https://live.example/s.flv", 512, -3, ""},
  };
  for (const Case& c : cases) {
    int rc = 99;
    std::string out = rewrite(c.url, c.size, &rc);
    EXPECT_EQ(rc, c.rc) << c.url << " size " << c.size;
    EXPECT_EQ(out, c.out) << c.url;
  }
  // A result that does not fit is cut and still NUL-terminated.
  char small[8];
  EXPECT_EQ(Lumora::playurl_rewrite("http://live.example/s.flv", small, sizeof small), -4);
  EXPECT_EQ(std::string(small), "http://");
}

// Missing pointers give result codes, through both interfaces; the SDK
// not running comes first.
TEST(Exports, NullArgumentsGiveResultCodes) {
  char out[64] = "untouched";
  EXPECT_EQ(Lumora::playurl_rewrite(nullptr, out, sizeof out), -1);
  EXPECT_EQ(lumora_playurl_rewrite("http://h/x.flv", nullptr, 64), -1);
  Lumora::init();
  struct Case {
    const char* url;
    char* out;
    size_t size;
    int rc;
  } cases[] = {
      {nullptr, out, sizeof out, -2},
      {"http://h/x.flv", nullptr, 64, -4},
      {"http://h/x.flv", nullptr, 0, -4},
      {nullptr, nullptr, 64, -2},
      {"ftp://h/x.flv", nullptr, 64, -3},
  };
  for (const Case& c : cases) {
    std::string what = std::string(c.url ? c.url : "(null)") + (c.out ? " out" : " (null)");
    EXPECT_EQ(Lumora::playurl_rewrite(c.url, c.out, static_cast<unsigned>(c.size)), c.rc) << what;
    EXPECT_EQ(lumora_playurl_rewrite(c.url, c.out, c.size), c.rc) << what;
  }
  EXPECT_STREQ(out, "untouched");
  // The C size is clamped, not cut to its low bits.
  EXPECT_EQ(lumora_playurl_rewrite("http://h/x.flv", out, (size_t{1} << 32) + 4), 0);
  EXPECT_EQ(std::string(out), "http://127.0.0.1:" + std::to_string(global_ctx()->port) + "/h/x.flv");

  uint64_t cdn = 7, p2p = 7;
  EXPECT_EQ(lumora_get_flux(nullptr, &p2p), LUMORA_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(lumora_get_flux(&cdn, nullptr), LUMORA_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(cdn + p2p, 14u);
  EXPECT_EQ(lumora_get_flux(&cdn, &p2p), 0);
  EXPECT_EQ(cdn + p2p, 0u);
}

// The size rule of lumora_get_stats: the SDK writes min(size, its own)
// bytes and says how many in `size`; a bad size writes nothing.
TEST(Exports, GetStatsFillsAtMostTheCallersSize) {
  struct {
    lumora_stats s;
    unsigned char after[64];
  } big;
  memset(&big, 0xee, sizeof big);
  EXPECT_EQ(lumora_get_stats(nullptr, sizeof big.s), LUMORA_ERR_INVALID_ARGUMENT);
  big.s.size = 4;
  EXPECT_EQ(lumora_get_stats(&big.s, 4), LUMORA_ERR_INVALID_ARGUMENT);  // smaller than the member size
  big.s.size = sizeof big.s;
  EXPECT_EQ(lumora_get_stats(&big.s, sizeof big.s - 1), LUMORA_ERR_INVALID_ARGUMENT);  // differs from stats->size
  EXPECT_EQ(big.s.cdn_bytes, 0xeeeeeeeeeeeeeeeeu);

  // A caller that knows a longer struct: the SDK fills its own part only.
  big.s.size = sizeof big;
  ASSERT_EQ(lumora_get_stats(&big.s, sizeof big), 0);
  EXPECT_EQ(big.s.size, sizeof(lumora_stats));
  EXPECT_EQ(big.s.cdn_bytes, 0u);
  EXPECT_EQ(big.s.plays_alive, 0u);
  EXPECT_EQ(big.s.play_count, 0u);
  EXPECT_EQ(big.after[0], 0xee);
  EXPECT_EQ(big.after[63], 0xee);

  // A caller that knows a shorter one: nothing past it is written.
  memset(&big, 0xee, sizeof big);
  const size_t head = offsetof(lumora_stats, plays);
  big.s.size = head;
  ASSERT_EQ(lumora_get_stats(&big.s, head), 0);
  EXPECT_EQ(big.s.size, head);
  EXPECT_EQ(big.s.plays_alive, 0u);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(&big.s)[head], 0xee);
  EXPECT_EQ(big.s.plays[0].id, 0xeeeeeeeeeeeeeeeeu);
}

TEST(Exports, VersionIsTheLibrarysOwn) {
  // The headers' version is the library's; the reports keep the version
  // the services expect.
  EXPECT_STREQ(lumora_version(), LUMORA_VERSION_STRING);
  EXPECT_EQ(std::string(LUMORA_VERSION_STRING), std::to_string(LUMORA_VERSION_MAJOR) + "." +
                                                    std::to_string(LUMORA_VERSION_MINOR) + "." +
                                                    std::to_string(LUMORA_VERSION_PATCH));
  EXPECT_STRNE(lumora_version(), kReportVersion);
  EXPECT_EQ(lumora_version(), lumora_version());  // one static text
}

TEST(Exports, UrlWithoutThePatternIsCopiedUnchanged) {
  settings_for_test().rewrite_host_pattern = "cdn.example";
  Lumora::init();
  int rc = 0;
  EXPECT_EQ(rewrite("http://other.example/s.flv", 512, &rc), "http://other.example/s.flv");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(rewrite("http://x.cdn.example/s.flv").rfind("http://127.0.0.1:", 0), 0u);
  rewrite("http://other.example/s.flv", 20, &rc);
  EXPECT_EQ(rc, -4);
}

TEST(Exports, ListenerIsOnLoopbackAndServedByTheWorker) {
  Lumora::init();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(global_ctx()->listen_fd.load(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  // Until player sessions exist, the worker closes each accepted connection.
  int fd = platform::tcp_socket();
  sockaddr_in to = platform::loopback_address(global_ctx()->port);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  char byte;
  EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
  close(fd);
}

}  // namespace
}  // namespace lumora
