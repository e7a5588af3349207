/*
 * Drives the name resolver on the test's own thread. A test files requests through ask, pumps the
 * global worker loop with run_until, and then reads the answers that record appended in the order
 * they came. Resolver settings, counters, cache and the installed lookup function are
 * process-wide, so the fixture sets them up before a test and takes its hooks out again
 * afterwards. Replacement lookups stand in for the system resolver to force failure, delay or
 * overlap, and the HttpDns fixture adds a local service process for the HTTP path. The last two
 * tests skip the loop and feed answer texts straight to the parser.
 */
#include "http/resolver.h"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/http_dns.h"
#include "support/lab_process.h"
#include "sdk/config.h"
#include "sdk/worker_loop.h"
#include "sdk/log.h"
#include "sdk/platform.h"

namespace lumora {
namespace {

struct Answer {
  int tag;
  int result;
  std::string address;  // dotted, empty without an entry
};

// One requester: a tag and where its answers go.
struct Requester {
  // Borrowed from the fixture, which has to outlive any request still pending.
  std::vector<Answer>* answers;
  int tag;
};

// The resolver hands back the opaque pointer it was given, which is how an answer finds its
// requester. The address is turned into text only on success, so a failure shows as an empty
// string and not as a dotted zero address.
void record(void* r, int result, uint32_t address) {
  auto* q = static_cast<Requester*>(r);
  std::string text = result == 0 ? platform::ipv4_text(address) : "";
  q->answers->push_back({q->tag, result, text});
}

struct Resolver : ::testing::Test {
  std::vector<Answer> answers;
  // Sized once and never grown: pending requests hold pointers to these elements, and a
  // reallocation would leave them dangling. Tags passed to ask must therefore stay within 0 to 7.
  std::vector<Requester> reqs = std::vector<Requester>(8);

  void SetUp() override {
    ASSERT_EQ(global_loop_create_standalone(), 0);
    // Configuration is shared by the whole process, so values set by an earlier test are wiped
    // first; the HTTP DNS switch has to be set after this reset to hold.
    config_reset_defaults();
    config().http_dns_enable = 0;
    resolver_set_name_service(&http_dns_service());  // as the SDK's start installs it
    // The tag equals the slot index, so an answer's tag names the request it belongs to.
    for (int i = 0; i < 8; ++i) reqs[i] = {&answers, i};
  }
  // Both hooks are global. With a null lookup the real system resolver is used again, so a
  // replacement function cannot leak into the next test.
  void TearDown() override {
    resolver_set_system_lookup_for_test(nullptr);
    resolver_set_name_service(nullptr);
  }

  // The slot's address serves as callback argument and as the waiter's identity; resolve_forget is
  // later given the same pointer. The flag picks the resolve_system entry point instead of
  // resolve.
  void ask(const std::string& host, int tag, bool system = false) {
    if (system)
      resolve_system(host, record, &reqs[tag]);
    else
      resolve(host, record, &reqs[tag]);
  }

  // Drives the worker loop on this thread until `count` answers are in.
  bool run_until(size_t count, int limit_ms = 10000) {
    // Measured on the steady clock, so a change of the wall clock cannot stretch or cut the limit.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (answers.size() < count && std::chrono::steady_clock::now() < end) {
      // Non-blocking, because a blocking call with no event ready would keep the deadline from
      // being checked. The sleep below leaves time for the lookup threads.
      event_base_loop(global_loop()->base, EVLOOP_NONBLOCK);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // More answers than asked for also count as success, so tests that need an exact number check
    // the size themselves. If enough answers are already in, the loop is not pumped at all.
    return answers.size() >= count;
  }
};

TEST_F(Resolver, LiteralsAndTheOverrideAnswerAtOnceWithoutTheCache) {
  // Runs with HTTP DNS off and on, since a literal or an overridden name has to be settled before
  // that choice matters.
  for (int dns : {0, 1}) {
    config().http_dns_enable = dns;
    answers.clear();
    ask("127.0.0.7", 1);
    resolver_set_override("origin.lumora.test", "127.0.0.5");
    ask("origin.lumora.test", 2);
    ask("origin.lumora.test", 3, true);
    // There is no run_until before this check: the three callbacks must have run inside the calls.
    // It is an ASSERT because the lines below index the vector.
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].address, "127.0.0.7");
    EXPECT_EQ(answers[1].address, "127.0.0.5");
    EXPECT_EQ(answers[2].address, "127.0.0.5");
    for (const Answer& a : answers) EXPECT_EQ(a.result, 0);
    resolver_set_override("", "");
  }
  EXPECT_EQ(resolver_cache_size(), 0u);
  EXPECT_EQ(resolver_stats().system_lookups, 0u);
  EXPECT_EQ(resolver_stats().http_dns_queries, 0u);
}

