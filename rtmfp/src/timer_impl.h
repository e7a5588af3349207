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

  // The loop's base (not owned); set before the first addTimer.
  void setEventBase(event_base* base) { eventBase_ = base; }
  event_base* eventBase() const { return eventBase_; }

  // Arms a timer `delayMs` milliseconds from now (negative counts as 0) and
  // returns its id: 1, 2, 3, ... never reused; 0 never names a timer. A
  // one-shot timer stays counted until removeTimer.
  int32_t addTimer(bool repeat, int64_t delayMs, TimerCallback callback, void* arg);
  int32_t addOnceTimer(int64_t delayMs, TimerCallback callback, void* arg) {
    return addTimer(false, delayMs, callback, arg);
  }
  int32_t addRepeatTimer(int64_t delayMs, TimerCallback callback, void* arg) {
    return addTimer(true, delayMs, callback, arg);
  }

  // Cancels and frees the timer; false when no timer has that id.
  bool removeTimer(int32_t id);
  // Re-arms the timer `delayUs` MICROseconds from now, keeping id, callback
  // and repeat flag (a repeating timer then repeats at that interval); false
  // when no timer has that id.
  bool resetTimer(int32_t id, int64_t delayUs);

  size_t timerCount() const { return timers_.size(); }

 private:
  static void dispatch(int fd, short what, void* arg);

  std::map<int32_t, std::unique_ptr<TimerEntry>> timers_;
  int32_t lastId_ = 0;
  event_base* eventBase_ = nullptr;
  timeval scratch_{};  // filled before each arm; the event library copies it
};

}  // namespace rtmfp
