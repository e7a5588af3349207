#include "rtmfp/src/bbr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace rtmfp {
namespace {

struct BbrDeleter {
  void operator()(BbrState* s) const { bbr_destroy(s); }
};
using Bbr = std::unique_ptr<BbrState, BbrDeleter>;

constexpr uint32_t kMs = 1000;
constexpr uint32_t kInitialPacingRate = 1049472;  // 10 chunks per 25 ms at the Startup gain
constexpr uint32_t kNoRtt = 0xFFFFFFFFu;

// A path in simulated time. Chunks pass an optional token-bucket policer
// (which drops what exceeds its rate), queue at a bottleneck that forwards one
// chunk every `gap_us`, and are acknowledged `prop_us` after leaving it. The
// sender always has data and runs a send pass every 2 ms, stamping each chunk
// as the send flow does; every arriving acknowledgement is one bbr_on_ack
// with the chunks it covers (`ack_every`, 1 unless set), the RTT and stamp of
// the latest of them, and the drops before it as losses. With `ack_burst_us`
// the acknowledgements are held and released together at multiples of it,
// reaching the sender 5 µs apart (ack compression). Drops with nothing
// delivered after them are reported by a timeout (acked 0), as the send
// flow's monitor does.
class LinkSim {
 public:
  struct Path {
    uint32_t gap_us;
    uint32_t prop_us;
    uint32_t policer_gap_us = 0;  // 0: no policer
    uint32_t policer_bucket = 0;  // chunks
    uint32_t ack_every = 1;       // chunks per acknowledgement
    uint32_t ack_burst_us = 0;     // 0: every acknowledgement on its own
  };

  LinkSim(uint32_t start, Path path) : start_(start), path_(path), bbr_(bbr_create(start)) {
    policer_credit_ = uint64_t{path.policer_gap_us} * path.policer_bucket;
  }

  BbrState* bbr() const { return bbr_.get(); }
  uint64_t elapsed() const { return t_; }  // µs since the start
  uint32_t now() const { return start_ + static_cast<uint32_t>(t_); }
  int32_t last_rtt() const { return last_rtt_; }
  uint64_t acked() const { return acked_; }
  void set_propagation(uint32_t us) { path_.prop_us = us; }
  void set_gap(uint32_t us) { path_.gap_us = us; }
  void set_sending(bool on) { sending_ = on; }

  enum class Event { kSendPass, kAck, kTimeout };

  // Processes the next event and returns what it was.
  Event step() {
    uint64_t timeout = pending_drops_ > 0 ? pending_since_ + 2 * uint64_t{path_.prop_us} + 20 * kMs
                                         : UINT64_MAX;
    uint64_t ack_at = queue_.empty() ? UINT64_MAX : queue_.front().ack_at;
    if (ack_at <= next_pass_ && ack_at <= timeout) {
      Chunk c = queue_.front();
      queue_.pop_front();
      t_ = c.ack_at;
      last_rtt_ = static_cast<int32_t>(c.ack_at - c.sent_at);
      acked_ += c.count;
      bbr_on_ack(bbr(), now(), last_rtt_, c.count, c.losses_before, false, &c.stamp);
      return Event::kAck;
    }
    if (timeout <= next_pass_) {
      t_ = timeout;
      bbr_on_ack(bbr(), now(), last_rtt_, 0, pending_drops_, false, nullptr);
      pending_drops_ = 0;
      return Event::kTimeout;
    }
    t_ = next_pass_;
    next_pass_ += 2 * kMs;
    uint32_t n = sending_ ? bbr_send_quota(bbr(), now()) : 0;
    const BbrSendStamp stamp = bbr_stamp_send(bbr(), now());
    for (uint32_t i = 0; i < n; ++i) send(stamp);
    if (n > 0) bbr_on_sent(bbr(), n, now());
    return Event::kSendPass;
  }

  void run_for(uint64_t us) {
    uint64_t end = t_ + us;
    while (t_ < end) step();
  }

 private:
  struct Chunk {
    uint64_t sent_at;
    uint64_t ack_at;
    uint32_t losses_before;
    uint32_t count;
    BbrSendStamp stamp;
  };

  bool policer_passes() {
    if (path_.policer_gap_us == 0) return true;
    uint64_t cap = uint64_t{path_.policer_gap_us} * path_.policer_bucket;
    policer_credit_ += t_ - policer_last_;
    policer_last_ = t_;
    if (policer_credit_ > cap) policer_credit_ = cap;
    if (policer_credit_ < path_.policer_gap_us) return false;
    policer_credit_ -= path_.policer_gap_us;
    return true;
  }

