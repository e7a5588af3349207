// Connection: one TCP connection of a session (player, HTTP client,
// orvo): its socket, watchers, connect/send/receive timers and byte buffers.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "sdk/buffer.h"
#include "sdk/event.h"
#include "sdk/result.h"

namespace lumora {


struct Connection {
  using ConnectCallback = void (*)(Connection*, int result);

  int socket = -1;
  sockaddr_in peer{};
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  IoWatcher write_watcher;  // writability; also completes a connect
  IoWatcher read_watcher;
  Timer connect_timer;
  Timer send_timer;     // armed by the owner
  Timer receive_timer;  // armed by the owner
  void* owner = nullptr;
  Buffer output{};
  Buffer input{};
  ConnectCallback on_connect = nullptr;
  Loop* loop;

  explicit Connection(Loop* loop);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts a non-blocking connect; `cb` runs exactly once with 0, -1 or -3
  // (possibly before this returns). -1 only when no socket could be made.
  int connect(ConnectCallback cb, const sockaddr_in& address, int timeout_ms);
  // >0 bytes received, 0 would block, -1 closed by the peer or error.
  int recv(void* dest, int size);
  int recv_into(Buffer* b, int max);
  // >0 bytes sent, 0 would block, -1 error.
  int send(const void* data, int length);
  int send_from(Buffer* b, int max);
  int set_blocking(int flag);
  int set_nodelay(int flag);
  // Stops everything, frees the buffers, closes the socket; reusable after.
  void close();
};

}  // namespace lumora
