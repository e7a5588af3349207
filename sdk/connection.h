// lm_connection: one TCP connection of a session (player, HTTP client,
// orvo): its socket, watchers, connect/send/receive timers and byte buffers.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "sdk/buffer.h"
#include "sdk/event.h"

namespace lumora {

// Results passed to the connect callback.
enum : int {
  CONNECT_OK = 0,
  CONNECT_FAILED = -1,
  CONNECT_TIMEOUT = -3,
};

struct lm_connection {
  using connect_cb = void (*)(lm_connection*, int result);

  int socket = -1;
  sockaddr_in peer{};
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  lm_io_watcher write_watcher;  // writability; also completes a connect
  lm_io_watcher read_watcher;
  lm_timer connect_timer;
  lm_timer send_timer;     // armed by the owner
  lm_timer receive_timer;  // armed by the owner
  void* owner = nullptr;
  lm_buffer output{};
  lm_buffer input{};
  connect_cb on_connect = nullptr;
  lm_loop* loop;

  explicit lm_connection(lm_loop* loop);
  ~lm_connection();
  lm_connection(const lm_connection&) = delete;
  lm_connection& operator=(const lm_connection&) = delete;

  // Starts a non-blocking connect; `cb` runs exactly once with 0, -1 or -3
  // (possibly before this returns). -1 only when no socket could be made.
  int connect(connect_cb cb, const sockaddr_in& address, int timeout_ms);
  // >0 bytes received, 0 would block, -1 closed by the peer or error.
  int recv(void* dest, int size);
  int recv_into(lm_buffer* b, int max);
  // >0 bytes sent, 0 would block, -1 error.
  int send(const void* data, int length);
  int send_from(lm_buffer* b, int max);
  int set_blocking(int flag);
  int set_nodelay(int flag);
  // Stops everything, frees the buffers, closes the socket; reusable after.
  void close();
};

}  // namespace lumora
