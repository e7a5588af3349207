// Event layer: plain records over libevent for everything on the worker
// loop: one loop, persistent socket watchers, one-shot millisecond timers,
// and notifiers that let another thread wake the loop.
#pragma once

#include <cstdint>

struct event;
struct event_base;

namespace lumora {

enum : int {
  EVENT_READ = 1,
  EVENT_WRITE = 2,
  EVENT_TIMEOUT = 4,
  EVENT_NOTIFY = 8,
};

struct lm_loop {
  event_base* base = nullptr;
};

struct lm_io_watcher;
struct lm_timer;
struct lm_notifier;

// Callbacks get the loop, the record that fired and the events word; the
// result is ignored. Owners are reached through the record's user data.
using lm_io_cb = int (*)(lm_loop*, lm_io_watcher*, int events);
using lm_timer_cb = int (*)(lm_loop*, lm_timer*, int events);
using lm_notifier_cb = int (*)(lm_loop*, lm_notifier*, int events);

struct lm_io_watcher {
  int socket = -1;
  void* user_data = nullptr;
  lm_io_cb callback = nullptr;
  int interest = 0;  // bit 0 read, bit 1 write
  lm_loop* loop = nullptr;
  event* ev = nullptr;

  lm_io_watcher() = default;
  lm_io_watcher(const lm_io_watcher&) = delete;
  lm_io_watcher& operator=(const lm_io_watcher&) = delete;
  ~lm_io_watcher();
};

struct lm_timer {
  int interval_ms = 0;
  void* user_data = nullptr;
  lm_timer_cb callback = nullptr;
  lm_loop* loop = nullptr;
  event* ev = nullptr;

  lm_timer() = default;
  lm_timer(const lm_timer&) = delete;
  lm_timer& operator=(const lm_timer&) = delete;
  ~lm_timer();
};

// A connected pair of sockets: the notifier writes one end, watches the other.
struct lm_socket_pair {
  int read_end = -1;
  int write_end = -1;
};

int socket_pair_create(lm_socket_pair* pair);
int socket_pair_write(lm_socket_pair* pair, const void* data, int len);
void socket_pair_close(lm_socket_pair* pair);

struct lm_notifier {
  void* user_data = nullptr;
  lm_notifier_cb callback = nullptr;
  lm_loop* loop = nullptr;
  event* ev = nullptr;
  lm_socket_pair* pair = nullptr;

  lm_notifier() = default;
  lm_notifier(const lm_notifier&) = delete;
  lm_notifier& operator=(const lm_notifier&) = delete;
  ~lm_notifier();
};

int loop_create(lm_loop* loop);
int loop_run(lm_loop* loop);  // dispatches until no event is registered

// interest: bit 0 read, bit 1 write. Persistent.
int io_init(lm_io_watcher* w, int socket, void* user_data, lm_io_cb cb, int interest);
int io_start(lm_loop* loop, lm_io_watcher* w);
int io_stop(lm_loop* loop, lm_io_watcher* w);

int timer_init(lm_timer* t, void* user_data, lm_timer_cb cb);
int timer_start(lm_loop* loop, lm_timer* t, int ms);  // re-arming moves the expiry
int timer_stop(lm_loop* loop, lm_timer* t);
bool timer_pending(const lm_timer* t);

// 0, -1, or -12 when out of memory.
int notifier_init(lm_notifier* n, void* user_data, lm_notifier_cb cb);
int notifier_start(lm_loop* loop, lm_notifier* n);
int notifier_stop(lm_loop* loop, lm_notifier* n);
int notifier_signal(lm_loop* loop, lm_notifier* n);  // any thread

// Milliseconds since the first call in the process (which returns 0).
int64_t now_ms();
// Seconds since the Unix epoch.
int64_t now_s();

}  // namespace lumora
