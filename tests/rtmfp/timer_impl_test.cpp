#include "rtmfp/src/timer_impl.h"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rtmfp/src/util.h"
#include "sdk/log.h"
#include "support/log_capture.h"

namespace rtmfp {
namespace {

struct RtmfpTimerTest : ::testing::Test {
  event_base* base = nullptr;
  std::unique_ptr<TimerImpl> timers = std::make_unique<TimerImpl>();

  void SetUp() override {
    base = event_base_new();
    ASSERT_NE(base, nullptr);
    timers->set_event_base(base);
  }
  void TearDown() override {
    timers.reset();  // free the events before their base
    event_base_free(base);
  }

  // Runs the loop until `done` or a 2 s guard, so a broken timer cannot hang.
  void run_until(const bool& done) {
    timeval guard{2, 0};
    event* stop = evtimer_new(base, [](int, short, void* b) {
      event_base_loopbreak(static_cast<event_base*>(b));
    }, base);
    evtimer_add(stop, &guard);
    while (!done && event_base_got_break(base) == 0) event_base_loop(base, EVLOOP_ONCE);
    event_free(stop);
  }
};

struct Counter {
  int fired = 0;
  int stop_at = 0;  // remove `id` from `timers` when fired reaches it
  TimerImpl* timers = nullptr;
  int32_t id = 0;
  bool done = false;
};

int count_fire(void* arg) {
  auto* c = static_cast<Counter*>(arg);
  ++c->fired;
  if (c->stop_at != 0 && c->fired == c->stop_at) {
    EXPECT_TRUE(c->timers->remove_timer(c->id));  // a callback may remove itself
    c->done = true;
  }
  return 0;
}

TEST_F(RtmfpTimerTest, IdsStartAtOneAndAreNeverReused) {
  Counter c;
  int32_t first = timers->add_once_timer(1000, count_fire, &c);
  EXPECT_EQ(first, 1);
  EXPECT_TRUE(timers->remove_timer(first));
  EXPECT_FALSE(timers->remove_timer(first));
  EXPECT_EQ(timers->add_repeat_timer(1000, count_fire, &c), 2);
  EXPECT_EQ(timers->add_once_timer(1000, count_fire, &c), 3);
  EXPECT_EQ(timers->timer_count(), 2u);
  EXPECT_FALSE(timers->remove_timer(0));
  EXPECT_FALSE(timers->reset_timer(first, 10));
  EXPECT_EQ(timers->timer_count(), 2u);
}

TEST_F(RtmfpTimerTest, OnceTimerFiresOnNextIterationAndStaysCountedUntilRemoved) {
  Counter c;
  int32_t id = timers->add_once_timer(0, count_fire, &c);
  event_base_loop(base, EVLOOP_ONCE);
  EXPECT_EQ(c.fired, 1);
  EXPECT_EQ(timers->timer_count(), 1u);
  event_base_loop(base, EVLOOP_NONBLOCK);
  EXPECT_EQ(c.fired, 1);  // one-shot: no second expiry
  EXPECT_TRUE(timers->remove_timer(id));
  EXPECT_EQ(timers->timer_count(), 0u);
}

TEST_F(RtmfpTimerTest, RepeatTimerFiresUntilRemoved) {
  Counter c;
  c.timers = timers.get();
  c.stop_at = 3;
  c.id = timers->add_repeat_timer(5, count_fire, &c);
  run_until(c.done);
  EXPECT_EQ(c.fired, 3);
  EXPECT_EQ(timers->timer_count(), 0u);
  event_base_loop(base, EVLOOP_NONBLOCK);
  EXPECT_EQ(c.fired, 3);
}

TEST_F(RtmfpTimerTest, ResetTimerTakesMicroseconds) {
  Counter c;
  c.timers = timers.get();
  c.stop_at = 1;
  c.id = timers->add_once_timer(60000, count_fire, &c);
  ASSERT_TRUE(timers->reset_timer(c.id, 2500));  // 2.5 ms, well inside the 2 s guard
  run_until(c.done);
  EXPECT_EQ(c.fired, 1);
}

struct Pair {
  TimerImpl* timers;
  int32_t other = 0;
  int fired = 0;
};

int remove_other(void* arg) {
  auto* p = static_cast<Pair*>(arg);
  ++p->fired;
  EXPECT_TRUE(p->timers->remove_timer(p->other));
  return 0;
}

TEST_F(RtmfpTimerTest, CallbackMayRemoveAnotherDueTimer) {
  Pair a{timers.get()}, b{timers.get()};
  int32_t ida = timers->add_once_timer(0, remove_other, &a);
  int32_t idb = timers->add_once_timer(0, remove_other, &b);
  a.other = idb;
  b.other = ida;
  event_base_loop(base, EVLOOP_ONCE);
  // Whichever fired first removed the other before it could run.
  EXPECT_EQ(a.fired + b.fired, 1);
  EXPECT_EQ(timers->timer_count(), 1u);
}

TEST_F(RtmfpTimerTest, DestructionCancelsPendingTimers) {
  Counter c;
  timers->add_repeat_timer(0, count_fire, &c);
  timers->add_once_timer(0, count_fire, &c);
  timers.reset();
  event_base_loop(base, EVLOOP_NONBLOCK);
  EXPECT_EQ(c.fired, 0);
}

TEST(RtmfpHexString, ConvertsAndCuts) {
  const uint8_t bytes[] = {0x00, 0xAB, 0x10, 0xFF};
  EXPECT_STREQ(hex_string(bytes, 4), "00ab10ff");
  EXPECT_STREQ(hex_string(nullptr, 4), "");
  EXPECT_STREQ(hex_string(bytes, 0), "");
  EXPECT_STREQ(hex_string(bytes, -1), "");
  std::vector<uint8_t> big(5000, 0x5A);
  EXPECT_EQ(std::string(hex_string(big.data(), 5000)).size(), 6142u);
  EXPECT_EQ(std::string(hex_string(big.data(), 3072)).size(), 6144u);
}

int count_calls(void* arg) {
  ++*static_cast<int*>(arg);
  return 0;
}

// A broken invariant costs one operation, never the process: a timer table
// without an event base arms nothing and says so in one ERROR line from
// the check's own file; a check that holds writes nothing.
TEST(RtmfpInvariant, FailedCheckLogsOnceAndTheProcessGoesOn) {
  TimerImpl unbased;
  int calls = 0;
  int32_t id = -1;
  std::string out = lumora::test::logged_while(lumora::kLogBitState | lumora::kLogBitError,
                                               [&] { id = unbased.add_once_timer(0, &count_calls, &calls); });
  EXPECT_EQ(id, 0);  // names no timer
  EXPECT_EQ(unbased.timer_count(), 0u);
  EXPECT_EQ(lumora::test::count_of(out, "ERROR ["), 1u) << out;
  EXPECT_EQ(lumora::test::count_of(out, "\n"), 1u) << out;
  EXPECT_NE(out.find(" [timer_impl.cpp:"), std::string::npos) << out;
  EXPECT_NE(out.find("]:Assertion event_base_ != nullptr failed! no timer armed\n"), std::string::npos) << out;
  EXPECT_FALSE(unbased.remove_timer(id));
  EXPECT_EQ(calls, 0);

  bool held = false;
  out = lumora::test::logged_while([&] { held = RTMFP_CHECK(1 + 1 == 2, kDroppingThePacket); });
  EXPECT_TRUE(held);
  EXPECT_EQ(out, "");
}

TEST(RtmfpClock, DerivedClocksAndTestOffset) {
  int64_t ms = now_ms();
  int64_t us = now_us();
  EXPECT_GE(us / 1000, ms);
  EXPECT_LE(us / 1000 - ms, 1000);
  uint16_t ts = now_ts4m();
  EXPECT_LE(static_cast<uint16_t>(ts - static_cast<uint16_t>(ms / 4)), 250);

  set_clock_offset_us_for_test(30'000'000);
  EXPECT_GE(elapsed_ms(ms), 30'000);
  set_clock_offset_us_for_test(0);
  EXPECT_LT(elapsed_ms(ms), 30'000);
}

}  // namespace
}  // namespace rtmfp
