/*
 * Each timer is a libevent event without a descriptor, whose argument is its TimerEntry, held in a
 * map by id. add_timer arms the event, the loop calls dispatch on expiry, and dispatch finds the
 * id in the map before it runs the user's callback. Erasing a map entry is what cancels a timer.
 */
#include "rtmfp/src/timer_impl.h"

#include <event2/event.h>

#include "rtmfp/src/util.h"

namespace rtmfp {

TimerEntry::~TimerEntry() {
  if (event != nullptr) event_free(event);  // event_free also cancels it
}

TimerImpl::~TimerImpl() { timers_.clear(); }

int32_t TimerImpl::add_timer(bool repeat, int64_t delay_ms, TimerCallback callback, void* arg) {
  if (!RTMFP_CHECK(event_base_ != nullptr, kNoTimerArmed)) return 0;
  if (delay_ms < 0) delay_ms = 0;
  int32_t id = ++last_id_;
  auto entry = std::make_unique<TimerEntry>();
  // The event keeps the entry's heap address, which stays the same when the unique_ptr moves into
  // the map below. With EV_PERSIST the event stays armed after each expiry.
  entry->event = event_new(event_base_, -1, repeat ? EV_PERSIST : 0, &TimerImpl::dispatch,
                           entry.get());
  if (!RTMFP_CHECK(entry->event != nullptr, kNoTimerArmed)) return 0;
  scratch_.tv_sec = static_cast<time_t>(delay_ms / 1000);
  scratch_.tv_usec = static_cast<suseconds_t>((delay_ms % 1000) * 1000);
  // Even a delay of 0 fires only from the loop, on this same thread, so the fields that dispatch
  // reads may be filled in afterwards.
  event_add(entry->event, &scratch_);
  entry->callback = callback;
  entry->arg = arg;
  entry->id = id;
  entry->repeat = repeat;
  entry->owner = this;
  timers_[id] = std::move(entry);
  return id;
}

bool TimerImpl::remove_timer(int32_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  timers_.erase(it);  // the entry's destructor cancels and frees the event
  return true;
}

bool TimerImpl::reset_timer(int32_t id, int64_t delay_us) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  if (delay_us < 0) delay_us = 0;
  event_del(it->second->event);
  // Split from microseconds, not milliseconds as in add_timer: 1500000 gives 1 s and 500000 us.
  scratch_.tv_sec = static_cast<time_t>(delay_us / 1000000);
  scratch_.tv_usec = static_cast<suseconds_t>(delay_us % 1000000);
  event_add(it->second->event, &scratch_);
  return true;
}

void TimerImpl::dispatch(int, short, void* arg) {
  auto* entry = static_cast<TimerEntry*>(arg);
  TimerImpl* owner = entry->owner;
  int32_t id = entry->id;
  auto it = owner->timers_.find(id);
  if (it == owner->timers_.end() || it->second.get() != entry) {
    RTMFP_ERROR("callback cant find id, it is fetal, check it, id:%d\n", id);
    return;
  }
  // The callback may remove this entry: nothing touches it afterwards.
  entry->callback(entry->arg);
}

}  // namespace rtmfp