  void send(const BbrSendStamp& stamp) {
    if (!policer_passes()) {
      if (pending_drops_++ == 0) pending_since_ = t_;
      return;
    }
    last_depart_ = (last_depart_ > t_ ? last_depart_ : t_) + path_.gap_us;
    if (++unacked_ < path_.ack_every) return;  // acknowledged with a later chunk
    uint64_t ack_at = last_depart_ + path_.prop_us;
    if (path_.ack_burst_us != 0) ack_at = (ack_at + path_.ack_burst_us - 1) / path_.ack_burst_us * path_.ack_burst_us;
    if (!queue_.empty() && ack_at < queue_.back().ack_at + (path_.ack_burst_us != 0 ? 5 : 0)) {
      ack_at = queue_.back().ack_at + (path_.ack_burst_us != 0 ? 5 : 0);
    }
    queue_.push_back(Chunk{t_, ack_at, pending_drops_, unacked_, stamp});
    unacked_ = 0;
    pending_drops_ = 0;
  }

  uint32_t start_;
  Path path_;
  Bbr bbr_;
  uint64_t t_ = 0;
  uint64_t next_pass_ = 0;
  uint64_t last_depart_ = 0;
  uint64_t policer_credit_ = 0;
  uint64_t policer_last_ = 0;
  uint32_t pending_drops_ = 0;
  uint32_t unacked_ = 0;
  uint64_t pending_since_ = 0;
  int32_t last_rtt_ = 0;
  uint64_t acked_ = 0;
  bool sending_ = true;
  std::deque<Chunk> queue_;
};

constexpr uint32_t kGainCycle[8] = {320, 192, 256, 256, 256, 256, 256, 256};

Bbr make_bbr(uint32_t now) {
  Bbr s(bbr_create(now));
  EXPECT_NE(s, nullptr);
  return s;
}

// --- send quota ---

TEST(RtmfpBbr, FreshStateStartsInStartupAndSendsTheInitialWindow) {
  struct Case {
    uint32_t created_at;
    uint32_t first_quota;
  } cases[] = {
      {1000000000u, 10},  // budget far above the window
      {0x80000000u, 10},  // the signed boundary
      {0xFFFFF000u, 10},  // just before the wrap
      {5000u, 5},         // 5 ms after time 0: 5247 bytes of budget
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.created_at);
    Bbr s = make_bbr(c.created_at);
    EXPECT_EQ(bbr_mode(s.get()), BbrMode::kStartup);
    EXPECT_EQ(bbr_pacing_gain(s.get()), 739u);
    EXPECT_EQ(bbr_cwnd_gain(s.get()), 739u);
    EXPECT_FALSE(bbr_full_bw_reached(s.get()));
    EXPECT_EQ(bbr_cwnd(s.get()), 10u);
    EXPECT_EQ(bbr_in_flight(s.get()), 0u);
    EXPECT_EQ(bbr_pacing_rate(s.get()), kInitialPacingRate);
    EXPECT_EQ(bbr_min_rtt(s.get()), kNoRtt);
    EXPECT_EQ(bbr_bw_pps(s.get()), 274u);  // the floor: no sample yet
    EXPECT_EQ(bbr_send_quota(s.get(), c.created_at), c.first_quota);
  }
}

TEST(RtmfpBbr, PacingBudgetGrowsWithTimeSinceTheLastSend) {
  const uint32_t t0 = 0xFFFFF800u;  // the later times wrap past 0
  struct Case {
    uint32_t since_us;
    uint32_t chunks;  // 1 049 472 B/s × since / 10^6, in 909-byte chunks
  } cases[] = {{0, 0}, {866, 0}, {867, 1}, {2000, 2}, {8661, 9}, {8662, 9}, {9000, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since_us);
    Bbr s = make_bbr(t0 - 100000);
    bbr_on_sent(s.get(), 1, t0);
    EXPECT_EQ(bbr_send_quota(s.get(), t0 + c.since_us), c.chunks);
  }
  // Unspent budget accumulates while nothing is sent, and the window bounds it.
  Bbr s = make_bbr(t0 - 100000);
  bbr_on_sent(s.get(), 4, t0);
  EXPECT_EQ(bbr_send_quota(s.get(), t0 + 2000), 2u);
  EXPECT_EQ(bbr_send_quota(s.get(), t0 + 4000), 4u);
  EXPECT_EQ(bbr_send_quota(s.get(), t0 + 100000), 6u);  // cwnd 10 − 4 in flight
  bbr_on_sent(s.get(), 6, t0 + 100000);
  EXPECT_EQ(bbr_send_quota(s.get(), t0 + 200000), 0u);  // window full
  bbr_on_sent(s.get(), 5, t0 + 200000);                 // the flow may overshoot it
  EXPECT_EQ(bbr_send_quota(s.get(), t0 + 300000), 0u);
}

