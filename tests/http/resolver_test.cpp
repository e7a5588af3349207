#include "http/resolver.h"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sdk/config.h"
#include "sdk/global_ctx.h"
#include "sdk/platform.h"

namespace lumora {
namespace {

struct answer {
  int tag;
  int result;
  std::string address;  // dotted, empty without an entry
};

// One requester: a tag and where its answers go.
struct requester {
  std::vector<answer>* answers;
  int tag;
};

void record(void* r, lm_resolver_entry* e, int result) {
  auto* q = static_cast<requester*>(r);
  std::string text = e ? platform::ipv4_text(e->address.sin_addr.s_addr) : "";
  q->answers->push_back({q->tag, result, text});
  resolver_entry_unref(e);
}

struct Resolver : ::testing::Test {
  std::vector<answer> answers;
  std::vector<requester> reqs = std::vector<requester>(8);

  void SetUp() override {
    ASSERT_EQ(global_loop_create_for_test(), 0);
    config_reset_defaults();
    config().http_dns_enable = 0;
    for (int i = 0; i < 8; ++i) reqs[i] = {&answers, i};
  }
  void TearDown() override { resolver_set_system_lookup_for_test(nullptr); }

  void ask(const std::string& host, int tag, bool system = false) {
    if (system)
      resolve_system(host, record, &reqs[tag]);
    else
      resolve(host, record, &reqs[tag]);
  }

  // Drives the worker loop on this thread until `count` answers are in.
  bool run_until(size_t count, int limit_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (answers.size() < count && std::chrono::steady_clock::now() < end) {
      event_base_loop(global_loop()->base, EVLOOP_NONBLOCK);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return answers.size() >= count;
  }
};

TEST_F(Resolver, LiteralsAndTheOverrideAnswerAtOnceWithoutTheCache) {
  for (int dns : {0, 1}) {
    config().http_dns_enable = dns;
    answers.clear();
    ask("127.0.0.7", 1);
    resolver_set_override("origin.lumora.test", "127.0.0.5");
    ask("origin.lumora.test", 2);
    ask("origin.lumora.test", 3, true);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].address, "127.0.0.7");
    EXPECT_EQ(answers[1].address, "127.0.0.5");
    EXPECT_EQ(answers[2].address, "127.0.0.5");
    for (const answer& a : answers) EXPECT_EQ(a.result, 0);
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
  EXPECT_EQ(resolver_stats().system_lookups, 1u);
}

TEST_F(Resolver, WaitersShareOneQueryAndAreAnsweredInOrder) {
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

int fail_lookup(const char*, uint32_t*) { return -1; }

TEST_F(Resolver, AFailedLookupFailsEveryWaiterAndLeavesTheCache) {
  resolver_set_system_lookup_for_test(fail_lookup);
  ask("localhost", 1);
  ask("localhost", 2);
  ASSERT_TRUE(run_until(2));
  for (const answer& a : answers) EXPECT_EQ(a.result, -1);
  EXPECT_EQ(answers[0].tag, 1);
  EXPECT_EQ(resolver_cache_size(), 0u);
  resolver_set_system_lookup_for_test(nullptr);
  ask("localhost", 3);  // not remembered as failed: queried again
  ASSERT_TRUE(run_until(3));
  EXPECT_EQ(answers[2].result, 0);
  EXPECT_EQ(resolver_stats().system_lookups, 2u);
}

}  // namespace
}  // namespace lumora
