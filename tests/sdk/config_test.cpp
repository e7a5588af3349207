/*
 * Checks how a tracker's JSON answer becomes the process-wide configuration and how that answer is
 * fetched. Most tests build the text from one ordered table of settings, run it through
 * config_apply_answer and compare the live Config with an expected copy prepared by the same
 * table. Reading stops at the first missing or mistyped key and keeps what came before, so the
 * table's order is part of what is tested. The last two tests fetch over HTTP: one starts a lab
 * tracker process and the SDK itself, the other calls the timer handler directly against a test
 * server.
 */
#include "sdk/config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/lab_process.h"
#include "sdk/buffer.h"
#include "app/config_fetch.h"
#include "app/sdk_context.h"
#include "sdk/log.h"
#include "sdk/worker_loop.h"
#include "sdk/settings.h"
#include "support/test_http_server.h"
#include "support/worker_loop_test.h"

namespace lumora {
namespace {

// Feeds text to the parser the way a received body would arrive, in a Buffer. Returns 0 when the
// whole answer was applied and -1 when it was refused or reading ended early; in the second case
// some settings may already have changed.
int apply(const std::string& text) {
  Buffer b;
  buffer_init(&b);
  buffer_push(&b, text.data(), static_cast<uint32_t>(text.size()));
  int rc = config_apply_answer(&b);
  buffer_free(&b);
  return rc;
}

// One setting of MobileParamList: its key, a JSON value and the field it sets.
struct Setting {
  std::string key;
  // Raw JSON pasted in as it stands, so a string value carries its own quotes.
  std::string json;
  // Makes the change that json should cause, on an expected Config rather than the live one. The
  // two must be edited together.
  std::function<void(Config&)> expect;
};

// Every key in the order the answer is read, each with a non-default value.
const std::vector<Setting>& all_settings() {
  // A new key must stand at the place where the parser reads it: the missing-key test takes the
  // entries before an index as applied and those after it as untouched.
  static const std::vector<Setting> kList = {
      {"update_config_time", "60", [](Config& c) { c.update_config_time = 60; }},
      {"http_connect_timeout", "6", [](Config& c) { c.http_connect_timeout = 6; }},
      {"http_recv_timeout", "7", [](Config& c) { c.http_recv_timeout = 7; }},
      {"orvo_connect_timeout", "8", [](Config& c) { c.orvo_connect_timeout = 8; }},
      {"orvo_recv_timeout", "9", [](Config& c) { c.orvo_recv_timeout = 9; }},
      {"orvo_send_timeout", "10", [](Config& c) { c.orvo_send_timeout = 10; }},
      {"upload_interval", "11", [](Config& c) { c.upload_interval = 11; }},
      {"http_dns_enable", "0", [](Config& c) { c.http_dns_enable = 0; }},
      {"http_dns_url", "\"http://127.0.0.3:1/q?d=\"", [](Config& c) { c.http_dns_url = "http://127.0.0.3:1/q?d="; }},
      {"http_flv_only", "1", [](Config& c) { c.http_flv_only = 1; }},
      {"mutile_mode_enable", "1", [](Config& c) { c.mutile_mode_enable = 1; }},
      {"single_to_multile_time", "12", [](Config& c) { c.single_to_multile_time = 12; }},
      {"rtmfp_check_peer_list_interval", "13", [](Config& c) { c.rtmfp_check_peer_list_interval = 13; }},
      {"rtmfp_peer_count_min", "14", [](Config& c) { c.rtmfp_peer_count_min = 14; }},
      {"rtmfp_peer_use_max_count", "15", [](Config& c) { c.rtmfp_peer_use_max_count = 15; }},
      {"rtmfp_peer_bkj_use_max_count", "16", [](Config& c) { c.rtmfp_peer_bkj_use_max_count = 16; }},
      {"rtmfp_skj_peer_count_max", "17", [](Config& c) { c.rtmfp_skj_peer_count_max = 17; }},
      {"rtmfp_redundancy_min", "18", [](Config& c) { c.rtmfp_redundancy_min = 18; }},
      {"rtmfp_redundancy_max", "19", [](Config& c) { c.rtmfp_redundancy_max = 19; }},
      {"rtmfp_check_redundancy_interval", "2.5", [](Config& c) { c.rtmfp_check_redundancy_interval = 2.5; }},
      {"rtmfp_peer_test_cycle", "20", [](Config& c) { c.rtmfp_peer_test_cycle = 20; }},
      {"rtmfp_peer_cps_last_cnt", "21", [](Config& c) { c.rtmfp_peer_cps_last_cnt = 21; }},
      {"rtmfp_check_miss_interval", "0.25", [](Config& c) { c.rtmfp_check_miss_interval = 0.25; }},
      {"rtmfp_missdata_timeout", "22", [](Config& c) { c.rtmfp_missdata_timeout = 22; }},
      {"rtmfp_cps_per_avg", "0.5", [](Config& c) { c.rtmfp_cps_per_avg = 0.5; }},
      {"rtmfp_peer_cps_per_avg", "0.75", [](Config& c) { c.rtmfp_peer_cps_per_avg = 0.75; }},
      {"tracker_url", "\"t\"", [](Config& c) { c.tracker_url = "t"; }},
      {"mona_ip_address", "\"m\"", [](Config& c) { c.mona_ip_address = "m"; }},
      {"upload_play_start_url", "\"u1\"", [](Config& c) { c.upload_play_start_url = "u1"; }},
      {"upload_cycle_url", "\"u2\"", [](Config& c) { c.upload_cycle_url = "u2"; }},
      {"upload_ftracker_url", "\"u3\"", [](Config& c) { c.upload_ftracker_url = "u3"; }},
      {"upload_peer_url", "\"u4\"", [](Config& c) { c.upload_peer_url = "u4"; }},
      {"upload_peer_out_url", "\"u5\"", [](Config& c) { c.upload_peer_out_url = "u5"; }},
      {"upload_single_url", "\"u6\"", [](Config& c) { c.upload_single_url = "u6"; }},
      {"rtmfp_bkj_peer_count_min", "23", [](Config& c) { c.rtmfp_bkj_peer_count_min = 23; }},
      {"rtmfp_skj_peer_count_min", "24", [](Config& c) { c.rtmfp_skj_peer_count_min = 24; }},
      {"dns_cache_time", "25", [](Config& c) { c.dns_cache_time = 25; }},
      {"domain_list", "[\"a.test\",\"b.test\"]", [](Config& c) { c.domain_list = {"a.test", "b.test"}; }},
  };
  return kList;
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (char& ch : s) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  return s;
}

// The settings object without the key at `skip` (none when out of range).
std::string mobile(size_t skip = SIZE_MAX, bool upper_keys = false) {
  std::string out;
  const auto& list = all_settings();
  for (size_t i = 0; i < list.size(); ++i) {
    if (i == skip) continue;
    // The separator depends on whether anything has been written, not on the index, so leaving out
    // entry 0 does not produce a leading comma.
    out += (out.empty() ? "\"" : ",\"") + (upper_keys ? upper(list[i].key) : list[i].key) + "\":" + list[i].json;
  }
  return "{" + out + "}";
}

// Both arguments are inserted without escaping: mobile_list must be a complete JSON value, and
// uuid must contain nothing that JSON would need escaped.
std::string answer(const std::string& mobile_list, const std::string& uuid = "u-1") {
  return R"({"ResultCode":0,"ResultParamList":{"uuid":")" + uuid + R"("},"MobileParamList":)" +
         mobile_list + "}";
}

Config defaults_with_uuid(const std::string& uuid) {
  // Resets the live configuration too, not just the returned copy. Callers rely on this and must
  // call it before applying an answer, or they would wipe the result they want to compare.
  config_reset_defaults();
  Config c = config();
  c.uuid = uuid;
  return c;
}

struct ConfigTest : ::testing::Test {
  // The configuration outlives each test, and a uuid left over from one would keep the next from
  // taking its own.
  void SetUp() override { config_reset_defaults(); }
};

TEST_F(ConfigTest, AWholeAnswerSetsEveryKeyToItsField) {
  Config expected = defaults_with_uuid("u-1");
  for (const Setting& s : all_settings()) s.expect(expected);
  ASSERT_EQ(apply(answer(mobile())), 0);
  // Comparing the whole object also catches a value that lands in a field it does not belong to.
  EXPECT_TRUE(config() == expected);
  EXPECT_EQ(config().send_timeout, 5);  // no key: never changed
}

// For example, without http_dns_url the first eight settings apply.
TEST_F(ConfigTest, TheFirstMissingKeyEndsTheReadingAndKeepsTheRest) {
  const auto& list = all_settings();
  for (size_t missing = 0; missing < list.size(); ++missing) {
    // Each round starts from the defaults again. Round 0 leaves out update_config_time and so
    // expects the uuid alone to change; the last round leaves out domain_list and expects
    // everything else.
    Config expected = defaults_with_uuid("u-1");
    for (size_t i = 0; i < missing; ++i) list[i].expect(expected);
    EXPECT_EQ(apply(answer(mobile(missing))), -1) << list[missing].key;
    EXPECT_TRUE(config() == expected) << "missing " << list[missing].key;
  }
}

TEST_F(ConfigTest, RefusedAnswersChangeNothing) {
  // The refused objects carry a full set of valid settings, so one that was applied even in part
  // would show in the comparison.
  const std::string m = mobile();
  const std::vector<std::string> refused = {
      "not json",
      "",
      "[1,2]",
      R"({"ResultCode":1,"ResultParamList":{"uuid":"x"},"MobileParamList":)" + m + "}",
      R"({"ResultCode":"0","ResultParamList":{"uuid":"x"},"MobileParamList":)" + m + "}",
      R"({"ResultParamList":{"uuid":"x"},"MobileParamList":)" + m + "}",
      R"({"ResultCode":0,"MobileParamList":)" + m + "}",
      R"({"ResultCode":0,"ResultParamList":{},"MobileParamList":)" + m + "}",
      R"({"ResultCode":0,"ResultParamList":{"uuid":7},"MobileParamList":)" + m + "}",
  };
  // This has to be a copy: config() gives access to the live object, and a reference would compare
  // it with itself.
  const Config d = config();
  for (const std::string& text : refused) {
    // There is no reset between the texts. If one of them left a uuid behind, the later texts
    // without a usable uuid would no longer be refused for that reason.
    EXPECT_EQ(apply(text), -1) << text;
    EXPECT_TRUE(config() == d) << text;
  }
  // Without MobileParamList the uuid, read before it, is the only change.
  EXPECT_EQ(apply(R"({"ResultCode":0,"ResultParamList":{"uuid":"x"},"MobileParamList":[]})"), -1);
  Config expected = d;
  expected.uuid = "x";
  EXPECT_TRUE(config() == expected);
}

TEST_F(ConfigTest, TheFirstUuidIsKept) {
  ASSERT_EQ(apply(answer(mobile(), "first")), 0);
  ASSERT_EQ(apply(answer(mobile(), "second")), 0);
  EXPECT_EQ(config().uuid, "first");
  // Once a uuid is held, an answer without one is still applied.
  std::string no_uuid = R"({"ResultCode":0,"ResultParamList":{},"MobileParamList":)" + mobile() + "}";
  // The same kind of text is refused when no uuid is held yet, as the test before this one shows.
  EXPECT_EQ(apply(no_uuid), 0);
  EXPECT_EQ(config().uuid, "first");
}

TEST_F(ConfigTest, DomainListIsReplacedWhole) {
  // The defaults must hold some domains, otherwise the empty list below would prove nothing.
  ASSERT_FALSE(config().domain_list.empty());
  std::string m = mobile();
  auto with_list = [&](const std::string& list) {
    std::string text = m;
    // 19 is the length of the list being replaced: two brackets, two quoted names of 8 characters
    // each and a comma. The edit is made on a copy, so m can serve the next call.
    text.replace(text.find("[\"a.test\",\"b.test\"]"), 19, list);
    return answer(text);
  };
  ASSERT_EQ(apply(with_list("[]")), 0);
  EXPECT_TRUE(config().domain_list.empty());
  // Items that are not strings are passed over without failing the answer, and the names from
  // earlier lists do not remain.
  ASSERT_EQ(apply(with_list(R"(["x.test",5,null,"y.test"])")), 0);
  EXPECT_EQ(config().domain_list, (std::vector<std::string>{"x.test", "y.test"}));
}

// Replaces one key's value in the whole settings object.
std::string with_value(const std::string& key, const std::string& json) {
  std::string m = mobile();
  // The 3 covers the two quotes and the colon. For update_config_time the match is at 1 and the
  // key has 18 characters, so the value starts at 22. The key must be in the table, since a failed
  // search is not caught here.
  size_t at = m.find("\"" + key + "\":") + key.size() + 3;
  // An array is cut at its closing bracket because its items are separated by commas; any other
  // value ends at the first comma or brace, so a string in the table must contain neither.
  size_t end = m[at] == '[' ? m.find(']', at) + 1 : m.find_first_of(",}", at);
  return answer(m.replace(at, end - at, json));
}

TEST_F(ConfigTest, NumbersTakeTheParsersIntegerOrFloatingView) {
  struct NumberCase {
    std::string key, json;
    std::function<bool()> check;
  };
  // Integer fields drop the fraction towards zero, 5.9 to 5 and -2.7 to -2, and a number too large
  // for int is clamped to INT_MAX. Floating fields accept a whole number. http_dns_enable keeps
  // the 2 itself, while http_flv_only is only required to be non-zero.
  const std::vector<NumberCase> cases = {
      {"http_dns_enable", "2", [] { return config().http_dns_enable == 2; }},
      {"http_flv_only", "2", [] { return config().http_flv_only != 0; }},
      {"update_config_time", "5.9", [] { return config().update_config_time == 5; }},
      {"upload_interval", "-2.7", [] { return config().upload_interval == -2; }},
      {"dns_cache_time", "1e20", [] { return config().dns_cache_time == INT_MAX; }},
      {"rtmfp_check_miss_interval", "1", [] { return config().rtmfp_check_miss_interval == 1.0; }},
      {"rtmfp_peer_cps_per_avg", "3", [] { return config().rtmfp_peer_cps_per_avg == 3.0; }},
  };
  for (const NumberCase& c : cases) {
    config_reset_defaults();
    EXPECT_EQ(apply(with_value(c.key, c.json)), 0) << c.key;
    EXPECT_TRUE(c.check()) << c.key << " = " << c.json;
  }
}

TEST_F(ConfigTest, AValueOfTheWrongTypeEndsTheReadingLikeAMissingKey) {
  const Config d = config();
  EXPECT_EQ(apply(with_value("upload_interval", "\"30\"")), -1);
  EXPECT_EQ(config().orvo_send_timeout, 10);  // read before it
  EXPECT_EQ(config().upload_interval, d.upload_interval);
  EXPECT_EQ(config().http_dns_enable, d.http_dns_enable);  // after it: kept
  config_reset_defaults();
  EXPECT_EQ(apply(with_value("tracker_url", "7")), -1);
  // 0.75 belongs to the entry just before tracker_url, so reading got exactly that far.
  EXPECT_EQ(config().rtmfp_peer_cps_per_avg, 0.75);
  EXPECT_EQ(config().tracker_url, d.tracker_url);
  config_reset_defaults();
  // A bare string is not taken as a list of one name.
  EXPECT_EQ(apply(with_value("domain_list", "\"a.test\"")), -1);
  EXPECT_EQ(config().dns_cache_time, 25);
  EXPECT_EQ(config().domain_list, d.domain_list);
}

TEST_F(ConfigTest, MemberNamesMatchWithoutRegardToCase) {
  // The outer names mix upper, lower and camel case, and the settings keys are all upper case; the
  // values stay as they were.
  std::string text = R"({"RESULTCODE":0,"resultparamlist":{"UUID":"u-1"},"mobileParamList":)" +
                     mobile(SIZE_MAX, true) + "}";
  Config expected = defaults_with_uuid("u-1");
  for (const Setting& s : all_settings()) s.expect(expected);
  ASSERT_EQ(apply(text), 0);
  EXPECT_TRUE(config() == expected);
}

// What the worker loop holds, read on the worker loop itself.
struct WorkerView {
  std::string uuid;
  int update_config_time;
};

int read_on_worker(Loop*, Notifier* n, int) {
  // Copies both fields on the loop's thread, so the test thread never reads the configuration
  // while the loop may be changing it. user_data points to a promise on the waiting caller's
  // stack, which stays alive because the caller blocks until set_value.
  static_cast<std::promise<WorkerView>*>(n->user_data)->set_value({config().uuid, config().update_config_time});
  return 0;
}

WorkerView look_at_worker() {
  static Notifier& probe = *new Notifier;  // stays registered: the loop may still run it
  std::promise<WorkerView> seen;
  // Points the shared notifier at this call's promise, which must happen before it is signalled.
  notifier_init(&probe, &seen, read_on_worker);
  notifier_start(global_loop(), &probe);
  notifier_signal(global_loop(), &probe);
  // Waits without a time limit, so the loop must be running on another thread; called from the
  // loop's own thread, this would never return.
  WorkerView v = seen.get_future().get();
  notifier_stop(global_loop(), &probe);
  return v;
}

TEST_F(ConfigTest, InitFetchesAtOnceAndAgainEveryUpdateConfigTime) {
  const std::string request =
      "[tracker] GET /action.server.php?Action=RequestStartParam&tag=mb&version=5.0.2&platform=win from";
  // mkstemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/lumora-config-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string file = with_value("update_config_time", "2");  // the answer's interval: 2 s
  // Cuts the settings object out of the full answer: 18 is the length of the quoted member name
  // plus its colon, and pop_back then drops the closing brace of the outer object.
  file = file.substr(file.find("\"MobileParamList\":") + 18);
  file.pop_back();
  ASSERT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  close(fd);

  lab_test::LabProcess tracker;
  ASSERT_TRUE(tracker.start("tracker", "127.0.0.1", {"--settings", path})) << tracker.log();
  // The port is known only once the tracker has started, and the address must be in place before
  // sdk_init, which fetches at once.
  settings_for_test().tracker_service = "http://127.0.0.1:" + std::to_string(tracker.port);
  // The first re-arm uses the interval held before any answer (1 s here);
  // the answer's 2 s govern the re-arms after it.
  config().update_config_time = 1;

  // Taken before the retry loop, so at[0] includes any time spent retrying; the gaps between
  // requests do not depend on it.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200 && sdk_init() != 0; ++i)  // another test may hold the local ports
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The retry loop also ends after 200 failed attempts, about 10 seconds of waiting, so success
  // has to be checked here.
  ASSERT_GT(global_ctx()->listen_fd.load(), 0);
  std::vector<double> at;  // seconds after init of each request
  for (int n = 1; n <= 3; ++n) {
    // Waits for the nth appearance of the request in the tracker's output, as the same line comes
    // back with every fetch.
    ASSERT_TRUE(tracker.wait_for(request, 6000, n)) << tracker.log();
    at.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  unlink(path);
  // The lower bounds lie 0.1 s under the nominal gaps of 1 s and 2 s, as each request is noticed
  // with some delay. The upper bound of 1.9 s on the first gap tells a 1 s re-arm from a 2 s one.
  EXPECT_LT(at[0], 0.9);
  EXPECT_GE(at[1] - at[0], 0.9);
  EXPECT_LT(at[1] - at[0], 1.9);
  EXPECT_GE(at[2] - at[1], 1.9);
  WorkerView v = look_at_worker();
  EXPECT_EQ(v.uuid, "lab-uuid-1");  // each answer brought a new one; the first stays
  EXPECT_EQ(v.update_config_time, 2);
}

// A tracker that answers without end: the fetch ends at the 1 MiB cap with
// its line, and the configuration stays as it was.
TEST_F(ConfigTest, AnEndlessAnswerEndsTheFetchAtItsCap) {
  ASSERT_EQ(global_loop_create_standalone(), 0);
  test::TestHttpServer tracker;
  // The body opens with a complete, valid answer and no Content-Length is sent. If the
  // configuration is still unchanged at the end, data from a fetch that was cut off is not
  // applied.
  test::Reply r = test::respond({"HTTP/1.1 200 OK\r\n\r\n" + answer(mobile()) + " "});
  r.endless = true;
  tracker.push(r);
  const std::string saved = settings().tracker_service;
  settings_for_test().tracker_service = tracker.origin();
  config().http_recv_timeout = 30;  // only the cap may end it
  Config before = config();

  Timer timer;
  timer_init(&timer, nullptr, config_timer_handler);
  unsigned mask = log_mask.exchange(kLogBitError);
  testing::internal::CaptureStdout();
  config_timer_handler(global_loop(), &timer, 0);
  // The handler only starts the fetch and returns while it is still running, which is why the end
  // has to be waited for.
  EXPECT_EQ(running_config_fetches(), 1u);
  bool ended = test::run_until([] { return running_config_fetches() == 0; });
  // The handler re-arms its timer, and this one is a local variable, so it must be off the loop
  // before the test returns.
  timer_stop(global_loop(), &timer);
  std::string log = testing::internal::GetCapturedStdout();
  log_mask = mask;
  // Built while the test server's address is still set, because the expected log line contains
  // that address.
  const std::string url = config_request_url();
  // Restored ahead of the ASSERT, which leaves the test at once on failure and would carry the
  // address of a stopped server into later tests.
  settings_for_test().tracker_service = saved;
  ASSERT_TRUE(ended) << log;
  EXPECT_NE(log.find("[ERROR]http response body over 1048576 bytes, url=[" + url + "].\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(config().uuid, before.uuid);
  EXPECT_EQ(config().update_config_time, before.update_config_time);
}

}  // namespace
}  // namespace lumora