TEST(RtmfpBbr, PacingBudgetIsCappedAt65536Bytes) {
  // A 10 000 chunks/s, 50 ms path gives a window of about 1000 chunks.
  LinkSim sim(1000000000u, {100, 50 * kMs});
  sim.run_for(2000000);
  sim.set_sending(false);
  sim.run_for(200000);  // every acknowledgement is back
  BbrState* s = sim.bbr();
  ASSERT_EQ(bbr_in_flight(s), 0u);
  ASSERT_GT(bbr_cwnd(s), 500u);
  ASSERT_GT(bbr_pacing_rate(s), 8000000u);
  bbr_on_sent(s, 0, sim.now());  // an empty send pass: the budget starts again
  const uint32_t per_ms = static_cast<uint32_t>(uint64_t{bbr_pacing_rate(s)} * 1000 / 1000000 / 909);
  ASSERT_LT(per_ms, 72u);
  EXPECT_EQ(bbr_send_quota(s, sim.now() + 1000), per_ms);
  EXPECT_EQ(bbr_send_quota(s, sim.now() + 1000000), 72u);  // 1 s: capped, 65536 / 909
  EXPECT_EQ(bbr_send_quota(s, sim.now() - 1), 72u);        // 2^32 − 1 µs: no overflow
}

// --- acknowledgements and losses ---

TEST(RtmfpBbr, LossOnlyEventLowersInFlightAndKeepsTheWindow) {
  struct Case {
    uint32_t in_flight;
    uint32_t losses;
    uint32_t after;
  } cases[] = {{12, 3, 9}, {3, 3, 0}, {2, 3, 0}, {12, 0xFFFFFFFFu, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.losses);
    const uint32_t t0 = 1000000000u;
    Bbr s = make_bbr(t0);
    const BbrSendStamp stamp = bbr_stamp_send(s.get(), t0);
    bbr_on_sent(s.get(), 20, t0);
    bbr_on_ack(s.get(), t0 + 50000, 50000, 8, 0, false, &stamp);  // window grows to 18
    ASSERT_EQ(bbr_cwnd(s.get()), 18u);
    bbr_add_in_flight(s.get(), int64_t{c.in_flight} - 12);
    ASSERT_EQ(bbr_in_flight(s.get()), c.in_flight);
    bbr_on_ack(s.get(), t0 + 60000, 50000, 0, c.losses, false, nullptr);
    EXPECT_EQ(bbr_in_flight(s.get()), c.after);
    EXPECT_EQ(bbr_cwnd(s.get()), 18u);
  }
  // With an acknowledgement the losses do shrink the window, to the floor at most.
  const uint32_t t0 = 1000000000u;
  Bbr s = make_bbr(t0);
  const BbrSendStamp stamp = bbr_stamp_send(s.get(), t0);
  bbr_on_sent(s.get(), 20, t0);
  bbr_on_ack(s.get(), t0 + 50000, 50000, 8, 0, false, &stamp);
  bbr_on_ack(s.get(), t0 + 60000, 50000, 1, 100, false, &stamp);
  EXPECT_EQ(bbr_cwnd(s.get()), 10u);
  EXPECT_EQ(bbr_in_flight(s.get()), 0u);
}

