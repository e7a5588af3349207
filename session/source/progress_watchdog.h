// ProgressWatchdog: watches a source for progress, not for bytes. A source
// that sends one byte now and then never trips its receive time-out, yet
// delivers nothing; the watchdog is told of each whole unit the source
// yields (an orvo package, an FLV tag, a peer's chunk) and tells its owner
// once when none came within its time-out. No I/O of its own: one timer on
// the worker loop.
#pragma once

#include "sdk/event.h"

namespace lumora {

class ProgressWatchdog {
 public:
  class Owner {
   public:
    virtual ~Owner() = default;
    // No unit arrived within the time-out. The watchdog is disarmed
    // already; the owner may destroy it only at the loop's next turn, as
    // any object one of whose frames is on the stack.
    virtual void on_no_progress(ProgressWatchdog& watchdog) = 0;
  };

  explicit ProgressWatchdog(Owner& owner);
  ~ProgressWatchdog();
  ProgressWatchdog(const ProgressWatchdog&) = delete;
  ProgressWatchdog& operator=(const ProgressWatchdog&) = delete;

  // Starts watching: the first unit is due within timeout_ms from now.
  // Re-arming starts the time again with the new time-out.
  void arm(int timeout_ms);
  // A whole unit arrived: the next is due within the time-out from now.
  // Nothing while disarmed.
  void progress();
  // Stops watching; no call to the owner comes after it. Idempotent.
  void disarm();

  bool armed() const { return armed_; }
  int timeout_ms() const { return timeout_ms_; }

 private:
  static int on_timer(Loop*, Timer* t, int);

  Owner& owner_;
  Timer timer_;
  int timeout_ms_ = 0;
  bool armed_ = false;
};

}  // namespace lumora
