// Test helpers for the player side: a loopback listener whose accepted
// sockets are handed to the code under test, and non-blocking player
// sockets that the test writes and reads between slices of the worker loop.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "support/worker_loop_test.h"

namespace lumora::test {

// Sends everything, letting the loop run while the socket is full; stops
// early when the other side has closed the connection.
inline void send_text(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pump(2);
    } else {
      return;
    }
  }
}

// Reads what has arrived (at most max bytes). *closed is set on EOF or reset.
inline std::string read_some(int fd, bool* closed = nullptr, size_t max = SIZE_MAX) {
  std::string got;
  char buf[65536];
  while (got.size() < max) {
    size_t want = std::min(sizeof buf, max - got.size());
    ssize_t n = recv(fd, buf, want, 0);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (closed && (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))) *closed = true;
    break;
  }
  return got;
}

// Runs the loop until the far side closes `fd`.
inline bool closed_by_peer(int fd, int ms) {
  bool closed = false;
  return run_until(
      [&] {
        read_some(fd, &closed);
        return closed;
      },
      ms);
}

// Bytes 0, 1, ... 250, 0, ... so that loss or reordering shows.
inline std::string pattern_block(uint64_t offset, size_t n) {
  std::string s(n, '\0');
  for (size_t k = 0; k < n; ++k) s[k] = static_cast<char>((offset + k) % 251);
  return s;
}

// A listener on 127.0.0.1 with a system-chosen port; connect() makes a
// non-blocking player socket and returns it with the accepted end.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 64);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackListener() {
    for (int fd : players_) close(fd);
    close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return fd_; }
  uint16_t port() const { return port_; }

  // A connected, non-blocking player socket (receive buffer `rcvbuf` when
  // non-zero); its accepted end is not taken here.
  int connect_player(int rcvbuf = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    players_.push_back(fd);
    return fd;
  }
  // Connects a player and accepts it: the player's socket, *accepted the
  // server's end (blocking accept; the connection is already queued).
  int connect_and_accept(int* accepted, int rcvbuf = 0) {
    int fd = connect_player(rcvbuf);
    *accepted = accept(fd_, nullptr, nullptr);
    return fd;
  }
  // Closes a player socket now (with a reset when `reset`).
  void drop_player(int fd, bool reset = false) {
    if (reset) {
      linger hard{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    close(fd);
    std::erase(players_, fd);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> players_;
};

}  // namespace lumora::test
