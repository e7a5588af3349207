/*
 * Runs one non-blocking TCP connection on the event loop. connect() arms the write watcher and an
 * optional timer, and the outcome reaches the owner through on_connect from an immediate result,
 * from writability or from the timeout, whichever comes first. The transfer methods count bytes
 * and can work directly on a Buffer. close() releases everything and also runs from the
 * destructor.
 */
#include "sdk/connection.h"

#include "sdk/log.h"
#include "sdk/platform.h"

namespace lumora {

namespace {

// Both event sources are stopped before the callback, so neither can report a second result. c is
// not used after the callback.
void finish_connect(Connection* c, int result) {
  io_stop(c->loop, &c->write_watcher);
  timer_stop(c->loop, &c->connect_timer);
  if (c->on_connect) c->on_connect(c, result);
}

int on_connect_ready(Loop*, IoWatcher* w, int) {
  auto* c = static_cast<Connection*>(w->user_data);
  int err = 0;
  // A refused connect also makes the socket writable, so the pending socket error decides the
  // result.
  bool ok = platform::pending_socket_error(c->socket, &err) == 0 && err == 0;
  finish_connect(c, ok ? kOk : kFailed);
  return 0;
}

// The timer is one-shot and has already left the loop, so only the watcher is stopped. The socket
// stays open until close().
int on_connect_timeout(Loop*, Timer* t, int) {
  auto* c = static_cast<Connection*>(t->user_data);
  io_stop(c->loop, &c->write_watcher);
  if (c->on_connect) c->on_connect(c, kTimedOut);
  return 0;
}

}  // namespace

Connection::Connection(Loop* l) : loop(l) {
  io_init(&write_watcher, -1, nullptr, nullptr, 2);
  io_init(&read_watcher, -1, nullptr, nullptr, 1);
  timer_init(&connect_timer, nullptr, nullptr);
  timer_init(&send_timer, nullptr, nullptr);
  timer_init(&receive_timer, nullptr, nullptr);
  buffer_init(&output);
  buffer_init(&input);
}

Connection::~Connection() { close(); }

int Connection::connect(ConnectCallback cb, const sockaddr_in& address, int timeout_ms) {
  if (socket == -1) {
    socket = platform::tcp_socket();
    if (socket < 0) {
      socket = -1;
      log_error("create socket failed.\n");
      return -1;
    }
    platform::set_nonblocking(socket, true);
  }
  io_init(&write_watcher, socket, this, on_connect_ready, 2);
  io_start(loop, &write_watcher);
  if (timeout_ms > 0) {
    timer_init(&connect_timer, this, on_connect_timeout);
    timer_start(loop, &connect_timer, timeout_ms);
  }
  peer = address;
  on_connect = cb;
  // The watcher, timer and callback are set up before this call because it may finish at once. A
  // would-block error means the connect is still under way and the loop will report it.
  int rc = platform::connect_socket(socket, peer);
  if (rc == 0) {
    finish_connect(this, kOk);
  } else if (!platform::would_block(platform::last_socket_error())) {
    finish_connect(this, kFailed);
  }
  return 0;
}

int Connection::recv(void* dest, int size) {
  long n = platform::recv_some(socket, dest, static_cast<size_t>(size));
  if (n > 0) bytes_received += static_cast<uint64_t>(n);
  return static_cast<int>(n);
}

int Connection::recv_into(Buffer* b, int max) {
  if (max <= 0 || buffer_reserve(b, static_cast<uint32_t>(max)) != 0) return -1;
  int n = recv(buffer_write_ptr(b), max);
  if (n > 0) buffer_commit(b, static_cast<uint32_t>(n));
  return n;
}

int Connection::send(const void* data, int length) {
  if (length <= 0) return -1;
  long n = platform::send_some(socket, data, static_cast<size_t>(length));
  if (n > 0) bytes_sent += static_cast<uint64_t>(n);
  return static_cast<int>(n);
}

int Connection::send_from(Buffer* b, int max) {
  // With 500 bytes held and max 200, 200 are offered; if 150 go out, 350 stay for the next call.
  // An empty buffer yields -1, as send() refuses length 0.
  int n = static_cast<int>(b->size < static_cast<uint32_t>(max) ? b->size : max);
  int sent = send(buffer_read_ptr(b), n);
  if (sent > 0) buffer_pop(b, static_cast<uint32_t>(sent));
  return sent;
}

int Connection::set_blocking(int flag) { return platform::set_nonblocking(socket, flag == 0); }

int Connection::set_nodelay(int flag) {
  platform::set_nodelay(socket, flag != 0);
  return 0;
}

// Watchers stop before the socket closes, so the loop never polls a closed descriptor.
void Connection::close() {
  io_stop(loop, &write_watcher);
  io_stop(loop, &read_watcher);
  timer_stop(loop, &connect_timer);
  timer_stop(loop, &send_timer);
  timer_stop(loop, &receive_timer);
  buffer_free(&output);
  buffer_free(&input);
  if (socket >= 0) platform::close_socket(socket);
  socket = -1;
  bytes_sent = 0;
  bytes_received = 0;
}

}  // namespace lumora
