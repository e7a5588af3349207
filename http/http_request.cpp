// The exchange of one HttpRequest: resolve, connect, optional TLS
// handshake, send the head (and a POST body), read the response head,
// follow redirects, then deliver a chunked, length- or close-delimited body.
// Every path ends in exactly one report through the listener method of the
// failed step, then on_end.
#include "http/http_request.h"

#include <cstring>
#include <new>
#include <utility>

#include "http/resolver.h"
#include "http/tls.h"
#include "sdk/config.h"
#include "sdk/log.h"
#include "sdk/platform.h"
#include "sdk/worker_loop.h"

namespace lumora {

namespace {

enum : int {
  kStateSendHead = 4,
  kStateSendBody = 5,
  kStateReadHead = 6,  // reading the response head
  kStateReadBody = 7,
  kStateTlsHandshake = 8,
};

constexpr int kRecvChunk = 0x10000;  // bytes per plain receive
constexpr int kTlsRecvChunk = 1024;  // bytes per TLS read

// Handler results: keep going, or stop (the request ended, or waits for its
// socket).
constexpr int kAlive = 0;
constexpr int kStop = -1;

int recv_timeout_ms() { return config().http_recv_timeout * 1000; }
int send_timeout_ms() { return config().send_timeout * 1000; }

void insert_default_headers(HeaderMap& map) {
  map.emplace("Connection", "close");
  map.emplace("Pragma", "no-cache");
  map.emplace("Cache-Control", "no-cache");
  map.emplace("Accept", "*");
}

std::string redirect_target(const std::string& current, const std::string& location) {
  if (location.compare(0, 4, "http") == 0) return location;
  std::string base = current;
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + (location.empty() || location[0] != '/' ? location : location.substr(1));
}

bool reading_state(int state) { return state == kStateReadHead || state == kStateReadBody; }

}  // namespace

// The loop's entry points: each finds its request in the record's user data.
struct HttpRequest::Io {
  static int readable(Loop*, IoWatcher* w, int) {
    static_cast<HttpRequest*>(w->user_data)->on_readable();
    return 0;
  }
  static int writable(Loop*, IoWatcher* w, int) {
    static_cast<HttpRequest*>(w->user_data)->on_writable();
    return 0;
  }
  static int tls(Loop*, IoWatcher* w, int) {
    static_cast<HttpRequest*>(w->user_data)->run_tls();
    return 0;
  }
  static int recv_timeout(Loop*, Timer* t, int) {
    static_cast<HttpRequest*>(t->user_data)->on_timeout(false);
    return 0;
  }
  static int send_timeout(Loop*, Timer* t, int) {
    static_cast<HttpRequest*>(t->user_data)->on_timeout(true);
    return 0;
  }
  static void connected(Connection* c, int result) { static_cast<HttpRequest*>(c->owner)->on_connected(result); }
  static void resolved(void* requester, int result, uint32_t ipv4) {
    auto* r = static_cast<HttpRequest*>(requester);
    r->resolving_ = false;
    if (r->closed_) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ipv4;
    r->on_resolved(result == 0 ? 0 : -1, result == 0 ? &address : nullptr);
  }
};

HttpRequest::HttpRequest(HttpListener& listener, int method)
    : listener_(listener), connection_(global_loop()), method_(method) {
  connection_.owner = this;
  buffer_init(&body_);
  timer_init(&connection_.receive_timer, this, Io::recv_timeout);
  timer_init(&connection_.send_timer, this, Io::send_timeout);
}

HttpRequest::~HttpRequest() {
  close();
  buffer_free(&body_);
}

std::unique_ptr<HttpRequest> HttpRequest::create(const std::string& url, int method, HttpListener& listener,
                                                 const std::string& body, const HeaderMap& fields,
                                                 uint64_t max_body) {
  std::unique_ptr<HttpRequest> r(new (std::nothrow) HttpRequest(listener, method));
  if (!r) {
    log_error("create http session failed.\n");
    return nullptr;
  }
  r->url_ = url;
  r->max_body_ = max_body;
  r->request_map_ = fields;
  insert_default_headers(r->request_map_);
  if (method == kHttpPost) r->request_body_ = body;
  if (build_request(method, url, r->request_map_, method == kHttpPost ? &r->request_body_ : nullptr,
                    &r->connection_.output, &r->target_) != 0)
    return nullptr;
  r->state_ = kStateSendHead;
  return r;
}

void HttpRequest::start() {
  if (!closed_) start_resolve();
}

void HttpRequest::close() {
  if (closed_) return;
  closed_ = true;
  if (resolving_) {
    resolve_forget(this);
    resolving_ = false;
  }
  // TLS first: its close notification must go out on this socket, not on a
  // descriptor number that another thread may have reused.
  tls_.reset();
  connection_.close();
  log_debug("http session close.\n");
}

int HttpRequest::end(int result) {
  if (closed_) return kStop;
  close();
  listener_.on_end(*this, result);
  return kStop;
}

// --- failures by state ---

int HttpRequest::fail_send() {
  if (state_ == kStateSendHead) step([&] { return listener_.on_send_head(*this, -1); });
  if (state_ == kStateSendBody) step([&] { return listener_.on_send_body(*this, -1); });
  return end(-1);
}

// The connection ended (error, peer close or time-out) while receiving.
int HttpRequest::fail_recv() {
  if (state_ == kStateTlsHandshake) {
    step([&] { return listener_.on_handshake(*this, -1); });
  } else if (state_ == kStateReadHead) {
    step([&] { return listener_.on_response_head(*this, -1); });
  } else if (state_ == kStateReadBody) {
    bool delimited = (summary_.flags & kHttpChunked) || summary_.content_length > 0;
    if (!delimited) return end(0);  // the end of the connection ends the body
    step([&] { return listener_.on_body(*this, nullptr, 0, -1); });
  }
  return end(-1);
}

int HttpRequest::fail_body() {
  step([&] { return listener_.on_body(*this, nullptr, 0, -1); });
  return end(-1);
}

// --- redirects ---

int HttpRequest::redirect() {
  auto it = response_.find("location");
  if (it == response_.end() || it->second.empty()) {
    log_error("http redirect without location, url=[%s].\n", url_.c_str());
    step([&] { return listener_.on_response_head(*this, -1); });
    return end(-1);
  }
  if (redirects_ >= kMaxRedirects) {
    log_error("http too many redirects, url=[%s].\n", url_.c_str());
    step([&] { return listener_.on_response_head(*this, -1); });
    return end(-1);
  }
  ++redirects_;
  std::string next = redirect_target(url_, it->second);
  log_debug("http request [%s] redirect to [%s].\n", url_.c_str(), next.c_str());
  tls_.reset();
  connection_.close();
  buffer_pop_all(&body_);
  url_ = next;
  request_map_.clear();
  insert_default_headers(request_map_);
  // The body of a POST has been sent: the next request carries none.
  request_body_.clear();
  if (build_request(method_, url_, request_map_, method_ == kHttpPost ? &request_body_ : nullptr,
                    &connection_.output, &target_) != 0) {
    step([&] { return listener_.on_response_head(*this, -1); });
    return end(-1);
  }
  state_ = kStateSendHead;
  start_resolve();
  return kStop;  // the old connection is finished with; the request goes on
}

// --- response head and body ---

int HttpRequest::on_head_end(const char* head, size_t head_len, bool tls) {
  if (parse_head_lm(response_, head, head_len + 2) != 0) {
    log_error(tls ? "parse https response header failed.\n" : "parse http response header failed.\n");
    return fail_recv();
  }
  summary_ = summarise_response(response_);
  buffer_pop(&connection_.input, static_cast<uint32_t>(head_len + 4));
  const std::string& code = response_["httpCode_lm"];
  if (code == "302" || (target_.https && code == "301")) return redirect();
  if (step([&] { return listener_.on_response_head(*this, 0); }) != 0) return end(-1);
  body_bytes_ = 0;
  chunk_remaining_ = 0;
  state_ = kStateReadBody;
  return kAlive;
}

// `fresh` bytes have just arrived; the ones before them were searched
// already, so only the last 3 of those can start the blank line.
int HttpRequest::read_head(uint32_t fresh, bool tls) {
  Buffer* in = &connection_.input;
  const char* data = reinterpret_cast<const char*>(buffer_read_ptr(in));
  uint32_t from = in->size > fresh + 3 ? in->size - fresh - 3 : 0;
  const char* end = find_bytes(data + from, "\r\n\r\n", in->size - from);
  if (end) return on_head_end(data, static_cast<size_t>(end - data), tls);
  if (in->size > kMaxHeadBytes) {
    log_error(tls ? "https response header too long.\n" : "http response header too long.\n");
    return fail_recv();
  }
  return kAlive;
}

// Hands `count` bytes at the input's read position to on_body, then pops them.
int HttpRequest::deliver(uint32_t count) {
  if (count == 0) return kAlive;
  if (count > max_body_ - body_bytes_) {
    // What fits is handed on; the byte past the cap fails the body.
    if (deliver(static_cast<uint32_t>(max_body_ - body_bytes_)) != kAlive) return kStop;
    log_error("http response body over %llu bytes, url=[%s].\n", static_cast<unsigned long long>(max_body_),
              url_.c_str());
    return fail_body();
  }
  body_bytes_ += count;
  Buffer* in = &connection_.input;
  if (step([&] { return listener_.on_body(*this, buffer_read_ptr(in), count, 0); }) != 0) return end(-1);
  buffer_pop(in, count);
  return kAlive;
}

int HttpRequest::read_length_body() {
  uint32_t count = connection_.input.size;
  bool known = summary_.content_length >= 0;
  if (known) {
    // Bytes past the announced length are not part of the body.
    uint64_t left = static_cast<uint64_t>(summary_.content_length) - body_bytes_;
    if (count > left) count = static_cast<uint32_t>(left);
  }
  if (deliver(count) != kAlive) return kStop;
  if (known && body_bytes_ == static_cast<uint64_t>(summary_.content_length)) return end(0);
  return kAlive;
}

int HttpRequest::read_chunked_body() {
  Buffer* in = &connection_.input;
  for (;;) {
    const char* data = reinterpret_cast<const char*>(buffer_read_ptr(in));
    if (chunk_remaining_ == 0) {
      uint64_t size = 0;
      size_t line = 0;
      int rc = parse_chunk_size_line(data, in->size, &size, &line);
      if (rc == 0) return kAlive;
      if (rc < 0) {
        log_debug("http bad chunk size line, url=[%s].\n", url_.c_str());
        return fail_body();
      }
      buffer_pop(in, static_cast<uint32_t>(line));
      if (size == 0) return end(0);  // trailers are not read
      chunk_remaining_ = size + 2;   // the data and its CR LF
    }
    // The chunk's data is handed on as it arrives, so a huge announced
    // size never makes the client buffer it whole.
    if (chunk_remaining_ > 2) {
      uint64_t want = chunk_remaining_ - 2;
      uint32_t count = in->size < want ? in->size : static_cast<uint32_t>(want);
      if (count == 0) return kAlive;
      if (deliver(count) != kAlive) return kStop;
      chunk_remaining_ -= count;
      if (chunk_remaining_ > 2) return kAlive;
    }
    if (in->size < 2) return kAlive;
    if (memcmp(buffer_read_ptr(in), "\r\n", 2) != 0) {
      log_debug("http chunk not followed by CR LF, url=[%s].\n", url_.c_str());
      return fail_body();
    }
    buffer_pop(in, 2);
    chunk_remaining_ = 0;
  }
}

// Works through everything buffered in the input while reading the
// response.
int HttpRequest::process_input(uint32_t fresh, bool tls) {
  if (state_ == kStateReadHead) {
    if (read_head(fresh, tls) != kAlive) return kStop;
    if (state_ != kStateReadBody) return kAlive;  // head not complete yet
  }
  return (summary_.flags & kHttpChunked) ? read_chunked_body() : read_length_body();
}

// --- sending ---

// Called when the output buffer has become empty. 1: more to send (the POST
// body was queued), kAlive: now reading the response, kStop.
int HttpRequest::after_output_drained() {
  if (state_ == kStateSendHead) {
    if (step([&] { return listener_.on_send_head(*this, 0); }) != 0) return end(-1);
    if (method_ == kHttpPost && !request_body_.empty()) {
      state_ = kStateSendBody;
      if (buffer_push(&connection_.output, request_body_.data(), static_cast<uint32_t>(request_body_.size())) != 0)
        return fail_send();
      request_body_.clear();
      return 1;
    }
  } else if (state_ == kStateSendBody) {
    if (step([&] { return listener_.on_send_body(*this, 0); }) != 0) return end(-1);
  }
  state_ = kStateReadHead;
  return kAlive;
}

void HttpRequest::wait_readable() {
  io_start(connection_.loop, &connection_.read_watcher);
  timer_start(connection_.loop, &connection_.receive_timer, recv_timeout_ms());
}

void HttpRequest::wait_writable() {
  io_start(connection_.loop, &connection_.write_watcher);
  timer_start(connection_.loop, &connection_.send_timer, send_timeout_ms());
}

// --- TLS ---

// A TLS call that did not move bytes: wait for the socket, or fail by state.
int HttpRequest::tls_wait_or_fail(int rc) {
  if (rc == kWantRead) {
    wait_readable();
    return kStop;  // nothing more to do in this round
  }
  if (rc == kWantWrite) {
    wait_writable();
    return kStop;
  }
  if (state_ == kStateSendHead || state_ == kStateSendBody) return fail_send();
  return fail_recv();
}

// One step of the TLS state machine. kAlive: call again; kStop: stop (the
// request waits for its socket or has ended).
int HttpRequest::tls_step() {
  Connection& c = connection_;
  if (state_ == kStateTlsHandshake) {
    int rc = tls_->handshake();
    if (rc == 1) {
      if (step([&] { return listener_.on_handshake(*this, 0); }) != 0) return end(-1);
      state_ = kStateSendHead;
      return kAlive;
    }
    if (rc == kWantRead || rc == kWantWrite) return tls_wait_or_fail(rc);
    step([&] { return listener_.on_handshake(*this, -1); });
    return end(-1);
  }
  if (!reading_state(state_)) {
    if (c.output.size == 0) return after_output_drained() == kStop ? kStop : kAlive;
    int rc = tls_->write(buffer_read_ptr(&c.output), static_cast<int>(c.output.size));
    if (rc > 0) {
      c.bytes_sent += static_cast<uint64_t>(rc);
      buffer_pop(&c.output, static_cast<uint32_t>(rc));
      return kAlive;
    }
    if (rc == 0) {
      log_error("https socket send failed.\n");
      return fail_send();
    }
    return tls_wait_or_fail(rc);
  }
  if (buffer_reserve(&c.input, kTlsRecvChunk) != 0) return fail_recv();
  int rc = tls_->read(buffer_write_ptr(&c.input), kTlsRecvChunk);
  if (rc > 0) {
    c.bytes_received += static_cast<uint64_t>(rc);
    buffer_commit(&c.input, static_cast<uint32_t>(rc));
    if (process_input(static_cast<uint32_t>(rc), true) != kAlive) return kStop;
    return step([&] { return listener_.on_received(*this); }) == 0 ? kAlive : end(-1);
  }
  if (rc == 0) {
    log_error("https socket recv failed.\n");
    return fail_recv();
  }
  return tls_wait_or_fail(rc);
}

void HttpRequest::run_tls() {
  Connection& c = connection_;
  io_stop(c.loop, &c.read_watcher);
  io_stop(c.loop, &c.write_watcher);
  timer_stop(c.loop, &c.receive_timer);
  timer_stop(c.loop, &c.send_timer);
  while (!closed_ && tls_step() == kAlive) {
  }
}

int HttpRequest::start_tls() {
  Connection& c = connection_;
  io_init(&c.read_watcher, c.socket, this, Io::tls, 1);
  io_init(&c.write_watcher, c.socket, this, Io::tls, 2);
  state_ = kStateTlsHandshake;
  if (tls_init() == 0) tls_ = TlsStream::client(c.socket, target_.host);
  if (!tls_) {  // reported as the handshake that could not start
    step([&] { return listener_.on_handshake(*this, -1); });
    return end(-1);
  }
  run_tls();
  return kAlive;
}

// --- connect and resolve ---

void HttpRequest::on_connected(int result) {
  if (step([&] { return listener_.on_connect(*this, result); }) != 0 || result != 0) {
    end(-1);
    return;
  }
  if (target_.https) {
    start_tls();
    return;
  }
  Connection& c = connection_;
  io_init(&c.read_watcher, c.socket, this, Io::readable, 1);
  io_init(&c.write_watcher, c.socket, this, Io::writable, 2);
  state_ = kStateSendHead;
  on_writable();
}

void HttpRequest::on_resolved(int result, const sockaddr_in* resolved) {
  if (result != 0) {
    step([&] { return listener_.on_resolve(*this, result); });
    end(-1);
    return;
  }
  if (step([&] { return listener_.on_resolve(*this, 0); }) != 0) {
    end(-1);
    return;
  }
  sockaddr_in address = *resolved;
  std::string ip = platform::ipv4_text(address.sin_addr.s_addr);
  log_debug("resolve [%s] to ip [%s].\n", target_.host.c_str(), ip.c_str());
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(target_.port));
  if (connection_.connect(Io::connected, address, config().http_connect_timeout * 1000) != 0) {
    step([&] { return listener_.on_connect(*this, -1); });
    end(-1);
  }
}

