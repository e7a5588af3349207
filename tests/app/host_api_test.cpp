// What a host sets and reads before and around lumora_init: the options,
// the log sink and mask, the named result codes and the versions; each
// case in a fresh process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lumora/lumora_c.h"
#include "sdk/platform.h"
#include "sdk/settings.h"

namespace lumora {
namespace {

std::string option(const char* name) {
  char out[256];
  int rc = lumora_get_option(name, out, sizeof out);
  return rc == LUMORA_OK ? out : "<" + std::string(lumora_strerror(rc)) + ">";
}

TEST(HostOptions, SetAndReadBackBeforeInit) {
  struct Case {
    const char* name;
    const char* value;
    const char* read_back;
  } cases[] = {
      {"tracker_service", "https://tracker.example:8443/base", "https://tracker.example:8443/base"},
      {"http_dns", "http://10.1.2.3", "http://10.1.2.3"},
      {"rendezvous_address", "192.0.2.7", "192.0.2.7"},
      {"rewrite_host_pattern", "", ""},
      {"domain", "live.example.org", "live.example.org"},
      {"loopback_ports", "30000-30009", "30000-30009"},
      {"rtmfp_ports", "40000", "40000-40000"},
      {"log_mask", "0x6", "6"},
      {"max_player_connections", "8", "8"},
      {"max_plays", "3", "3"},
      {"rtmfp_rhello_total_rate", "0", "0"},
      {"p2p_edge_rescue", "off", "false"},
      {"rtmfp_default_key", "00112233445566778899aabbccddeeff", "(set)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lumora_set_option(c.name, c.value), LUMORA_OK) << c.name;
    EXPECT_EQ(option(c.name), c.read_back) << c.name;
  }
  // The settings the SDK reads are the ones set.
  EXPECT_EQ(settings().tracker_service, "https://tracker.example:8443/base");
  EXPECT_EQ(settings().loopback_port_first, 30000);
  EXPECT_EQ(settings().loopback_port_last, 30009);
  EXPECT_EQ(settings().max_plays, 3u);
  EXPECT_FALSE(settings().p2p_edge_rescue);
  EXPECT_EQ(settings().rtmfp_default_key_hex, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(lumora_get_log_mask(), 6u);
}

TEST(HostOptions, RefusedCallsNameTheirReasonAndChangeNothing) {
  const std::string tracker = option("tracker_service");
  const std::string ports = option("loopback_ports");
  struct Case {
    const char* name;
    const char* value;
    int rc;
  } cases[] = {
      {"no_such_option", "1", LUMORA_ERR_UNKNOWN_OPTION},
      {"Tracker_Service", "http://x", LUMORA_ERR_UNKNOWN_OPTION},
      {"tracker_service", "ftp://x", LUMORA_ERR_BAD_VALUE},
      {"tracker_service", "http://", LUMORA_ERR_BAD_VALUE},
      {"tracker_service", "http://a b", LUMORA_ERR_BAD_VALUE},
      {"rendezvous_address", "300.1.1.1", LUMORA_ERR_BAD_VALUE},
      {"rendezvous_address", "host.example", LUMORA_ERR_BAD_VALUE},
      {"domain", "", LUMORA_ERR_BAD_VALUE},
      {"domain", "a/b", LUMORA_ERR_BAD_VALUE},
      {"loopback_ports", "2000-1000", LUMORA_ERR_BAD_VALUE},
      {"loopback_ports", "0-10", LUMORA_ERR_BAD_VALUE},
      {"loopback_ports", "1-65536", LUMORA_ERR_BAD_VALUE},
      {"loopback_ports", "10-", LUMORA_ERR_BAD_VALUE},
      {"log_mask", "16", LUMORA_ERR_BAD_VALUE},
      {"log_mask", "-1", LUMORA_ERR_BAD_VALUE},
      {"max_plays", "0", LUMORA_ERR_BAD_VALUE},
      {"max_plays", "12abc", LUMORA_ERR_BAD_VALUE},
      {"max_plays", "99999999999999999999", LUMORA_ERR_BAD_VALUE},
      {"rtmfp_rhello_host_rate", "1000001", LUMORA_ERR_BAD_VALUE},
      {"p2p_edge_rescue", "yes please", LUMORA_ERR_BAD_VALUE},
      {"rtmfp_default_key", "0011", LUMORA_ERR_BAD_VALUE},
      {"rtmfp_default_key", "zz112233445566778899aabbccddeeff", LUMORA_ERR_BAD_VALUE},
  };
  for (const Case& c : cases) EXPECT_EQ(lumora_set_option(c.name, c.value), c.rc) << c.name << "=" << c.value;
  EXPECT_EQ(lumora_set_option(nullptr, "1"), LUMORA_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(lumora_set_option("max_plays", nullptr), LUMORA_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(option("tracker_service"), tracker);
  EXPECT_EQ(option("loopback_ports"), ports);
  EXPECT_EQ(option("nope"), "<unknown option>");
  char small[4];
  EXPECT_EQ(lumora_get_option("tracker_service", small, sizeof small), LUMORA_ERR_NO_ROOM);
  EXPECT_STREQ(small, "");
}

// Once the SDK has started only the log mask may change; a start that
// failed leaves the options open, so the host can mend one and try again.
TEST(HostOptions, OnlyTheLogMaskChangesOnceStarted) {
  // Every port of a one-port range taken: the start fails and says why.
  int held = platform::tcp_socket();
  sockaddr_in a = platform::loopback_address(0);
  ASSERT_EQ(platform::bind_ipv4(held, a), 0);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&bound), &len), 0);
  const std::string taken = std::to_string(ntohs(bound.sin_port));
  ASSERT_EQ(lumora_set_option("loopback_ports", taken.c_str()), LUMORA_OK);
  EXPECT_EQ(lumora_init_ex(), LUMORA_ERR_NO_PORT);
  char out[64];
  EXPECT_EQ(lumora_playurl_rewrite("http://h/x.flv", out, sizeof out), LUMORA_ERR_NOT_RUNNING);
  close(held);

  EXPECT_EQ(lumora_set_option("loopback_ports", "2017-2216"), LUMORA_OK);
  ASSERT_EQ(lumora_init_ex(), LUMORA_OK);
  EXPECT_EQ(lumora_init_ex(), LUMORA_OK);  // running already
  EXPECT_EQ(lumora_playurl_rewrite("http://h/x.flv", out, sizeof out), LUMORA_OK);
  EXPECT_EQ(lumora_set_option("tracker_service", "http://other.example"), LUMORA_ERR_TOO_LATE);
  EXPECT_EQ(lumora_set_option("max_plays", "2"), LUMORA_ERR_TOO_LATE);
  EXPECT_EQ(lumora_set_option("no_such_option", "2"), LUMORA_ERR_UNKNOWN_OPTION);
  EXPECT_EQ(lumora_set_option("log_mask", "4"), LUMORA_OK);
  EXPECT_EQ(lumora_get_log_mask(), 4u);
  lumora_release();
  EXPECT_EQ(lumora_set_option("max_plays", "2"), LUMORA_ERR_TOO_LATE);  // the worker still runs
}

TEST(HostCodes, EveryCodeHasItsOwnName) {
  std::set<std::string> names;
  for (int code = LUMORA_OK; code >= LUMORA_ERR_IN_CALLBACK; --code) {
    std::string name = lumora_strerror(code);
    EXPECT_NE(name, "unknown result") << code;
    EXPECT_TRUE(names.insert(name).second) << code << " shares its name " << name;
  }
  EXPECT_STREQ(lumora_strerror(LUMORA_ERR_IN_CALLBACK - 1), "unknown result");
  EXPECT_STREQ(lumora_strerror(1), "unknown result");
  EXPECT_STREQ(lumora_strerror(LUMORA_ERR_NO_PORT), "no free loopback port");
}

TEST(HostCodes, HeaderVersionIsTheLibrarys) {
  EXPECT_STREQ(lumora_version(), LUMORA_VERSION_STRING);
  EXPECT_EQ(std::string(LUMORA_VERSION_STRING), std::to_string(LUMORA_VERSION_MAJOR) + "." +
                                                    std::to_string(LUMORA_VERSION_MINOR) + "." +
                                                    std::to_string(LUMORA_VERSION_PATCH));
}

// A host's log: lines come to its callback, with their levels, and none to
// standard output; NULL gives standard output back.
struct HostLog {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<int, std::string>> lines;
  int nested = 0;
  static void on_line(int level, const char* line, void* user) {
    auto* self = static_cast<HostLog*>(user);
    // The callback may not swap itself.
    int rc = lumora_set_log_callback(nullptr, nullptr);
    std::lock_guard<std::mutex> hold(self->lock);
    if (rc == LUMORA_ERR_IN_CALLBACK) ++self->nested;
    self->lines.emplace_back(level, line);
    self->changed.notify_all();
  }
  bool wait_for(const std::string& text) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(10), [&] {
      for (auto& l : lines)
        if (l.second.find(text) != std::string::npos) return true;
      return false;
    });
  }
};

TEST(HostLog, LinesGoToTheCallbackAtTheMaskInForce) {
  HostLog log;
  ASSERT_EQ(lumora_set_log_mask(16), LUMORA_ERR_BAD_VALUE);
  ASSERT_EQ(lumora_set_log_mask(LUMORA_LOG_STATE | LUMORA_LOG_ERROR), LUMORA_OK);
  ASSERT_EQ(lumora_set_log_callback(&HostLog::on_line, &log), LUMORA_OK);
  testing::internal::CaptureStdout();
  ASSERT_EQ(lumora_init_ex(), LUMORA_OK);
  ASSERT_TRUE(log.wait_for("[STATE]lumorasdk has init."));
  lumora_release();
  ASSERT_TRUE(log.wait_for("[STATE]lumorasdk has release."));
  ASSERT_EQ(lumora_set_log_callback(nullptr, nullptr), LUMORA_OK);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  std::lock_guard<std::mutex> hold(log.lock);
  for (auto& l : log.lines) {
    EXPECT_TRUE(l.first == LUMORA_LOG_STATE || l.first == LUMORA_LOG_ERROR) << l.first << " " << l.second;
    EXPECT_NE(l.second.back(), '\n') << l.second;
  }
  EXPECT_EQ(log.nested, static_cast<int>(log.lines.size()));
}

}  // namespace
}  // namespace lumora