TEST(RtmfpBbr, WithoutRttSampleWindowGrowsOnlyWhileUnderTenDelivered) {
  // A negative RTT is "no sample": the target stays at the initial window 10.
  struct Case {
    const char* name;
    uint32_t spacing_us;  // between acknowledgements
    bool app_limited;
  } cases[] = {{"one burst of acknowledgements", 0, false}, {"1 ms apart, app-limited", 1000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t t0 = 1000000000u;
    Bbr s = make_bbr(t0);
    const BbrSendStamp stamp = bbr_stamp_send(s.get(), t0);
    bbr_on_sent(s.get(), 40, t0);
    for (uint32_t i = 1; i <= 30; ++i) {
      bbr_on_ack(s.get(), t0 + 100000 + i * c.spacing_us, -1, 1, 0, c.app_limited, &stamp);
      EXPECT_EQ(bbr_cwnd(s.get()), i < 10 ? 10 + i : 19) << i;
    }
    EXPECT_EQ(bbr_min_rtt(s.get()), kNoRtt);
    EXPECT_EQ(bbr_in_flight(s.get()), 10u);
  }
}

TEST(RtmfpBbr, BandwidthNeverFallsBelowTheFloor) {
  // One chunk a second, each sent 100 ms before its acknowledgement with
  // nothing else in flight: a sample of one chunk in 100 ms is 167 in
  // bandwidth units, far below the floor 4608.
  const uint32_t t0 = 0xFFFFFFFFu - 3000000;  // wraps after 3 s
  Bbr s = make_bbr(t0);
  int paced = 0;
  bool probed_rtt = false;
  for (uint32_t k = 1; k <= 14; ++k) {
    const BbrSendStamp stamp = bbr_stamp_send(s.get(), t0 + k * 1000000 - 100000);
    bbr_on_sent(s.get(), 1, t0 + k * 1000000 - 100000);
    bbr_on_ack(s.get(), t0 + k * 1000000, 100000 + (k == 1 ? 0 : 1), 1, 0, false, &stamp);
    SCOPED_TRACE(k);
    EXPECT_EQ(bbr_bw_pps(s.get()), 274u);
    probed_rtt |= bbr_mode(s.get()) == BbrMode::kProbeRtt;  // 10 s after the only 100 ms sample
    if (bbr_mode(s.get()) != BbrMode::kStartup && bbr_pacing_gain(s.get()) == 256) {
      EXPECT_EQ(bbr_pacing_rate(s.get()), 249664u);
      ++paced;
    }
  }
  EXPECT_TRUE(probed_rtt);
  EXPECT_GE(paced, 3);
}

TEST(RtmfpBbr, HugeSamplesSaturateInsteadOfWrapping) {
  const uint32_t t0 = 1000000000u;
  Bbr s = make_bbr(t0);
  const BbrSendStamp stamp = bbr_stamp_send(s.get(), t0);
  bbr_on_sent(s.get(), 0xFFFFFFFFu, t0);
  bbr_on_sent(s.get(), 5, t0);  // in flight stays at 2^32 − 1
  EXPECT_EQ(bbr_in_flight(s.get()), 0xFFFFFFFFu);
  // 2^32 − 1 chunks in 1 µs, with the largest RTT.
  bbr_on_ack(s.get(), t0 + 1, INT32_MAX, 0xFFFFFFFFu, 0, false, &stamp);
  EXPECT_EQ(bbr_pacing_rate(s.get()), 0xFFFFFFFFu);
  EXPECT_EQ(bbr_cwnd(s.get()), 0xFFFFFFFFu);
  EXPECT_EQ(bbr_bw_pps(s.get()), 255999999u);  // (2^32 − 1) × 10^6 / 2^24
  EXPECT_EQ(bbr_in_flight(s.get()), 0u);
  EXPECT_EQ(bbr_send_quota(s.get(), t0 + 1 + 1000000), 72u);
  bbr_add_in_flight(s.get(), INT64_MAX);
  EXPECT_EQ(bbr_in_flight(s.get()), 0xFFFFFFFFu);
  bbr_add_in_flight(s.get(), INT64_MIN);
  EXPECT_EQ(bbr_in_flight(s.get()), 0u);
}

// Whatever a peer's acknowledgements produce, the state stays consistent.
TEST(RtmfpBbr, ArbitraryEventSequencesKeepTheInvariants) {
  std::mt19937 rng(12345);  // fixed: the same sequence every run
  const int32_t rtts[] = {INT32_MIN, -1, 0, 1, 1000, 20000, 50000, 300000, INT32_MAX};
  const uint32_t counts[] = {0, 1, 2, 10, 100, 1000, 0x7FFFFFFFu, 0xFFFFFFFFu};
  const int32_t steps[] = {0, 1, 500, 2000, 20000, -3000, 10000001, INT32_MIN, INT32_MAX};
  auto pick = [&rng](const auto& table) {
    return table[rng() % (sizeof table / sizeof table[0])];
  };
  for (int run = 0; run < 20; ++run) {
    uint32_t now = rng();
    Bbr s = make_bbr(now);
    uint32_t pacing = bbr_pacing_rate(s.get());
    BbrMode mode = bbr_mode(s.get());
    std::vector<BbrSendStamp> stamps;  // of the sends so far, any of them may be acknowledged
    for (int i = 0; i < 5000; ++i) {
      now += static_cast<uint32_t>(rng() % 4 == 0 ? pick(steps) : static_cast<int32_t>(rng() % 5000));
      switch (rng() % 4) {
        case 0:
          stamps.push_back(bbr_stamp_send(s.get(), now));
          bbr_on_sent(s.get(), rng() % 8 == 0 ? pick(counts) : rng() % 30, now);
          break;
        case 1:
          bbr_add_in_flight(s.get(), rng() % 8 == 0 ? (rng() % 2 ? INT64_MIN : INT64_MAX)
                                                    : static_cast<int64_t>(rng() % 21) - 10);
          break;
        default: {
          // Drawn one by one: argument evaluation order is unspecified.
          int32_t rtt = rng() % 3 == 0 ? pick(rtts) : static_cast<int32_t>(rng() % 400000);
          uint32_t acked = rng() % 4 == 0 ? pick(counts) : rng() % 20;
          uint32_t losses = rng() % 4 == 0 ? pick(counts) : 0;
          bool app_limited = rng() % 5 == 0;
          // The stamp of any earlier send, none, or one out of thin air.
          BbrSendStamp stamp;
          uint32_t which = rng() % 4;
          if (which == 0 && !stamps.empty()) {
            stamp = stamps[rng() % stamps.size()];
          } else if (which == 1) {
            stamp.sent_at = rng();
            stamp.delivered = rng();
            stamp.delivered_at = rng();
            stamp.first_sent_at = rng();
          } else if (which == 2 && !stamps.empty()) {
            stamp = stamps.back();
          }
          bbr_on_ack(s.get(), now, rtt, acked, losses, app_limited, which == 3 ? nullptr : &stamp);
        }
      }
      const BbrState* st = s.get();
      uint32_t quota = bbr_send_quota(s.get(), now + rng() % 100000);
      ASSERT_GE(bbr_cwnd(st), 10u);
      ASSERT_LE(quota, 72u);
      ASSERT_LE(quota, bbr_in_flight(st) >= bbr_cwnd(st) ? 0 : bbr_cwnd(st) - bbr_in_flight(st));
      ASSERT_GE(bbr_bw_pps(st), 274u);
      ASSERT_LT(bbr_cycle_index(st), 8u);
      switch (bbr_mode(st)) {
        case BbrMode::kStartup:
          if (mode == BbrMode::kStartup) {  // Startup only raises the rate
            ASSERT_GE(bbr_pacing_rate(st), pacing);
          }
          ASSERT_EQ(bbr_cwnd_gain(st), 739u);
          break;
        case BbrMode::kDrain:
          ASSERT_EQ(bbr_cwnd_gain(st), 739u);
          break;
        case BbrMode::kProbeBw:
          ASSERT_EQ(bbr_cwnd_gain(st), 512u);
          ASSERT_EQ(bbr_pacing_gain(st),
                    bbr_long_term_bw_in_use(st) ? 256 : kGainCycle[bbr_cycle_index(st)]);
          break;
        case BbrMode::kProbeRtt:
          ASSERT_EQ(bbr_cwnd_gain(st), 256u);
          ASSERT_EQ(bbr_pacing_gain(st), 256u);
          break;
        default:
          FAIL() << "mode " << static_cast<int>(bbr_mode(st));
      }
      pacing = bbr_pacing_rate(st);
      mode = bbr_mode(st);
    }
  }
}

// --- ProbeRTT ---

TEST(RtmfpBbr, ProbeRttAfterTenSecondsWithoutALowerSample) {
  // A 50 ms sample, then one acknowledgement every 10 ms with the row's
  // (longer) RTT and one chunk sent after it, keeping 99 in flight. Chunks
  // are acknowledged in the order they were sent, each with its own stamp.
  struct Case {
    const char* name;
    uint32_t start;
    int32_t rtt_us;
    bool app_limited;
    uint32_t dwell_us;  // from in-flight ≤ 10 to the exit
    BbrMode after;
  } cases[] = {
      {"short RTT: 200 ms dwell", 1000000000u, 60000, false, 210000, BbrMode::kProbeBw},
      {"RTT 200 ms: strictly after the dwell", 1000000000u, 200000, false, 210000, BbrMode::kProbeBw},
      {"RTT 300 ms: one round", 1000000000u, 300000, false, 300000, BbrMode::kProbeBw},
      {"full bandwidth never reached", 1000000000u, 60000, true, 210000, BbrMode::kStartup},
      {"wraps while waiting", 0xFFFFFFFFu - 5000000, 60000, false, 210000, BbrMode::kProbeBw},
      {"dwell ends exactly at the wrap", 0u - 10270000u, 60000, false, 210000, BbrMode::kProbeBw},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bbr s = make_bbr(c.start);
    BbrState* st = s.get();
    std::deque<BbrSendStamp> stamps;
    auto send = [&](uint32_t n, uint32_t at) {
      stamps.insert(stamps.end(), n, bbr_stamp_send(st, at));
      bbr_on_sent(st, n, at);
    };
    auto ack = [&](uint32_t at, int32_t rtt, uint32_t n) {
      BbrSendStamp newest = stamps.at(n - 1);
      stamps.erase(stamps.begin(), stamps.begin() + n);
      bbr_on_ack(st, at, rtt, n, 0, c.app_limited, &newest);
    };
    uint32_t t = c.start + 50000;
    send(100, c.start);
    ack(t, 50000, 1);
    const uint32_t sample_at = t;
    uint32_t cwnd_before = 0;
    while (bbr_mode(st) != BbrMode::kProbeRtt) {
      ASSERT_LE(t - sample_at, 10000000u);
      send(1, t);
      cwnd_before = bbr_cwnd(st);
      t += 10000;
      ack(t, c.rtt_us, 1);
    }
    EXPECT_EQ(t - sample_at, 10010000u);  // the first acknowledgement after 10 s
    EXPECT_EQ(bbr_min_rtt(st), static_cast<uint32_t>(c.rtt_us));
    EXPECT_EQ(bbr_cwnd(st), 10u);
    ASSERT_EQ(bbr_in_flight(st), 99u);
    t += 10000;
    ack(t, c.rtt_us, 89);  // in flight falls to 10
    const uint32_t low_at = t;
    while (bbr_mode(st) == BbrMode::kProbeRtt) {
      ASSERT_LE(t - low_at, 1000000u);
      EXPECT_EQ(bbr_cwnd(st), 10u);
      EXPECT_EQ(bbr_pacing_gain(st), 256u);
      send(1, t);
      t += 10000;
      ack(t, c.rtt_us, 1);
    }
    EXPECT_EQ(t - low_at, c.dwell_us);
    EXPECT_EQ(bbr_mode(st), c.after);
    EXPECT_EQ(bbr_full_bw_reached(st), c.after == BbrMode::kProbeBw);
    // The window is restored (and bounded by the new target), not left at 10.
    EXPECT_GE(bbr_cwnd(st), c.after == BbrMode::kStartup ? cwnd_before : 30u);
  }
}

TEST(RtmfpBbr, ProbeRttLearnsALongerPath) {
  struct Case {
    uint32_t gap_us;
    uint32_t prop_us;
    uint32_t longer_prop_us;  // from 2 s on
  } cases[] = {{100, 40 * kMs, 50 * kMs}, {500, 250 * kMs, 300 * kMs}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prop_us);
    LinkSim sim(0xFFFFFFFFu - 12000000, {c.gap_us, c.prop_us});  // wraps around the ProbeRTT
    BbrState* s = sim.bbr();
    uint64_t lower_at = 0, entered_at = 0, low_at = 0, exit_at = 0;
    uint32_t cwnd_before = 0;
    while (exit_at == 0) {
      ASSERT_LT(sim.elapsed(), 20000000u);
      if (sim.elapsed() >= 2000000) sim.set_propagation(c.longer_prop_us);
      uint32_t min_before = bbr_min_rtt(s);
      uint32_t cwnd = bbr_cwnd(s);
      bool ack = sim.step() == LinkSim::Event::kAck;
      bool probing = bbr_mode(s) == BbrMode::kProbeRtt;
      if (ack && entered_at == 0 && static_cast<uint32_t>(sim.last_rtt()) <= min_before) lower_at = sim.elapsed();
      if (probing && entered_at == 0) {
        entered_at = sim.elapsed();
        cwnd_before = cwnd;
      }
      if (probing && ack) {
        EXPECT_EQ(bbr_cwnd(s), 10u);
      }
      if (probing && low_at == 0 && bbr_in_flight(s) <= 10) low_at = sim.elapsed();
      if (!probing && entered_at != 0) exit_at = sim.elapsed();
    }
    EXPECT_GT(entered_at - lower_at, 10000000u);
    EXPECT_LE(entered_at - lower_at, 10002000u);
    uint64_t rtt = c.longer_prop_us + c.gap_us;
    EXPECT_GE(exit_at - low_at, std::max<uint64_t>(200000, rtt));
    EXPECT_LE(exit_at - low_at, std::max<uint64_t>(200000, rtt) + rtt / 2);
    EXPECT_EQ(bbr_min_rtt(s), rtt);
    EXPECT_EQ(bbr_mode(s), BbrMode::kProbeBw);
    EXPECT_GE(bbr_cwnd(s), cwnd_before);
  }
}