void HttpRequest::start_resolve() {
  resolving_ = true;
  resolve(target_.host, Io::resolved, this);
}

// --- plain sockets ---

void HttpRequest::on_readable() {
  Connection& c = connection_;
  // The read watcher stays armed; only the receive time-out restarts.
  timer_stop(c.loop, &c.receive_timer);
  for (;;) {
    int n = c.recv_into(&c.input, kRecvChunk);
    if (n == 0) {
      timer_start(c.loop, &c.receive_timer, recv_timeout_ms());
      return;
    }
    if (n < 0) {
      log_debug("http socket recv failed.\n");
      fail_recv();
      return;
    }
    if (process_input(static_cast<uint32_t>(n), false) != kAlive) return;
    if (step([&] { return listener_.on_received(*this); }) != 0) {
      end(-1);
      return;
    }
  }
}

void HttpRequest::on_writable() {
  Connection& c = connection_;
  io_stop(c.loop, &c.write_watcher);
  timer_stop(c.loop, &c.send_timer);
  for (;;) {
    while (c.output.size > 0) {
      int n = c.send_from(&c.output, static_cast<int>(c.output.size));
      if (n == 0) {
        wait_writable();
        return;
      }
      if (n < 0) {
        log_debug("http socket send failed.\n");
        fail_send();
        return;
      }
    }
    int rc = after_output_drained();
    if (rc == kStop) return;
    if (rc == kAlive) {
      wait_readable();
      return;
    }
  }
}

void HttpRequest::on_timeout(bool send) {
  if (send) {
    log_debug("http send timeout.\n");
    if (state_ == kStateTlsHandshake) {
      fail_recv();
    } else {
      fail_send();
    }
    return;
  }
  log_debug("http recv timeout.\n");
  fail_recv();
}

}  // namespace lumora
