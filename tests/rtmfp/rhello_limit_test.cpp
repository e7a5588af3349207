// The RHello rate limits: the limiter on its own with explicit times, and
// the handshake of a real context answering floods of IHellos with the
// stack clock set step by step.
#include <string>
#include <vector>

#include "support/hello_packets.h"
#include "support/loopback_pair.h"
#include "rtmfp/src/rate_limit.h"
#include "sdk/settings.h"

namespace rtmfp_test {
namespace {

using Verdict = RHelloLimiter::Verdict;

constexpr int64_t kSecondUs = 1000000;

// "127.x.y.z" for the i-th of many hosts.
std::string many_host(int i) {
  return "127." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string(i & 255);
}

// --- the limiter alone ---

struct Step {
  int64_t at_us;
  std::string host;  // "*": a different host for every request
  int requests;
  int sent;  // expected
};

struct LimiterCase {
  const char* what;
  RHelloLimits limits;
  std::vector<Step> steps;
};

TEST(RtmfpRHelloLimiter, BucketsPerHostAndInTotal) {
  const int64_t t0 = 1000 * kSecondUs;
  const LimiterCase cases[] = {
      {"per host: the burst, then the rate",
       {10, 20, 0, 0},
       {{t0, "10.0.0.1", 100, 20},
        {t0 + 50000, "10.0.0.1", 5, 0},
        {t0 + 100000, "10.0.0.1", 5, 1},
        {t0 + 1100000, "10.0.0.1", 100, 10},
        {t0 + 1150000, "10.0.0.1", 100, 0},
        {t0 + 60 * kSecondUs, "10.0.0.1", 100, 20}}},  // never more than the burst
      {"hosts have their own buckets",
       {10, 20, 0, 0},
       {{t0, "10.0.0.1", 30, 20}, {t0, "10.0.0.2", 30, 20}}},
      {"the total bucket over many hosts",
       {10, 20, 50, 100},
       {{t0, "*", 300, 100}, {t0 + kSecondUs, "*", 300, 50}, {t0 + 1100000, "*", 300, 5}}},
      {"a request refused by its host takes no total token",
       {10, 2, 10, 3},
       {{t0, "10.0.0.1", 5, 2}, {t0, "10.0.0.2", 5, 1}}},
      {"a request refused in total takes no host token",
       {1, 5, 100, 3},
       {{t0, "10.0.0.1", 2, 2}, {t0, "10.0.0.2", 5, 1}, {t0 + 50000, "10.0.0.2", 5, 3}}},
      {"rate 0 turns a limit off",
       {0, 0, 0, 0},
       {{t0, "10.0.0.1", 1000, 1000}}},
      {"only the total limit",
       {0, 0, 10, 5},
       {{t0, "10.0.0.1", 10, 5}, {t0 + kSecondUs, "10.0.0.2", 20, 5}}},
      {"a clock a little behind stands still",
       {10, 20, 0, 0},
       {{t0, "10.0.0.1", 30, 20}, {t0 - 10000, "10.0.0.1", 5, 0}, {t0 + 100000, "10.0.0.1", 5, 1}}},
      {"after the clock went back an hour, hosts start over",
       {10, 20, 0, 0},
       {{t0, "10.0.0.1", 30, 20}, {t0 - 3600 * kSecondUs, "10.0.0.1", 30, 20}}},
  };
  for (const LimiterCase& c : cases) {
    SCOPED_TRACE(c.what);
    RHelloLimiter limiter;
    int distinct = 0;
    for (const Step& step : c.steps) {
      int sent = 0;
      for (int i = 0; i < step.requests; ++i) {
        std::string host = step.host == "*" ? many_host(++distinct) : step.host;
        sent += limiter.admit(host, step.at_us, c.limits) == Verdict::kSend;
      }
      EXPECT_EQ(sent, step.sent) << "at " << step.at_us - t0 << " us, host " << step.host;
    }
  }
}

// The table holds only hosts whose bucket is not full, at most kMaxHosts
// of them: a new host past that is refused, not given a fresh bucket that
// would let a flood reset a victim's bucket. Buckets that filled up again
// are forgotten; one that has not stays and keeps limiting.
TEST(RtmfpRHelloLimiter, HostTableStaysBounded) {
  const RHelloLimits limits{10, 20, 0, 0};
  const int64_t t0 = 1000 * kSecondUs;
  RHelloLimiter limiter;
  int sent = 0;
  for (int i = 0; i < 20; ++i) sent += limiter.admit("10.9.9.9", t0, limits) == Verdict::kSend;
  EXPECT_EQ(sent, 20);
  int refused = 0;
  for (int i = 0; i < 10 * static_cast<int>(RHelloLimiter::kMaxHosts); ++i) {
    Verdict v = limiter.admit(many_host(i), t0, limits);
    refused += v == Verdict::kHostTableFull;
    ASSERT_LE(limiter.host_count(), RHelloLimiter::kMaxHosts);
  }
  EXPECT_EQ(limiter.host_count(), RHelloLimiter::kMaxHosts);
  EXPECT_EQ(refused, 9 * static_cast<int>(RHelloLimiter::kMaxHosts) + 1);
  EXPECT_EQ(limiter.admit("10.9.9.9", t0, limits), Verdict::kHostLimited);

  // 1 s later the hosts that took one token are full again and forgotten;
  // the one that took 20 holds 10 and is still limited by them.
  sent = 0;
  for (int i = 0; i < 30; ++i) sent += limiter.admit("10.9.9.9", t0 + kSecondUs, limits) == Verdict::kSend;
  EXPECT_EQ(sent, 10);
  EXPECT_EQ(limiter.host_count(), 1u);
}

// --- the handshake of a context ---

class RtmfpRHelloLimit : public LoopbackTest {
 protected:
  void SetUp() override {
    LoopbackTest::SetUp();
    saved_ = lumora::settings();
    limit(10, 20, 200, 400);
  }
  void TearDown() override {
    lumora::settings_for_test() = saved_;
    LoopbackTest::TearDown();
  }
  static void limit(uint32_t host_rate, uint32_t host_burst, uint32_t total_rate, uint32_t total_burst) {
    lumora::Settings& s = lumora::settings_for_test();
    s.rtmfp_rhello_host_rate = host_rate;
    s.rtmfp_rhello_host_burst = host_burst;
    s.rtmfp_rhello_total_rate = total_rate;
    s.rtmfp_rhello_total_burst = total_burst;
  }
  // A responder that drops what it sends: every send is an RHello.
  Endpoint& responder() {
    Endpoint& e = new_endpoint();
    e.tap.drop = true;
    return e;
  }
  // `count` IHellos for `to`'s peer id, each from `sender` or (with "*")
  // from the next of many hosts, all at stack time `at_us`; the RHellos sent.
  int flood(Endpoint& to, const std::string& sender, int count, int64_t at_us) {
    size_t before = to.tap.sent.size();
    for (int i = 0; i < count; ++i) {
      std::vector<uint8_t> d = ihello_datagram(to.peer_id(), std::vector<uint8_t>(16, 0x42));
      std::string from = sender == "*" ? many_host(++distinct_) + ":5000" : sender;
      set_clock_us(at_us);
      to.impl()->on_recv(from.c_str(), d.data(), d.size());
    }
    return static_cast<int>(to.tap.sent.size() - before);
  }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  lumora::Settings saved_;
  int distinct_ = 0;
};

// 100 IHellos from one address get exactly the burst of 20 RHellos, then
// about 10 for each second the clock moves on; other ports of that host
// share its bucket, another host has its own. (The times keep half a token
// away from a whole one: the stack clock runs on by microseconds between
// set_clock_us and the handshake reading it.)
TEST_F(RtmfpRHelloLimit, OneHostGetsTheBurstThenTheRate) {
  Endpoint& b = responder();
  const int64_t t0 = now_us() + 1000 * kSecondUs;
  struct Case {
    const char* what;
    std::string sender;
    int64_t at_us;
    int sent;
  };
  const Case cases[] = {
      {"the burst", "127.0.0.5:4000", t0, 20},
      {"same host, another port", "127.0.0.5:4001", t0, 0},
      {"another host", "127.0.0.6:4000", t0, 20},
      {"1.05 s later", "127.0.0.5:4000", t0 + 1050000, 10},
      {"2.05 s later", "127.0.0.5:4000", t0 + 2050000, 10},
      {"2.55 s later", "127.0.0.5:4000", t0 + 2550000, 5},
      {"2.55 s later, another port", "127.0.0.5:4002", t0 + 2550000, 0},
      {"5 s idle: the burst again", "127.0.0.5:4003", t0 + 7550000, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(flood(b, c.sender, 100, c.at_us), c.sent);
  }
}

// A limited RHello logs at most one line a second; the line counts the
// RHellos held back since the previous one.
TEST_F(RtmfpRHelloLimit, LimitLogLineComesOnceASecondWithACount) {
  Endpoint& b = responder();
  const int64_t t0 = now_us() + 1000 * kSecondUs;
  const std::string line = "Handshake::SendRHello, rate limited (host limit), not sent to:127.0.0.5:4000, ";
  testing::internal::CaptureStdout();
  EXPECT_EQ(flood(b, "127.0.0.5:4000", 100, t0), 20);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(out, "rate limited"), 1) << out;
  EXPECT_NE(out.find(line + "1 not sent since the last such line"), std::string::npos) << out;

  testing::internal::CaptureStdout();
  EXPECT_EQ(flood(b, "127.0.0.5:4000", 100, t0 + 550000), 5);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(out, "rate limited"), 0) << out;

