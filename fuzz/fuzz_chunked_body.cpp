// The chunked-body decoder of the HTTP client, driven through a real client
// session: a chunked response head and the fuzz input are written into a
// socket pair, the session reads until the peer's close and must end by
// itself. A completed body must equal an independent decoding of the input.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "http/http_client.h"
#include "sdk/worker_loop.h"

namespace {

bool g_destroyed = false;
std::optional<std::string> g_body;  // set on completion

class flag_ctx : public lumora::lm_base_ctx {
 public:
  ~flag_ctx() override { g_destroyed = true; }
};

int keep_body(lumora::lm_http_session* s, int) {
  g_body.emplace(reinterpret_cast<const char*>(lumora::buffer_read_ptr(&s->body)), s->body.size);
  return 0;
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
  static const bool ready = lumora::global_loop_create_standalone() == 0;
  if (!ready || size > 32768) return 0;  // stays within the socket pair's buffer
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + input;
  if (write(sv[1], wire.data(), wire.size()) != static_cast<ssize_t>(wire.size())) __builtin_trap();
  close(sv[1]);
  fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);

  g_destroyed = false;
  g_body.reset();
  auto* s = new lumora::lm_http_session;
  s->context = new flag_ctx;
  s->url = "http://127.0.0.1/fuzz";
  s->callbacks = lumora::http_standard_callbacks();
  s->callbacks.on_complete = keep_body;
  lumora::lm_connection* c = s->connection;
  c->socket = sv[0];
  lumora::io_init(&c->read_watcher, sv[0], c, lumora::http_read_handler, 1);
  lumora::timer_init(&c->receive_timer, c, lumora::http_recv_timeout_handler);
  s->state = lumora::HTTP_STATE_READ_HEAD;
  lumora::http_read_handler(lumora::global_loop(), &c->read_watcher, lumora::EVENT_READ);

  if (!g_destroyed) __builtin_trap();  // everything was readable: the session must be over
  std::optional<std::string> want = reference(input);
  if (g_body.has_value() != want.has_value() || (want && *g_body != *want)) __builtin_trap();
  return 0;
}
