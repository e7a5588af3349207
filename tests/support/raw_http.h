// A plain HTTP/1.0 GET of an http://A.B.C.D:PORT/PATH URL on loopback, as
// the simplest player sends it: open_get connects and sends the request and
// leaves the answer to the caller; raw_get also reads the answer, keeping
// every byte. For the end-to-end tests and the play benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace lumora::test {

// Connects to the URL's address and sends its GET: the (blocking) socket,
// or -1 with nothing left open. `*connected`, when given, tells whether the
// connect worked.
inline int open_get(const std::string& url, bool* connected = nullptr) {
  if (connected) *connected = false;
  size_t colon = url.find(':', 7), slash = url.find('/', 7);
  if (url.compare(0, 7, "http://") != 0 || colon == std::string::npos || slash == std::string::npos) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(atoi(url.c_str() + colon + 1)));
  if (inet_pton(AF_INET, url.substr(7, colon - 7).c_str(), &a.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  if (connected) *connected = true;
  const std::string req = "GET " + url.substr(slash) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  for (size_t off = 0; off < req.size();) {
    ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    off += static_cast<size_t>(n);
  }
  return fd;
}

// Every byte of the answer to a raw GET; `eof` tells whether the server
// ended it.
struct RawResponse {
  std::string bytes;
  bool eof = false;
  bool connected = false;
};

// GETs the URL and reads the answer until the server ends it, `stop_after`
// bytes are in or `limit_ms` pass.
inline RawResponse raw_get(const std::string& url, int limit_ms, size_t stop_after = SIZE_MAX) {
  RawResponse r;
  int fd = open_get(url, &r.connected);
  if (fd < 0) return r;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  char buf[65536];
  while (r.bytes.size() < stop_after) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.eof = true;
      break;
    }
    r.bytes.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return r;
}

}  // namespace lumora::test
