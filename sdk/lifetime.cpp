/*
 * Puts off the destruction of retired objects to a zero-delay timer on the loop, so the callback
 * frames that retired them have returned by then.
 */
#include "sdk/lifetime.h"

#include <vector>

#include "sdk/event.h"
#include "sdk/worker_loop.h"

namespace lumora {

namespace {

// The worker loop's queue. Never destroyed: objects may be retired while
// the process exits.
RetireQueue& graveyard() {
  static RetireQueue& q = *new RetireQueue;
  return q;
}

}  // namespace

RetireQueue::RetireQueue() { timer_init(&timer_, this, on_turn); }

RetireQueue::~RetireQueue() {
  if (loop_.base) timer_stop(&loop_, &timer_);
  objects_.clear();
}

void RetireQueue::retire(std::unique_ptr<Retirable> object) {
  if (!object) return;
  objects_.push_back(std::move(object));
  // One pending timer serves a whole batch, so only the first object starts it.
  if (!timer_pending(&timer_)) timer_start(&loop_, &timer_, 0);
}

void RetireQueue::destroy_now() {
  // The list is emptied before any destructor runs: a destructor that retires more appends to
  // objects_, not to the vector being cleared, and the timer stays armed for it.
  std::vector<std::unique_ptr<Retirable>> now;
  now.swap(objects_);
  now.clear();
  if (objects_.empty() && loop_.base) timer_stop(&loop_, &timer_);
}

int RetireQueue::on_turn(Loop*, Timer* t, int) {
  static_cast<RetireQueue*>(t->user_data)->destroy_now();
  return 0;
}

void retire(std::unique_ptr<Retirable> object) {
  if (!object) return;
  RetireQueue& q = graveyard();
  q.set_base(global_loop()->base);
  q.retire(std::move(object));
}

size_t retired_count() { return graveyard().size(); }

void destroy_retired() {
  RetireQueue& q = graveyard();
  if (global_loop()) q.set_base(global_loop()->base);
  q.destroy_now();
}

}  // namespace lumora