// --- ProbeBW ---

TEST(RtmfpBbr, ProbeBwNeverStartsWithTheDrainingPhase) {
  std::set<uint32_t> first_phases;
  for (uint32_t i = 0; i < 120; ++i) {
    LinkSim sim(1000000000u + i * 7919, {500, 20 * kMs});
    while (bbr_mode(sim.bbr()) != BbrMode::kProbeBw) {
      ASSERT_LT(sim.elapsed(), 3000000u);
      sim.step();
    }
    uint32_t idx = bbr_cycle_index(sim.bbr());
    EXPECT_NE(bbr_pacing_gain(sim.bbr()), 192u);
    EXPECT_EQ(bbr_pacing_gain(sim.bbr()), kGainCycle[idx]);
    first_phases.insert(idx);
  }
  // r spreads over 0..6: every phase but the 3/4 one is a possible start.
  EXPECT_EQ(first_phases, (std::set<uint32_t>{0, 2, 3, 4, 5, 6, 7}));
}

TEST(RtmfpBbr, SimulatedLinkLeavesStartupAndConvergesOnItsRate) {
  struct Case {
    const char* name;
    uint32_t start;
    LinkSim::Path path;
    bool full_cycles;  // see below
  } cases[] = {
      {"10 000 chunks/s, 50 ms", 1000000000u, {100, 50 * kMs}, true},
      {"20 000 chunks/s, 20 ms, wraps in ProbeBW", 0xFFFFFFFFu - 1000000, {50, 20 * kMs}, true},
      {"2000 chunks/s, 50 ms", 1000000000u, {500, 50 * kMs}, false},
      {"2000 chunks/s, 50 ms, wraps in Startup", 0xFFFFFFFFu - 100000, {500, 50 * kMs}, false},
      {"1000 chunks/s, 100 ms, crosses 2^31", 0x7FFFFFFFu - 300000, {1000, 100 * kMs}, false},
  };
  // A rate sample spans about a round, so the estimate lags the Startup
  // ramp by one: when Startup ends, the queue it built takes Drain more than
  // one event to remove.
  // At 2000 chunks/s and below, the 1.25 phase paced in whole chunks per 2 ms
  // pass sends no faster than the link, builds no queue and so lasts until a
  // loss: the cycle stops there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkSim sim(c.start, c.path);
    BbrState* s = sim.bbr();
    const uint64_t rate = 1000000 / c.path.gap_us;
    const uint64_t rtt_us = c.path.prop_us + c.path.gap_us;
    std::vector<BbrMode> modes{BbrMode::kStartup};
    uint32_t idx = bbr_cycle_index(s);
    uint64_t phase_start = 0, acked_at3s = 0;
    int phases = 0;
    while (sim.elapsed() < 5000000) {
      sim.step();
      if (sim.elapsed() <= 3000000) acked_at3s = sim.acked();
      if (bbr_mode(s) != modes.back()) modes.push_back(bbr_mode(s));
      if (bbr_mode(s) != BbrMode::kProbeBw || bbr_cycle_index(s) == idx) continue;
      // Gain cycling: the phases in table order; the 1.0 and 1.25 phases
      // last at least a minimum RTT.
      if (phases++ > 0) {
        EXPECT_EQ(bbr_cycle_index(s), (idx + 1) % 8);
        if (kGainCycle[idx] >= 256) {
          EXPECT_GE(sim.elapsed() - phase_start, bbr_min_rtt(s));
        }
      }
      idx = bbr_cycle_index(s);
      phase_start = sim.elapsed();
    }
    if (c.full_cycles) {
      EXPECT_GE(phases, 16);  // two whole cycles
    }
    EXPECT_EQ(modes, (std::vector<BbrMode>{BbrMode::kStartup, BbrMode::kDrain, BbrMode::kProbeBw}));
    EXPECT_TRUE(bbr_full_bw_reached(s));
    EXPECT_EQ(bbr_min_rtt(s), rtt_us);
    EXPECT_GE(bbr_bw_pps(s), rate * 99 / 100);
    EXPECT_LE(bbr_bw_pps(s), rate);
    EXPECT_GE(sim.acked() - acked_at3s, rate * 2 * 9 / 10);  // the link stays busy
    // Two bandwidth-delay products, and three send passes at the 1.25 gain.
    const uint64_t quantum = std::clamp<uint64_t>(rate * 5 / 4 * 2 / 1000, 2, 72);
    EXPECT_LE(bbr_cwnd(s), rate * rtt_us / 1000000 * 2 + 3 * quantum + 4);
  }
}