  // 79 + 95 held back without a line, and this one.
  testing::internal::CaptureStdout();
  EXPECT_EQ(flood(b, "127.0.0.5:4000", 100, t0 + 1550000), 10);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(out, "rate limited"), 1) << out;
  EXPECT_NE(out.find(line + "175 not sent since the last such line"), std::string::npos) << out;
}

// Many hosts together meet the total bucket, however few RHellos each of
// them gets; hosts whose bucket has filled up again leave the table. (A
// total rate of 20 a second keeps the times half a token, 25 ms, away from
// a whole one.)
TEST_F(RtmfpRHelloLimit, ManyHostsMeetTheTotalLimit) {
  limit(10, 20, 20, 40);
  Endpoint& b = responder();
  const int64_t t0 = now_us() + 1000 * kSecondUs;
  testing::internal::CaptureStdout();
  EXPECT_EQ(flood(b, "*", 100, t0), 40);
  EXPECT_EQ(flood(b, "*", 100, t0 + 1525000), 30);
  EXPECT_EQ(flood(b, "*", 100, t0 + 2025000), 10);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(out, "Handshake::SendRHello, rate limited (total limit)"), 2) << out;
  EXPECT_EQ(b.impl()->get_handshake()->rhello_host_count(), 10u);
}

// Without a total limit, a flood from more hosts than the table holds gets
// an RHello for each host the table can take and no more; the table stays at
// its cap and empties once the buckets have filled up again.
TEST_F(RtmfpRHelloLimit, HostTableStaysWithinItsCapUnderAFlood) {
  limit(10, 20, 0, 0);
  Endpoint& b = responder();
  const Handshake& handshake = *b.impl()->get_handshake();
  const int64_t t0 = now_us() + 1000 * kSecondUs;
  const int cap = static_cast<int>(RHelloLimiter::kMaxHosts);
  testing::internal::CaptureStdout();
  EXPECT_EQ(flood(b, "*", 3 * cap, t0), cap);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(handshake.rhello_host_count(), RHelloLimiter::kMaxHosts);
  EXPECT_NE(out.find("rate limited (host table full)"), std::string::npos);
  EXPECT_EQ(flood(b, "*", 1, t0 + 200000), 1);
  EXPECT_EQ(handshake.rhello_host_count(), 1u);
}

}  // namespace
}  // namespace rtmfp_test
