// The stack's timer table: one-shot and repeating timers on the SDK's event
// base, addressed by integer ids so that owners never hold event pointers.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

struct event;
struct event_base;

namespace rtmfp {

// Called on expiry with the argument given when the timer was armed; the
// result is ignored. The callback may remove its own timer or any other.
using TimerCallback = int (*)(void* arg);

class TimerImpl;

struct TimerEntry {
  ::event* event = nullptr;  // timer event without descriptor, owned
  TimerCallback callback = nullptr;
  void* arg = nullptr;  // not owned
  int32_t id = 0;
  bool repeat = false;
  TimerImpl* owner = nullptr;

  TimerEntry() = default;
  TimerEntry(const TimerEntry&) = delete;
  TimerEntry& operator=(const TimerEntry&) = delete;
  ~TimerEntry();
};

// Not locked: use it from the event-loop thread only.
class TimerImpl {
 public:
  TimerImpl() = default;
  TimerImpl(const TimerImpl&) = delete;
  TimerImpl& operator=(const TimerImpl&) = delete;
  ~TimerImpl();  // cancels and frees every timer

  // The loop's base (not owned); set before the first add_timer.
  void set_event_base(event_base* base) { event_base_ = base; }
  event_base* base() const { return event_base_; }

  // Arms a timer `delay_ms` milliseconds from now (negative counts as 0) and
  // returns its id: 1, 2, 3, ... never reused; 0 never names a timer. A
  // one-shot timer stays counted until remove_timer.
  int32_t add_timer(bool repeat, int64_t delay_ms, TimerCallback callback, void* arg);
  int32_t add_once_timer(int64_t delay_ms, TimerCallback callback, void* arg) {
    return add_timer(false, delay_ms, callback, arg);
  }
  int32_t add_repeat_timer(int64_t delay_ms, TimerCallback callback, void* arg) {
    return add_timer(true, delay_ms, callback, arg);
  }

  // Cancels and frees the timer; false when no timer has that id.
  bool remove_timer(int32_t id);
  // Re-arms the timer `delay_us` MICROseconds from now, keeping id, callback
  // and repeat flag (a repeating timer then repeats at that interval); false
  // when no timer has that id.
  bool reset_timer(int32_t id, int64_t delay_us);

  size_t timer_count() const { return timers_.size(); }

 private:
  static void dispatch(int fd, short what, void* arg);

  std::map<int32_t, std::unique_ptr<TimerEntry>> timers_;
  int32_t last_id_ = 0;
  event_base* event_base_ = nullptr;
  timeval scratch_{};  // filled before each arm; the event library copies it
};

}  // namespace rtmfp