TEST(RtmfpBbr, PathShorterThanASendPassIsNotLimitedByTheWindow) {
  // 200 000 chunks/s, 100 µs: the bandwidth-delay product is 20 chunks, but
  // each 2 ms pass sends what the pacer allows at once, up to 72 chunks.
  LinkSim sim(1000000000u, {5, 100});
  sim.run_for(1000000);
  const uint64_t before = sim.acked();
  sim.run_for(2000000);
  EXPECT_GE(sim.acked() - before, 1000u * 72 * 9 / 10);  // 2 s of passes: 9/10 of the pacing cap
  EXPECT_GE(bbr_cwnd(sim.bbr()), 72u);
}

TEST(RtmfpBbr, BandwidthEstimateForgetsALostRateAfterTenRounds) {
  LinkSim sim(1000000000u, {100, 50 * kMs});
  sim.run_for(3000000);
  ASSERT_EQ(bbr_bw_pps(sim.bbr()), 9999u);
  sim.set_gap(200);  // the bottleneck halves
  sim.run_for(200000);
  EXPECT_EQ(bbr_bw_pps(sim.bbr()), 9999u);  // still within the window
  // A rate sample spans a round, so those of the first round after the
  // change still hold chunks delivered at the old rate; the queue of the old
  // window makes rounds about 190 ms long: ten of them after that round.
  sim.run_for(3000000);
  EXPECT_GE(bbr_bw_pps(sim.bbr()), 4950u);
  EXPECT_LE(bbr_bw_pps(sim.bbr()), 5000u);
}

