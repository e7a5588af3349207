// A host that takes the SDK's log through its own callback: through a whole
// P2P play (edge, test, peers, end) nothing reaches the process's standard
// output or standard error, at any log mask; the callback gets the lines the
// mask lets through, the RTMFP stack's among them, without a build path.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "e2e/p2p_lab.h"
#include "lumora/lumora_c.h"

namespace lumora::e2e {
namespace {

constexpr int kLimitMs = 40000;

// Descriptors 1 and 2 into pipes while it lives; what came is kept.
class DescriptorCapture {
 public:
  DescriptorCapture() {
    fflush(stdout);
    fflush(stderr);
    for (int i = 0; i < 2; ++i) {
      const int target = i + 1;
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) return;
      saved_[i] = fcntl(target, F_DUPFD_CLOEXEC, 3);
      dup2(fds[1], target);
      close(fds[1]);
      readers_[i] = std::thread([this, i, fd = fds[0]] {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
          std::lock_guard<std::mutex> hold(lock_);
          text_[i].append(buf, static_cast<size_t>(n));
        }
        close(fd);
      });
    }
  }
  ~DescriptorCapture() { stop(); }
  // Gives the descriptors back; their pipes' readers end.
  void stop() {
    fflush(stdout);
    fflush(stderr);
    for (int i = 0; i < 2; ++i) {
      if (saved_[i] < 0) continue;
      dup2(saved_[i], i + 1);
      close(saved_[i]);
      saved_[i] = -1;
      if (readers_[i].joinable()) readers_[i].join();
    }
  }
  std::string text(int fd) {
    std::lock_guard<std::mutex> hold(lock_);
    return text_[fd - 1];
  }

 private:
  int saved_[2] = {-1, -1};
  std::thread readers_[2];
  std::mutex lock_;
  std::string text_[2];
};

// What the host's callback saw.
struct HostLines {
  std::atomic<long> lines{0}, sdk_lines{0}, stack_lines{0};
  std::mutex lock;
  std::string faults;  // lines that break a rule, the first few
  static void on_line(int level, const char* line, void* user) {
    auto* self = static_cast<HostLines*>(user);
    ++self->lines;
    std::string_view l(line);
    std::string fault;
    if (level != LUMORA_LOG_DEBUG && level != LUMORA_LOG_STATE && level != LUMORA_LOG_ERROR &&
        level != LUMORA_LOG_DEBUG1)
      fault = "level " + std::to_string(level);
    if (!l.empty() && l.back() == '\n') fault = "ends in a newline";
    if (l.size() > 1 && l[0] == '[' && l[1] >= '0' && l[1] <= '9') {
      ++self->sdk_lines;
    } else if (l.find("] [") != std::string_view::npos) {
      // "INFO [time] [file.cpp:12]:...": the file by its base name
      ++self->stack_lines;
      size_t at = l.find("] [") + 3;
      std::string_view where = l.substr(at, l.find(']', at) - at);
      if (where.find('/') != std::string_view::npos) fault = "a path in the file field";
    }
    if (!fault.empty()) {
      std::lock_guard<std::mutex> hold(self->lock);
      if (self->faults.size() < 4000) self->faults += fault + ": " + std::string(l.substr(0, 300)) + "\n";
    }
  }
};

class HostLog : public ::testing::TestWithParam<unsigned> {};

TEST_P(HostLog, NothingOnStandardOutputOrErrorThroughAP2pPlay) {
  const unsigned mask = GetParam();
  HostLines host;
  P2pLab lab;
  PipedPlayer player;
  bool multi = false, ended = false;
  // The doubles start first: they are child processes with descriptors of
  // their own, and nothing of the SDK runs before the capture.
  P2pOptions o;
  o.peers = {{"bkj", {"--mix"}}, {"bkj", {"--mix"}}, {"skj", {"--mix"}}};
  o.start_sdk = false;
  lab.start(o);
  ASSERT_EQ(lab.failed, "") << "double did not start\n" << lab.logs();
  {
    DescriptorCapture capture;
    ASSERT_EQ(lumora_set_log_mask(mask), LUMORA_OK);
    ASSERT_EQ(lumora_set_log_callback(&HostLines::on_line, &host), LUMORA_OK);
    ASSERT_EQ(lumora_init_ex(), LUMORA_OK);
    std::string url = lab.local_url();
    if (!url.empty() && player.start(url)) {
      auto play = [] {
        lumora_stats s{};
        s.size = sizeof s;
        return lumora_get_stats(&s, sizeof s) == 0 && s.play_count > 0 ? s.plays[0] : lumora_play_stats{};
      };
      multi = wait_until(
          [&] {
            lumora_play_stats p = play();
            return p.phase == LUMORA_PHASE_MULTI && p.source == LUMORA_SOURCE_PEERS;
          },
          kLimitMs);
      long long from = player.last_video_ts();
      wait_until([&] { return player.video_ms_since(from) >= 3000; }, kLimitMs);
      player.finish(20000);
      ended = wait_until([&] { return play().id == 0; }, kLimitMs);
    }
    lumora_release();
    capture.stop();
    EXPECT_EQ(capture.text(1), "") << "standard output";
    EXPECT_EQ(capture.text(2), "") << "standard error";
  }
  EXPECT_TRUE(multi) << "the peers never carried the play";
  EXPECT_TRUE(ended) << "the play did not end";
  ASSERT_EQ(lumora_set_log_callback(nullptr, nullptr), LUMORA_OK);
  if (mask == 0) {
    EXPECT_EQ(host.lines.load(), 0);
  } else {
    EXPECT_GT(host.sdk_lines.load(), 0);
    EXPECT_GT(host.stack_lines.load(), 0);
  }
  std::lock_guard<std::mutex> hold(host.lock);
  EXPECT_EQ(host.faults, "");
}

INSTANTIATE_TEST_SUITE_P(Masks, HostLog, ::testing::Values(0u, unsigned{LUMORA_LOG_ALL}),
                         [](const ::testing::TestParamInfo<unsigned>& i) {
                           return i.param == 0 ? std::string("MaskZero") : std::string("EveryLevel");
                         });

}  // namespace
}  // namespace lumora::e2e
