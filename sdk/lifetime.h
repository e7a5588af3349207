// Lifetime rules of everything on the worker loop.
//
// Ownership is a tree: the SDK context owns the player service, the service
// owns its plays, a play owns its sources, its player connection and its
// requests. An owner stops what it owns with close() (no callback comes
// from a closed object) and frees it with retire(): the object is destroyed
// at the loop's next turn, never while one of its own frames may still be
// on the stack. So no object deletes itself, and no caller has to ask
// whether the object it just called still exists.
//
// The same rule holds for parts that run on a loop of their own (the RTMFP
// stack runs on whatever event base it is given): such a part keeps a
// RetireQueue for that loop.
//
// Memory: objects are made with try_make. When memory runs out the one unit
// that needed it (a connection, a request, a play) ends with its log line;
// the process goes on.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "sdk/event.h"

struct event_base;

namespace lumora {

// Base of the objects that can be retired.
class Retirable {
 public:
  Retirable() = default;
  Retirable(const Retirable&) = delete;
  Retirable& operator=(const Retirable&) = delete;
  virtual ~Retirable() = default;
};

// Hands the object to the worker loop, which destroys it at its next turn
// (worker thread only). Null does nothing.
void retire(std::unique_ptr<Retirable> object);

template <typename T>
void retire(std::unique_ptr<T>& object) {
  retire(std::unique_ptr<Retirable>(object.release()));
}

// Objects retired and not yet destroyed (tests).
size_t retired_count();

// The retired objects of one loop, destroyed at its next turn. Not locked:
// the loop's thread only.
class RetireQueue {
 public:
  RetireQueue();
  RetireQueue(const RetireQueue&) = delete;
  RetireQueue& operator=(const RetireQueue&) = delete;
  // Destroys what is left: never from inside one of the loop's callbacks
  // that an object in the queue may be running.
  ~RetireQueue();

  // The loop's base; before the first retire.
  void set_base(event_base* base) { loop_.base = base; }
  // Keeps the object until the loop's next turn. Null does nothing.
  void retire(std::unique_ptr<Retirable> object);
  template <typename T>
  void retire(std::unique_ptr<T>& object) {
    retire(std::unique_ptr<Retirable>(object.release()));
  }
  // Destroys every object now (a destructor may retire more: they wait for
  // the next turn).
  void destroy_now();
  size_t size() const { return objects_.size(); }

 private:
  static int on_turn(Loop*, Timer* t, int);

  Loop loop_;
  Timer timer_;
  std::vector<std::unique_ptr<Retirable>> objects_;
};
// Destroys every retired object now. For a host that drives the loop itself
// and stops it (a test's tear-down); never from inside a callback.
void destroy_retired();

// A new T, or null when memory runs out.
template <typename T, typename... Args>
std::unique_ptr<T> try_make(Args&&... args) {
  return std::unique_ptr<T>(new (std::nothrow) T(std::forward<Args>(args)...));
}

}  // namespace lumora