TEST(RtmfpBbr, PolicedPathIsPacedAtTheLongTermRate) {
  // 20 000 chunks/s behind a policer of 2000 chunks/s with a 100-chunk bucket.
  LinkSim sim(1000000000u, {50, 30 * kMs, 500, 100});
  BbrState* s = sim.bbr();
  // A long-term interval lasts at least 4 rounds, and the bucket may be full
  // when it starts: the most the policer lets through on average.
  const uint32_t policed = 2000 + 100 * 1000000 / (4 * (30 * kMs + 50));
  bool in_use = false;
  uint64_t since = 0;
  int periods = 0;
  while (sim.elapsed() < 8000000) {
    sim.step();
    if (bbr_long_term_bw_in_use(s)) {
      EXPECT_GE(bbr_bw_pps(s), 1800u);
      EXPECT_LE(bbr_bw_pps(s), policed);
      if (bbr_mode(s) == BbrMode::kProbeBw) {
        EXPECT_EQ(bbr_pacing_gain(s), 256u);
      }
    }
    if (bbr_long_term_bw_in_use(s) == in_use) continue;
    in_use = !in_use;
    if (!in_use) {  // 48 rounds of at least one minimum RTT each
      EXPECT_GE(sim.elapsed() - since, 48u * bbr_min_rtt(s));
      ++periods;
    }
    since = sim.elapsed();
  }
  EXPECT_GE(periods, 1);
  // Rate samples span a round, so the filter learns what the policer lets
  // through, not the 20 000 chunks/s of the link behind it.
  EXPECT_GE(bbr_bw_pps(s), 1800u);
  EXPECT_LE(bbr_bw_pps(s), policed);
}