TEST_F(Resolver, LocalhostThroughTheSystemResolverThenACacheHit) {
  ask("localhost", 1);
  EXPECT_TRUE(answers.empty());  // the answer comes back through the loop
  ASSERT_TRUE(run_until(1));
  EXPECT_EQ(answers[0].result, 0);
  EXPECT_EQ(answers[0].address, "127.0.0.1");
  ask("localhost", 2);
  ASSERT_EQ(answers.size(), 2u);  // a hit answers before resolve returns
  EXPECT_EQ(answers[1].address, "127.0.0.1");
  // Still 1 after two requests, which shows that the second answer came from the cache and not
  // from a quick second lookup.
  EXPECT_EQ(resolver_stats().system_lookups, 1u);
}

TEST_F(Resolver, ANameWithoutIpv4AddressesFailsWithItsOwnLine) {
  // Only the debug bit is left on while the lookup runs, so the expected line is printed whatever
  // the mask was before. exchange returns the old mask for restoring.
  unsigned saved = log_mask.exchange(kLogBitDebug);
  testing::internal::CaptureStdout();
  ask("::1", 1);  // the system resolver knows it, as IPv6 only
  // Kept in a variable and asserted later: an ASSERT here would leave the test with stdout still
  // captured and the mask still changed.
  bool done = run_until(1);
  std::string out = testing::internal::GetCapturedStdout();
  log_mask = saved;
  ASSERT_TRUE(done);
  EXPECT_EQ(answers[0].result, -1);
  EXPECT_NE(out.find("[DEBUG]domain [::1] has no ipv4 address.\n"), std::string::npos) << out;
}

TEST_F(Resolver, WaitersShareOneQueryAndAreAnsweredInOrder) {
  // Odd tags go through resolve and even ones through resolve_system, yet all four must join the
  // same pending lookup.
  for (int tag = 1; tag <= 4; ++tag) ask("localhost", tag, tag % 2 == 0);
  EXPECT_TRUE(answers.empty());
  ASSERT_TRUE(run_until(4));
  EXPECT_EQ(resolver_stats().system_lookups, 1u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(answers[i].tag, i + 1);
    EXPECT_EQ(answers[i].result, 0);
    EXPECT_EQ(answers[i].address, "127.0.0.1");
  }
}

