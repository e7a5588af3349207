#include "session/source/progress_watchdog.h"

#include "sdk/worker_loop.h"

namespace lumora {

ProgressWatchdog::ProgressWatchdog(Owner& owner) : owner_(owner) { timer_init(&timer_, this, on_timer); }

ProgressWatchdog::~ProgressWatchdog() { disarm(); }

void ProgressWatchdog::arm(int timeout_ms) {
  timeout_ms_ = timeout_ms;
  armed_ = true;
  timer_start(global_loop(), &timer_, timeout_ms_);
}

void ProgressWatchdog::progress() {
  if (armed_) timer_start(global_loop(), &timer_, timeout_ms_);
}

void ProgressWatchdog::disarm() {
  armed_ = false;
  timer_stop(global_loop(), &timer_);
}

int ProgressWatchdog::on_timer(Loop*, Timer* t, int) {
  auto* self = static_cast<ProgressWatchdog*>(t->user_data);
  if (!self->armed_) return 0;
  self->armed_ = false;
  self->owner_.on_no_progress(*self);
  return 0;
}

}  // namespace lumora
