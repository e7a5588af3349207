// The chunked-body decoder of the HTTP client, driven through a real
// request: a loopback server (this thread, non-blocking sockets) reads the
// request head, answers with a chunked head and the fuzz input, and shuts
// its side down; the request must end by itself. A completed body must
// equal an independent decoding of the input.
#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "http/http_request.h"
#include "sdk/worker_loop.h"

namespace {

struct BodyKeeper : lumora::HttpListener {
  std::optional<std::string> body;  // set on completion
  int ends = 0;
  void on_end(lumora::HttpRequest& r, int result) override {
    ++ends;
    if (result == 0) body.emplace(reinterpret_cast<const char*>(lumora::buffer_read_ptr(r.body())), r.body()->size);
  }
};

int listener() {
  static int fd = [] {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0) return -1;
    return s;
  }();
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool hex_digit(char c, unsigned* v) {
  if (c >= '0' && c <= '9') *v = static_cast<unsigned>(c - '0');
  else if (c >= 'a' && c <= 'f') *v = static_cast<unsigned>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F') *v = static_cast<unsigned>(c - 'A' + 10);
  else return false;
  return true;
}

// Reference decoding: the body when the input holds a complete, valid
// chunked body (size lines of 1-63 characters starting with a hex digit,
// sizes below 2^60, data followed by CR LF, a last chunk of size 0).
std::optional<std::string> reference(const std::string& in) {
  std::string body;
  size_t pos = 0;
  for (;;) {
    size_t crlf = in.find("\r\n", pos);
    if (crlf == std::string::npos || crlf - pos > 63 || crlf == pos) return std::nullopt;
    unsigned v = 0;
    if (!hex_digit(in[pos], &v)) return std::nullopt;
    uint64_t size = 0;
    for (size_t i = pos; i < crlf && hex_digit(in[i], &v); ++i) {
      if (size >> 56) return std::nullopt;
      size = size << 4 | v;
    }
    pos = crlf + 2;
    if (size == 0) return body;
    if (in.size() - pos < size + 2 || in.compare(pos + size, 2, "\r\n") != 0) return std::nullopt;
    body.append(in, pos, size);
    pos += size + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kReady = lumora::global_loop_create_standalone() == 0 && listener() >= 0;
  if (!kReady || size > 32768) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + input;

  BodyKeeper keeper;
  std::string url = "http://127.0.0.1:" + std::to_string(port_of(listener())) + "/fuzz";
  std::unique_ptr<lumora::HttpRequest> request = lumora::HttpRequest::create(url, lumora::kHttpGet, keeper);
  if (!request) __builtin_trap();
  request->start();

  event_base* base = lumora::global_loop()->base;
  int server = -1;
  std::string head;
  size_t written = 0;
  bool shut = false;
  for (int rounds = 0; !request->closed(); ++rounds) {
    if (rounds > 200000) __builtin_trap();  // the request must end by itself
    event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    if (server < 0) {
      server = accept4(listener(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      continue;
    }
    char buf[4096];
    ssize_t n = 0;
    while ((n = recv(server, buf, sizeof buf, 0)) > 0) head.append(buf, static_cast<size_t>(n));
    if (head.find("\r\n\r\n") == std::string::npos) continue;
    while (written < wire.size()) {
      ssize_t w = send(server, wire.data() + written, wire.size() - written, MSG_NOSIGNAL);
      if (w <= 0) break;
      written += static_cast<size_t>(w);
    }
    if (written == wire.size() && !shut) {
      shutdown(server, SHUT_WR);
      shut = true;
    }
  }
  if (server >= 0) close(server);
  if (keeper.ends != 1) __builtin_trap();
  std::optional<std::string> want = reference(input);
  if (keeper.body.has_value() != want.has_value() || (want && *keeper.body != *want)) __builtin_trap();
  return 0;
}
