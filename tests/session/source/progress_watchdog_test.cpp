// The progress watchdog on the worker loop: it tells its owner once when no
// unit came within its time-out, progress puts the time back, and a
// disarmed watchdog says nothing.
#include "session/source/progress_watchdog.h"

#include <gtest/gtest.h>

#include <vector>

#include "sdk/worker_loop.h"
#include "support/worker_loop_test.h"

namespace lumora {
namespace {

using test::pump;
using test::run_until;

struct CountingOwner : ProgressWatchdog::Owner {
  void on_no_progress(ProgressWatchdog& w) override {
    EXPECT_FALSE(w.armed());
    ++fired;
    if (rearm_ms) w.arm(rearm_ms);
  }
  int fired = 0;
  int rearm_ms = 0;
};

class ProgressWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(global_loop_create_standalone(), 0); }
  CountingOwner owner_;
};

TEST_F(ProgressWatchdogTest, FiresOnceWhenNoUnitCame) {
  ProgressWatchdog w(owner_);
  EXPECT_FALSE(w.armed());
  w.arm(30);
  EXPECT_TRUE(w.armed());
  EXPECT_EQ(w.timeout_ms(), 30);
  ASSERT_TRUE(run_until([&] { return owner_.fired > 0; }, 2000));
  EXPECT_FALSE(w.armed());
  pump(100);
  EXPECT_EQ(owner_.fired, 1);
  // Progress while disarmed does not wake it.
  w.progress();
  pump(100);
  EXPECT_EQ(owner_.fired, 1);
}

// Progress far more often than the time-out keeps it quiet however long
// the units keep coming; when they stop, it fires.
TEST_F(ProgressWatchdogTest, ProgressPutsTheTimeBack) {
  ProgressWatchdog w(owner_);
  w.arm(1000);
  // 1.5 s of units 10 ms apart.
  for (int i = 0; i < 150; ++i) {
    pump(10);
    w.progress();
  }
  EXPECT_EQ(owner_.fired, 0);
  EXPECT_TRUE(w.armed());
  ASSERT_TRUE(run_until([&] { return owner_.fired > 0; }, 5000));
  EXPECT_EQ(owner_.fired, 1);
}

TEST_F(ProgressWatchdogTest, DisarmedOrDestroyedItSaysNothing) {
  {
    ProgressWatchdog gone(owner_);
    gone.arm(20);
  }
  ProgressWatchdog w(owner_);
  w.arm(20);
  w.disarm();
  w.disarm();
  EXPECT_FALSE(w.armed());
  pump(150);
  EXPECT_EQ(owner_.fired, 0);
}

// The owner may arm it again from its call: it fires again after the new
// time-out.
TEST_F(ProgressWatchdogTest, AnOwnerCanArmItAgainFromItsCall) {
  ProgressWatchdog w(owner_);
  owner_.rearm_ms = 20;
  w.arm(20);
  ASSERT_TRUE(run_until([&] { return owner_.fired >= 3; }, 3000));
  owner_.rearm_ms = 0;
  ASSERT_TRUE(run_until([&] { return !w.armed(); }, 3000));
  int fired = owner_.fired;
  pump(100);
  EXPECT_EQ(owner_.fired, fired);
}

}  // namespace
}  // namespace lumora
