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
// Memory: objects are made with try_make. When memory runs out the one unit
// that needed it (a connection, a request, a play) ends with its log line;
// the process goes on.
#pragma once

#include <memory>
#include <new>
#include <utility>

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
// Destroys every retired object now. For a host that drives the loop itself
// and stops it (a test's tear-down); never from inside a callback.
void destroy_retired();

// A new T, or null when memory runs out.
template <typename T, typename... Args>
std::unique_ptr<T> try_make(Args&&... args) {
  return std::unique_ptr<T>(new (std::nothrow) T(std::forward<Args>(args)...));
}

}  // namespace lumora
