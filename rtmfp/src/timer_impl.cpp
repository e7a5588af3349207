/*
 * Runs timers as libevent events without a descriptor, each owned by an entry in a map keyed by
 * id. addTimer arms the event with the entry itself as argument; on expiry dispatch looks the
 * entry up again through its owner and calls the callback. Erasing an entry cancels its event, so
 * removal and destruction share one path.
 */
#include "rtmfp/src/timer_impl.h"

#include <event2/event.h>

#include "rtmfp/src/util.h"

namespace rtmfp {

TimerEntry::~TimerEntry() {
  if (event != nullptr) event_free(event);  // event_free also cancels it
}

// The event base must still exist here, because freeing an event also takes it off its base.
TimerImpl::~TimerImpl() { timers_.clear(); }

int32_t TimerImpl::addTimer(bool repeat, int64_t delayMs, TimerCallback callback, void* arg) {
  RTMFP_ASSERT(eventBase_ != nullptr);
  if (delayMs < 0) delayMs = 0;
  int32_t id = ++lastId_;
  auto entry = std::make_unique<TimerEntry>();
  entry->event = event_new(eventBase_, -1, repeat ? EV_PERSIST : 0, &TimerImpl::dispatch,
                           entry.get());
  RTMFP_ASSERT(entry->event != nullptr);
  scratch_.tv_sec = static_cast<time_t>(delayMs / 1000);
  scratch_.tv_usec = static_cast<suseconds_t>((delayMs % 1000) * 1000);
  // Arming before the fields below are set works because the loop delivers the expiry, not
  // event_add itself.
  event_add(entry->event, &scratch_);
  entry->callback = callback;
  entry->arg = arg;
  entry->id = id;
  entry->repeat = repeat;
  entry->owner = this;
  timers_[id] = std::move(entry);
  return id;
}

bool TimerImpl::removeTimer(int32_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  timers_.erase(it);  // the entry's destructor cancels and frees the event
  return true;
}

bool TimerImpl::resetTimer(int32_t id, int64_t delayUs) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  if (delayUs < 0) delayUs = 0;
  // Drops the pending expiry first; a delay of 1500000 then gives 1 s and 500000 us.
  event_del(it->second->event);
  scratch_.tv_sec = static_cast<time_t>(delayUs / 1000000);
  scratch_.tv_usec = static_cast<suseconds_t>(delayUs % 1000000);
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