TEST_F(Resolver, AnEntryExpiresAfterDnsCacheTime) {
  // The entry lives 50 ms: the second request follows at once and hits, while the third comes
  // after a sleep of 80 ms and misses.
  config().dns_cache_time = 50;
  ask("localhost", 1);
  ASSERT_TRUE(run_until(1));
  ask("localhost", 2);
  EXPECT_EQ(answers.size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  ask("localhost", 3);
  EXPECT_EQ(answers.size(), 2u);  // expired: queried again
  ASSERT_TRUE(run_until(3));
  EXPECT_EQ(answers[2].address, "127.0.0.1");
  EXPECT_EQ(resolver_stats().system_lookups, 2u);
  EXPECT_EQ(resolver_cache_size(), 1u);  // the same node was reused
}

TEST_F(Resolver, ASweepEveryFiveSecondsRemovesExpiredNodes) {
  // Timeline: the entry expires about 10 ms after its answer, the request at about 4000 ms comes
  // before the sweep due at 5000 ms, and the one at about 5100 ms triggers it.
  config().dns_cache_time = 10;
  ask("localhost", 1);  // the first call sweeps and sets the next sweep
  ASSERT_TRUE(run_until(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  // A literal adds no cache node of its own but still passes the sweep check, so the size shows
  // only what happened to the localhost node.
  ask("127.0.0.1", 2);
  EXPECT_EQ(resolver_cache_size(), 1u);  // expired, but no sweep is due yet
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ask("127.0.0.1", 3);
  EXPECT_EQ(resolver_cache_size(), 0u);
}

int fail_lookup(const char*, uint32_t*) { return -1; }

TEST_F(Resolver, AFailedLookupFailsEveryWaiterAndLeavesTheCache) {
  resolver_set_system_lookup_for_test(fail_lookup);
  ask("localhost", 1);
  ask("localhost", 2);
  ASSERT_TRUE(run_until(2));
  for (const Answer& a : answers) EXPECT_EQ(a.result, -1);
  EXPECT_EQ(answers[0].tag, 1);
  EXPECT_EQ(resolver_cache_size(), 0u);
  resolver_set_system_lookup_for_test(nullptr);
  ask("localhost", 3);  // not remembered as failed: queried again
  ASSERT_TRUE(run_until(3));
  EXPECT_EQ(answers[2].result, 0);
  // One lookup shared by the two failed waiters plus one for the retry.
  EXPECT_EQ(resolver_stats().system_lookups, 2u);
}

// A lookup that answers only once the test lets it.
std::atomic<bool> g_release{false};
// Polls for at most 5000 rounds of 1 ms, so a test that ends early cannot hold the lookup thread
// forever. The address is stored in network byte order.
int gated_lookup(const char*, uint32_t* address) {
  for (int i = 0; i < 5000 && !g_release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  *address = htonl(INADDR_LOOPBACK);
  return 0;
}

TEST_F(Resolver, AForgottenWaiterIsNotCalledAndTheOthersAre) {
  // The flag is global and stays set after a run, so it is closed again before any request is
  // filed.
  g_release = false;
  resolver_set_system_lookup_for_test(gated_lookup);
  ask("gated.lumora.test", 1);
  ask("gated.lumora.test", 2);
  ask("gated.lumora.test", 3);
  // Done while the gate still holds the lookup back, so the waiter is certain to be pending when
  // it is removed.
  resolve_forget(&reqs[2]);
  g_release = true;
  ASSERT_TRUE(run_until(2));
  EXPECT_FALSE(run_until(3, 200));  // nothing more comes
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].tag, 1);
  EXPECT_EQ(answers[1].tag, 3);
  EXPECT_EQ(resolver_cache_size(), 1u);  // the answer stays cached for later askers
}

// Lookups run one thread each: every lookup waits here until all three
// have started, which only happens when they run at the same time.
std::atomic<int> g_started{0};
int concurrent_lookup(const char* host, uint32_t* address) {
  // Counted before waiting, so each thread includes itself. Run one after another, the first
  // lookup would see a count of 1 until its wait ran out and then fail.
  ++g_started;
  for (int i = 0; i < 5000 && g_started.load() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (g_started.load() < 3) return -1;
  return platform::parse_ipv4(host[0] == 'a' ? "127.0.0.11" : "127.0.0.12", address) ? 0 : -1;
}

TEST_F(Resolver, SeveralSystemLookupsRunAtOnce) {
  resolver_set_system_lookup_for_test(concurrent_lookup);
  ask("a.lumora.test", 1);
  ask("b.lumora.test", 2);
  ask("c.lumora.test", 3);
  ASSERT_TRUE(run_until(3));
  for (const Answer& a : answers) EXPECT_EQ(a.result, 0) << a.tag;
  EXPECT_EQ(resolver_stats().system_lookups, 3u);
}

// The real system resolver for "localhost", never for another name: a
// fallback of these tests must not send a query off this machine.
int localhost_only(const char* host, uint32_t* address) {
  // Refusing other names also makes a wrong fallback visible: it fails instead of finding some
  // address.
  if (std::string(host) != "localhost") return -1;
  std::vector<uint32_t> all;
  if (platform::resolve_ipv4(host, &all) != 0) return -1;
  *address = all.front();
  return 0;
}

struct HttpDns : Resolver {
  lab_test::LabProcess dns;

  void SetUp() override {
    // Has to come first, because the base set-up resets the configuration and turns HTTP DNS off,
    // which would undo the lines below.
    Resolver::SetUp();
    resolver_set_system_lookup_for_test(localhost_only);
    config().http_dns_enable = 2;  // any non-zero value is on
  }

  void start_double(std::vector<std::string> args) {
    // The port is known only once the process runs, so the URL is built afterwards. It ends in the
    // open domain parameter, to which the resolver adds the name.
    ASSERT_TRUE(dns.start("httpdns", "127.0.0.1", std::move(args))) << dns.log();
    config().http_dns_url = "http://127.0.0.1:" + std::to_string(dns.port) + "/dnsQuery?domain=";
  }
};

TEST_F(HttpDns, TheServicesAnswerIsUsedAndCached) {
  start_double({"--map", "localhost=127.0.0.9,127.0.0.10", "--map", "odd&name#x=127.0.0.8"});
  ask("localhost", 1);
  ask("localhost", 2);
  ASSERT_TRUE(run_until(2));
  ask("localhost", 3);  // a hit
  ASSERT_EQ(answers.size(), 3u);
  for (const Answer& a : answers) EXPECT_EQ(a.address, "127.0.0.9");
  // Three requests, one query: the second joined the first while it was pending, and the third was
  // answered from the cache.
  EXPECT_EQ(resolver_stats().http_dns_queries, 1u);
  EXPECT_EQ(resolver_stats().system_lookups, 0u);
  // The space at the end of the pattern closes the request target, so a longer name starting with
  // localhost would not match.
  EXPECT_TRUE(dns.wait_for("GET /dnsQuery?domain=localhost ", 1000)) << dns.log();

  // The name is encoded: '&' and '#' stay inside the domain parameter.
  ask("odd&name#x", 4);
  ASSERT_TRUE(run_until(4));
  EXPECT_EQ(answers[3].result, 0);
  EXPECT_EQ(answers[3].address, "127.0.0.8");
  EXPECT_EQ(resolver_stats().system_lookups, 0u);
}

TEST_F(HttpDns, EveryFailureFallsBackToTheSystemLookup) {
  config().dns_cache_time = 0;  // every request queries again
  struct FallbackCase {
    const char* what;
    std::vector<std::string> args;  // empty: nothing listens on the port
  };
  const std::vector<FallbackCase> cases = {
      {"code 1", {"--map", "localhost=127.0.0.9", "--answer", "code1"}},
      {"empty ipList", {"--map", "localhost=127.0.0.9", "--answer", "empty"}},
      {"not JSON", {"--map", "localhost=127.0.0.9", "--answer", "notjson"}},
      {"unknown name", {"--map", "other=127.0.0.9"}},
      {"broadcast address", {"--map", "localhost=255.255.255.255"}},
      {"multicast address", {"--map", "localhost=224.0.0.251"}},
      {"connection refused", {}},
  };
  // Running total: each case must add exactly one system lookup, so it reaches 7 after the seven
  // cases.
  uint64_t lookups = 0;
  for (const FallbackCase& c : cases) {
    if (c.args.empty()) {
      dns.stop();
      int fd = socket(AF_INET, SOCK_STREAM, 0);  // bound, never listening: refused
      // Port 0 lets the kernel choose a free port, which getsockname then reads back for the URL.
      sockaddr_in a = platform::loopback_address(0);
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      socklen_t len = sizeof a;
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      config().http_dns_url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/dnsQuery?domain=";
      answers.clear();
      ask("localhost", 1);
      ASSERT_TRUE(run_until(1)) << c.what;
      // Closed only after the answer is in; until then the bound socket keeps another process from
      // taking the port and accepting the connection.
      close(fd);
    } else {
      start_double(c.args);
      answers.clear();
      ask("localhost", 1);
      ask("localhost", 2);
      ASSERT_TRUE(run_until(2)) << c.what;
      // With a cache time of 0 the second request cannot be a hit, so a single GET means it joined
      // the first one's query and shared its fallback.
      EXPECT_EQ(dns.count("GET /dnsQuery?domain=localhost "), 1) << c.what;
    }
    for (const Answer& a : answers) {
      EXPECT_EQ(a.result, 0) << c.what;
      EXPECT_EQ(a.address, "127.0.0.1") << c.what;
    }
    EXPECT_EQ(resolver_stats().system_lookups, ++lookups) << c.what;
  }
  EXPECT_EQ(resolver_stats().http_dns_queries, cases.size());
}

TEST_F(HttpDns, TheServicesOwnNameTakesTheSystemLookup) {
  start_double({"--map", "origin.lumora.test=127.0.0.9"});
  // Replaces the numeric URL from start_double with one whose host is a name. Sending that name to
  // the HTTP service as well would make the query wait for itself.
  config().http_dns_url = "http://localhost:" + std::to_string(dns.port) + "/dnsQuery?domain=";
  EXPECT_TRUE(is_http_dns_host("localhost"));
  ask("origin.lumora.test", 1);  // its query first resolves "localhost"
  ASSERT_TRUE(run_until(1));
  EXPECT_EQ(answers[0].result, 0);
  EXPECT_EQ(answers[0].address, "127.0.0.9");
  EXPECT_EQ(resolver_stats().http_dns_queries, 1u);
  EXPECT_EQ(resolver_stats().system_lookups, 1u);  // for localhost only
}

TEST(HttpDnsAnswer, OnlyAWellFormedFirstAddressIsAccepted) {
  struct AnswerCase {
    const char* text;
    const char* address;  // null: refused
  };
  // The second row shows that key case is ignored. The code must be present and be the number 0:
  // the string "0" is refused. A second address in the list is not used.
  const AnswerCase cases[] = {
      {R"({"code":0,"data":{"ipList":["127.0.0.9","127.0.0.10"]}})", "127.0.0.9"},
      {R"({"CODE":0,"Data":{"IPLIST":["127.0.0.3"]}})", "127.0.0.3"},
      {R"({"code":1,"data":{"ipList":["127.0.0.9"]}})", nullptr},
      {R"({"data":{"ipList":["127.0.0.9"]}})", nullptr},
      {R"({"code":"0","data":{"ipList":["127.0.0.9"]}})", nullptr},
      {R"({"code":0,"data":{"ipList":[]}})", nullptr},
      {R"({"code":0,"data":{}})", nullptr},
      {R"({"code":0,"data":["127.0.0.9"]})", nullptr},
      {R"({"code":0,"data":{"ipList":[7]}})", nullptr},
      {R"({"code":0,"data":{"ipList":["not.an.address"]}})", nullptr},
      {R"({"code":0,"data":{"ipList":"127.0.0.9"}})", nullptr},
      {"[0]", nullptr},
      {"not json", nullptr},
      {"", nullptr},
  };
  for (const AnswerCase& c : cases) {
    Buffer b;
    buffer_init(&b);
    buffer_push(&b, c.text, static_cast<uint32_t>(strlen(c.text)));
    uint32_t address = 0;
    int rc = http_dns_parse_answer(&b, &address);
    buffer_free(&b);
    EXPECT_EQ(rc, c.address ? 0 : -1) << c.text;
    if (c.address) {
      EXPECT_EQ(platform::ipv4_text(address), c.address) << c.text;
    }
  }
}

// Only an address a connection can go to is taken; any other is refused
// with its line.
TEST(HttpDnsAnswer, OnlyAUnicastAddressIsAccepted) {
  struct AddressCase {
    const char* address;
    bool unicast;
  };
  const AddressCase cases[] = {
      {"0.0.0.0", false},        {"0.1.2.3", false},     {"255.255.255.255", false},
      {"224.0.0.1", false},      {"239.255.255.250", false}, {"240.0.0.1", false},
      {"254.1.1.1", false},      {"1.0.0.0", true},      {"127.0.0.1", true},
      {"223.255.255.255", true}, {"10.1.2.3", true},
  };
  for (const AddressCase& c : cases) {
    std::string text = std::string(R"({"code":0,"data":{"ipList":[")") + c.address + R"("]}})";
    Buffer b;
    buffer_init(&b);
    buffer_push(&b, text.data(), static_cast<uint32_t>(text.size()));
    uint32_t address = 0;
    unsigned mask = log_mask.exchange(kLogBitError);
    testing::internal::CaptureStdout();
    int rc = http_dns_parse_answer(&b, &address);
    std::string log = testing::internal::GetCapturedStdout();
    // Mask and capture are put back before the checks, so a failing row does not disturb the next
    // one.
    log_mask = mask;
    buffer_free(&b);
    EXPECT_EQ(rc, c.unicast ? 0 : -1) << c.address;
    if (c.unicast) {
      EXPECT_EQ(platform::ipv4_text(address), c.address);
      EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    } else {
      // A refused address must not reach the output parameter, which keeps its initial 0.
      EXPECT_EQ(address, 0u) << c.address;
      EXPECT_NE(log.find(std::string("[ERROR]http dns answer ") + c.address + " is not a unicast address.\n"),
                std::string::npos)
          << log;
    }
  }
}

}  // namespace
}  // namespace lumora
