/*
 * Puts plain watcher, timer and notifier records on top of libevent. Init fills a record, start
 * creates its libevent event on first use and registers it, stop unregisters it but keeps it for
 * reuse, and the destructor frees it. The dispatch functions receive libevent's callbacks and pass
 * them on to the record's own callback. Starts fail until loop_create() has given the loop a base.
 * A notifier wakes the loop by writing a byte to one end of a socket pair whose other end the loop
 * watches.
 */
#include "sdk/event.h"

#include <event2/event.h>
#include <event2/thread.h>

#include <mutex>

#include "sdk/platform.h"

namespace lumora {

namespace {

void io_dispatch(evutil_socket_t, short what, void* arg) {
  auto* w = static_cast<IoWatcher*>(arg);
  int events = ((what & EV_READ) ? kEventRead : 0) | ((what & EV_WRITE) ? kEventWrite : 0);
  if (w->callback) w->callback(w->loop, w, events);
}

// A one-shot event has already left the base when this runs.
void timer_dispatch(evutil_socket_t, short, void* arg) {
  auto* t = static_cast<Timer*>(arg);
  if (t->callback) t->callback(t->loop, t, kEventTimeout);
}

void notifier_dispatch(evutil_socket_t fd, short, void* arg) {
  auto* n = static_cast<Notifier*>(arg);
  char byte;
  // Empties the socket, or the persistent read event would fire again at once. Three signals sent
  // before the loop wakes can thus give one callback. Draining comes before the callback, so a
  // signal sent during it wakes the loop again. The read end must be non-blocking for this loop to
  // end.
  while (platform::recv_some(fd, &byte, 1) == 1) {
  }
  if (n->callback) n->callback(n->loop, n, kEventNotify);
}

// Removes an event from its base; one never given a base is not registered.
void remove_event(event* ev) {
  if (ev && event_get_base(ev)) event_del(ev);
}

// Does nothing for a record that was never started or a loop without a base, so cleanup code can
// call the stop functions at any time.
int unregister(Loop* loop, event* ev) {
  if (loop && loop->base) remove_event(ev);
  return 0;
}

// Takes a pointer so the descriptor can be reset to -1, which makes a second close harmless.
void close_fd(int* fd) {
  if (*fd >= 0) platform::close_socket(*fd);
  *fd = -1;
}

}  // namespace

IoWatcher::~IoWatcher() {
  if (ev) event_free(ev);
}
Timer::~Timer() {
  if (ev) event_free(ev);
}
Notifier::~Notifier() {
  // The event is freed before its socket closes, so libevent never holds a closed descriptor.
  if (ev) event_free(ev);
  if (pair) {
    socket_pair_close(pair);
    delete pair;
  }
}

int loop_create(Loop* loop) {
  static std::once_flag threads_on;
  // libevent's locking must be switched on before a base is created, or that base cannot be woken
  // properly from other threads.
  std::call_once(threads_on, [] { evthread_use_pthreads(); });
  loop->base = event_base_new();
  return loop->base ? 0 : -1;
}

int loop_run(Loop* loop) {
  event_base_dispatch(loop->base);
  return 0;
}

int io_init(IoWatcher* w, int socket, void* user_data, IoCallback cb, int interest) {
  // Unregisters the event for the old socket first. The event itself is kept, and the new socket
  // and interest take effect at the next io_start().
  remove_event(w->ev);
  w->socket = socket;
  w->user_data = user_data;
  w->callback = cb;
  w->interest = interest;
  w->loop = nullptr;
  return 0;
}

// The library event is made on the first start, on that loop's base, and
// re-assigned on later starts (the watcher is stopped at that point).
int io_start(Loop* loop, IoWatcher* w) {
  w->loop = loop;
  if (!loop->base) return -1;
  short what = EV_PERSIST | ((w->interest & 1) ? EV_READ : 0) | ((w->interest & 2) ? EV_WRITE : 0);
  if (!w->ev) {
    w->ev = event_new(loop->base, w->socket, what, io_dispatch, w);
    if (!w->ev) return -1;
  } else if (!event_pending(w->ev, EV_READ | EV_WRITE, nullptr)) {
    // libevent forbids assigning an event that is still registered, so a watcher already running
    // keeps its current settings.
    event_assign(w->ev, loop->base, w->socket, what, io_dispatch, w);
  }
  event_add(w->ev, nullptr);
  return 0;
}

int io_stop(Loop* loop, IoWatcher* w) { return unregister(loop, w->ev); }

int timer_init(Timer* t, void* user_data, TimerCallback cb) {
  remove_event(t->ev);
  t->user_data = user_data;
  t->callback = cb;
  return 0;
}

int timer_start(Loop* loop, Timer* t, int ms) {
  t->interval_ms = ms;
  t->loop = loop;
  if (!loop->base) return -1;
  if (!t->ev) {
    // Without EV_PERSIST and with no descriptor, this is a pure timer that fires once per
    // timer_start().
    t->ev = event_new(loop->base, -1, 0, timer_dispatch, t);
    if (!t->ev) return -1;
  }
  // Splits into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  event_add(t->ev, &tv);
  return 0;
}

int timer_stop(Loop* loop, Timer* t) { return unregister(loop, t->ev); }

bool timer_pending(const Timer* t) {
  return t->ev && event_pending(t->ev, EV_TIMEOUT, nullptr);
}

// Makes the pair from a loopback TCP connection: listen, connect the read end, accept the write
// end. On failure every socket opened so far is closed and pair is left unchanged.
int socket_pair_create(SocketPair* pair) {
  int listener = platform::tcp_socket();
  int reader = -1, writer = -1;
  // Port 0 lets the system choose a free port; local_address() then puts the real one into addr
  // for the connect.
  sockaddr_in addr = platform::loopback_address(0);
  bool ok = listener >= 0 && platform::bind_ipv4(listener, addr) == 0 &&
            platform::listen_socket(listener, 5) == 0 && platform::local_address(listener, &addr) == 0;
  if (ok) reader = platform::tcp_socket();
  // A blocking connect: the listener has queued the connection when it returns.
  ok = ok && reader >= 0 && platform::connect_socket(reader, addr) == 0;
  if (ok) writer = platform::accept_socket(listener);
  ok = ok && writer >= 0 && platform::set_nonblocking(reader, true) == 0;
  // The listener is closed in either case; an accepted connection does not depend on it.
  close_fd(&listener);
  if (!ok) {
    close_fd(&reader);
    close_fd(&writer);
    return -1;
  }
  pair->read_end = reader;
  pair->write_end = writer;
  return 0;
}

int socket_pair_write(SocketPair* pair, const void* data, int len) {
  return static_cast<int>(platform::send_some(pair->write_end, data, static_cast<size_t>(len)));
}

void socket_pair_close(SocketPair* pair) {
  close_fd(&pair->read_end);
  close_fd(&pair->write_end);
}

int notifier_init(Notifier* n, void* user_data, NotifierCallback cb) {
  n->user_data = user_data;
  n->callback = cb;
  n->loop = nullptr;
  // A repeated init changes the callback and user data but keeps the existing socket pair.
  if (n->pair) return 0;
  auto* pair = new (std::nothrow) SocketPair;
  if (!pair) return -12;
  if (socket_pair_create(pair) != 0) {
    delete pair;
    return -1;
  }
  n->pair = pair;
  return 0;
}

int notifier_start(Loop* loop, Notifier* n) {
  n->loop = loop;
  if (!n->pair || !loop->base) return -1;
  if (!n->ev) {
    n->ev = event_new(loop->base, n->pair->read_end, EV_READ | EV_PERSIST, notifier_dispatch, n);
    if (!n->ev) return -12;
  }
  event_add(n->ev, nullptr);
  return 0;
}

int notifier_stop(Loop* loop, Notifier* n) { return unregister(loop, n->ev); }

// The byte's value is not looked at. A signal sent after init but before notifier_start() waits in
// the socket and fires once the notifier is started.
int notifier_signal(Loop* loop, Notifier* n) {
  if (loop && loop->base && n->pair) socket_pair_write(n->pair, "*", 1);
  return 0;
}

// Uses the monotonic clock, so a change of the system time does not disturb intervals; now_s()
// follows the wall clock and can jump.
int64_t now_ms() {
  static const int64_t kStartUs = platform::monotonic_us();
  return (platform::monotonic_us() - kStartUs) / 1000;
}

int64_t now_s() { return platform::wall_clock_us() / 1000000; }

}  // namespace lumora
