// The SDK's worker loop run by hand on the test thread: pump and run_until
// drive it in short slices, and WorkerLoopTest is the fixture base of the
// cases that do (a standalone loop, the configuration at its defaults, the
// log mask the case asks for, what the case retired destroyed after it).
#pragma once

#include <event2/event.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "sdk/config.h"
#include "sdk/lifetime.h"
#include "sdk/log.h"
#include "sdk/worker_loop.h"

namespace lumora::test {

// Runs the worker loop for about ms milliseconds.
inline void pump(int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  event_base_loopexit(global_loop()->base, &tv);
  event_base_dispatch(global_loop()->base);
}

// Runs the loop until pred() holds or ms pass; the last pred().
inline bool run_until(const std::function<bool()>& pred, int ms = 8000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    pump(2);
  }
  return true;
}

// A case on the worker loop. A fixture that adds to SetUp calls
// ASSERT_NO_FATAL_FAILURE(WorkerLoopTest::SetUp()) first; one that adds
// to TearDown drops its own objects, then calls WorkerLoopTest::TearDown().
class WorkerLoopTest : public ::testing::Test {
 protected:
  // `log_bits`: the log mask while the case runs; it is 0 after the case.
  explicit WorkerLoopTest(unsigned log_bits = 0) : log_bits_(log_bits) {}

  void SetUp() override {
    ASSERT_EQ(global_loop_create_standalone(), 0);
    config_reset_defaults();
    log_mask = log_bits_;
  }
  void TearDown() override {
    destroy_retired();
    log_mask = 0;
  }

 private:
  unsigned log_bits_;
};

}  // namespace lumora::test
