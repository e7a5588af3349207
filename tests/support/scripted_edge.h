// A scripted CDN edge for orvo session tests: a listening socket on
// 127.0.0.N:3105 that the test drives by hand between slices of the worker
// loop (accept, read the request, write chosen bytes, close), and the orvo
// packages an edge writes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "session/cdn/orvo_wire.h"
#include "support/worker_loop_test.h"

namespace lumora::test {

// 127.0.0.N with N from 2 to 251, spread by pid so that parallel test
// processes rarely meet; the caller moves on to the next N when one is taken.
inline int loopback_host_number(int attempt) {
  return 2 + static_cast<int>((static_cast<unsigned>(getpid()) * 7u + static_cast<unsigned>(attempt)) % 250u);
}

inline std::string loopback_host(int n) { return "127.0.0." + std::to_string(n); }

class ScriptedEdge {
 public:
  ScriptedEdge() = default;
  ScriptedEdge(const ScriptedEdge&) = delete;
  ScriptedEdge& operator=(const ScriptedEdge&) = delete;
  ~ScriptedEdge() {
    drop_client();
    if (filler_ >= 0) ::close(filler_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  // Listens on 127.0.0.N:3105 for the first free N; false when none is.
  // With a backlog of 0 the kernel queues one connection the edge never
  // accepts (see fill_queue) and drops the SYNs of later ones.
  bool listen(int backlog = 8) {
    for (int attempt = 0; attempt < 250; ++attempt) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) return false;
      int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      int n = loopback_host_number(attempt);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kOrvoPort);
      inet_pton(AF_INET, loopback_host(n).c_str(), &a.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, backlog) == 0) {
        fcntl(fd, F_SETFL, O_NONBLOCK);
        listen_fd_ = fd;
        host = loopback_host(n);
        return true;
      }
      int err = errno;
      ::close(fd);
      if (err != EADDRINUSE) return false;
    }
    return false;
  }

  // Waits (running the loop) for the session's connection.
  bool accept_client(int ms = 2000) {
    return run_until(
        [&] {
          if (client_ < 0) client_ = accept(listen_fd_, nullptr, nullptr);
          if (client_ >= 0) fcntl(client_, F_SETFL, O_NONBLOCK);
          return client_ >= 0;
        },
        ms);
  }

  // Waits for one whole request package and decodes it.
  bool read_request(OrvoRequest* out, int ms = 2000) {
    OrvoPackage pkg;
    bool whole = run_until(
        [&] {
          read_available();
          return orvo_cut_package(reinterpret_cast<const uint8_t*>(received.data()), received.size(), &pkg) > 0;
        },
        ms);
    return whole && pkg.type == kOrvoRequest && orvo_decode_request(pkg.body, pkg.body_length, out) == 0;
  }

  // Writes all bytes (the loop runs while the socket is full).
  bool send(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::send(client_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n > 0) {
        at += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pump(2);
      } else {
        return false;
      }
    }
    sent += bytes.size();
    return true;
  }

  // Runs the loop until the session has closed its end.
  bool wait_closed_by_session(int ms = 2000) {
    return run_until(
        [&] {
          read_available();
          return peer_closed_;
        },
        ms);
  }

  // Occupies the listen queue with a connection nobody accepts, so that the
  // next connect waits for an answer that never comes.
  bool fill_queue() {
    filler_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kOrvoPort);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    return filler_ >= 0 && connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }

  void drop_client() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }

  std::string host;      // 127.0.0.N
  std::string received;  // everything the session sent
  uint64_t sent = 0;     // bytes written to the session

 private:
  void read_available() {
    char buf[4096];
    for (;;) {
      ssize_t n = recv(client_, buf, sizeof buf, 0);
      if (n > 0) {
        received.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) peer_closed_ = true;
      return;
    }
  }

  int listen_fd_ = -1;
  int client_ = -1;
  int filler_ = -1;
  bool peer_closed_ = false;
};

// --- orvo packages as an edge writes them ---

inline std::string bytes_of(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

inline std::string package(uint8_t type, const std::string& body) {
  uint8_t head[kOrvoHeaderSize];
  orvo_write_header(type, static_cast<uint32_t>(body.size()), head, sizeof head);
  return bytes_of(head, sizeof head) + body;
}

inline std::string response(int32_t code) {
  uint8_t buf[64];
  int n = orvo_encode_response(code, "ok", buf, sizeof buf);
  EXPECT_GT(n, 0);
  return bytes_of(buf, static_cast<size_t>(n));
}

inline std::string chunk(uint8_t type, uint32_t id, const std::string& data, uint64_t extra = 0) {
  OrvoChunkView v;
  v.type = type;
  v.chunk_id = id;
  v.length = static_cast<uint32_t>(data.size());
  v.extra = extra;
  v.data = reinterpret_cast<const uint8_t*>(data.data());
  std::string out(orvo_chunk_package_size(v.length), '\0');
  EXPECT_GT(orvo_encode_chunk(v, reinterpret_cast<uint8_t*>(out.data()), out.size()), 0);
  return out;
}

}  // namespace lumora::test