TEST(RtmfpBbr, CompressedAcknowledgementsDoNotRaiseTheEstimateAboveTheLinkRate) {
  // 1750 chunks/s and 40 ms, about the 20 Mbit/s bottleneck of the transfer
  // benchmark. Acknowledgements of 4 chunks; with bursts, those of a whole
  // period reach the sender 5 µs apart, a few chunks over a few microseconds.
  struct Case {
    const char* name;
    LinkSim::Path path;
  } cases[] = {
      {"every 4 chunks", {571, 40 * kMs, 0, 0, 4, 0}},
      {"every 4 chunks, released every 8 ms", {571, 40 * kMs, 0, 0, 4, 8 * kMs}},
      {"every chunk, released every 20 ms", {571, 40 * kMs, 0, 0, 1, 20 * kMs}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkSim sim(1000000000u, c.path);
    BbrState* s = sim.bbr();
    const uint64_t rate = 1000000 / c.path.gap_us;
    // A sample spans at least a minimum RTT; the release can add one burst
    // of acknowledgements to it.
    const uint64_t burst = c.path.ack_burst_us / c.path.gap_us + c.path.ack_every;
    const uint64_t bound = rate + burst * 1000000 / (c.path.prop_us + c.path.gap_us);
    uint32_t highest = 0;
    uint64_t acked_at2s = 0;
    while (sim.elapsed() < 8000000) {
      sim.step();
      if (sim.elapsed() <= 2000000) acked_at2s = sim.acked();
      highest = std::max(highest, bbr_bw_pps(s));
    }
    EXPECT_LE(highest, bound);
    EXPECT_GE(bbr_bw_pps(s), rate * 9 / 10);
    // The link stays busy. The pacer sends whole chunks per 2 ms pass and
    // drops the fraction: 3 of the 3.5 chunks per pass at the gain 1.0.
    EXPECT_GE(sim.acked() - acked_at2s, rate * 6 * 8 / 10);
    EXPECT_EQ(bbr_mode(s), BbrMode::kProbeBw);
  }
}

}  // namespace
}  // namespace rtmfp
