// Event layer: plain records over libevent for everything on the worker
// loop: one loop, persistent socket watchers, one-shot millisecond timers,
// and notifiers that let another thread wake the loop.
#pragma once

#include <cstdint>

struct event;
struct event_base;

namespace lumora {

enum : int {
  kEventRead = 1,
  kEventWrite = 2,
  kEventTimeout = 4,
  kEventNotify = 8,
};

struct Loop {
  event_base* base = nullptr;
};

struct IoWatcher;
struct Timer;
struct Notifier;

// Callbacks get the loop, the record that fired and the events word; the
// result is ignored. Owners are reached through the record's user data.
using IoCallback = int (*)(Loop*, IoWatcher*, int events);
using TimerCallback = int (*)(Loop*, Timer*, int events);
using NotifierCallback = int (*)(Loop*, Notifier*, int events);

struct IoWatcher {
  int socket = -1;
  void* user_data = nullptr;
  IoCallback callback = nullptr;
  int interest = 0;  // bit 0 read, bit 1 write
  Loop* loop = nullptr;
  event* ev = nullptr;

  IoWatcher() = default;
  IoWatcher(const IoWatcher&) = delete;
  IoWatcher& operator=(const IoWatcher&) = delete;
  ~IoWatcher();
};

struct Timer {
  int interval_ms = 0;
  void* user_data = nullptr;
  TimerCallback callback = nullptr;
  Loop* loop = nullptr;
  event* ev = nullptr;

  Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();
};

// A connected pair of sockets: the notifier writes one end, watches the other.
struct SocketPair {
  int read_end = -1;
  int write_end = -1;
};

int socket_pair_create(SocketPair* pair);
int socket_pair_write(SocketPair* pair, const void* data, int len);
void socket_pair_close(SocketPair* pair);

struct Notifier {
  void* user_data = nullptr;
  NotifierCallback callback = nullptr;
  Loop* loop = nullptr;
  event* ev = nullptr;
  SocketPair* pair = nullptr;

  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier();
};

int loop_create(Loop* loop);
int loop_run(Loop* loop);  // dispatches until no event is registered

// interest: bit 0 read, bit 1 write. Persistent.
int io_init(IoWatcher* w, int socket, void* user_data, IoCallback cb, int interest);
int io_start(Loop* loop, IoWatcher* w);
int io_stop(Loop* loop, IoWatcher* w);

int timer_init(Timer* t, void* user_data, TimerCallback cb);
int timer_start(Loop* loop, Timer* t, int ms);  // re-arming moves the expiry
int timer_stop(Loop* loop, Timer* t);
bool timer_pending(const Timer* t);

// 0, -1, or -12 when out of memory.
int notifier_init(Notifier* n, void* user_data, NotifierCallback cb);
int notifier_start(Loop* loop, Notifier* n);
int notifier_stop(Loop* loop, Notifier* n);
int notifier_signal(Loop* loop, Notifier* n);  // any thread

// Milliseconds since the first call in the process (which returns 0).
int64_t now_ms();
// Seconds since the Unix epoch.
int64_t now_s();

}  // namespace lumora
