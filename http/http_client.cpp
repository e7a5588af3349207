// The old play controller's HTTP client (lm_http_session), kept until that
// controller pulls the origin through OriginSource; everything else uses
// HttpRequest. The client side of lm_http_session: resolve, connect, optional
// TLS handshake, send the head (and a POST body), read the response head,
// follow redirects, then deliver a chunked, length- or close-delimited body.
// Every path ends in exactly one report through the slot of the failed step,
// then the session closes and destroys itself.
#include "http/http_client.h"

#include <cjson/cJSON.h>

#include <cstring>

#include "http/http_request.h"
#include "http/resolver.h"
#include "http/tls.h"
#include "sdk/config.h"
#include "sdk/worker_loop.h"
#include "sdk/log.h"
#include "sdk/platform.h"

namespace lumora {

namespace {

constexpr int kRecvChunk = 0x10000;  // bytes per plain receive
constexpr int kTlsRecvChunk = 1024;  // bytes per TLS read

// Handler results: keep going, or the session no longer exists.
constexpr int kAlive = 0;
constexpr int kGone = -1;

int recv_timeout_ms() { return config().http_recv_timeout * 1000; }
int send_timeout_ms() { return config().send_timeout * 1000; }

// The end of every client session. The TLS object goes first, while its
// socket is still open, so close_notify reaches the right peer.
int end_session(lm_http_session* s) {
  s->tls.reset();
  http_session_destroy(s);
  return kGone;
}

// Calls one int slot. A cancelled session runs none of the caller's code:
// the call counts as a refusal and the exchange ends.
template <typename Fn, typename... Args>
int call_slot(lm_http_session* s, Fn fn, Args... args) {
  if (s->cancelled()) return -1;
  return fn ? fn(s, args...) : 0;
}

void insert_default_headers(header_map& map) {
  map.emplace("Connection", "close");
  map.emplace("Pragma", "no-cache");
  map.emplace("Cache-Control", "no-cache");
  map.emplace("Accept", "*");
}

int start_resolve(lm_http_session* s);

// The request head into the connection's output, from the session's URL;
// `body` (a POST's, may be null) sets Content-Length.
int build_legacy(lm_http_session* s, int method, header_map& map, const std::string* body) {
  buffer_pop_all(&s->request_body);
  if (build_request(method, s->url, map, body, &s->connection->output, &s->target) != 0) return -1;
  s->https = s->target.https;
  s->host = s->target.host;
  s->port = s->target.port;
  s->method = method;
  return 0;
}

// --- failures by state ---

int fail_send(lm_http_session* s) {
  if (s->state == HTTP_STATE_SEND_HEAD) call_slot(s, s->callbacks.on_send_head, -1);
  if (s->state == HTTP_STATE_SEND_BODY) call_slot(s, s->callbacks.on_send_body, -1);
  return end_session(s);
}

// The connection ended (error, peer close or time-out) while receiving.
int fail_recv(lm_http_session* s) {
  if (s->state == HTTP_STATE_TLS_HANDSHAKE) {
    call_slot(s, s->callbacks.on_handshake, -1);
  } else if (s->state == HTTP_STATE_READ_HEAD) {
    call_slot(s, s->callbacks.on_response_head, -1);
  } else if (s->state == HTTP_STATE_READ_BODY) {
    bool delimited = (s->flags & kHttpChunked) || s->content_length > 0;
    if (delimited) {
      call_slot(s, s->callbacks.on_body, 0, -1);
    } else if (!s->cancelled() && s->callbacks.on_complete) {
      s->callbacks.on_complete(s, 0);  // the end of the connection ends the body
    }
  }
  return end_session(s);
}

int fail_body(lm_http_session* s) {
  call_slot(s, s->callbacks.on_body, 0, -1);
  return end_session(s);
}

int complete(lm_http_session* s) {
  if (!s->cancelled() && s->callbacks.on_complete) s->callbacks.on_complete(s, 0);
  return end_session(s);
}

// --- redirects ---

std::string redirect_target(const std::string& current, const std::string& location) {
  if (location.compare(0, 4, "http") == 0) return location;
  std::string base = current;
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + (location.empty() || location[0] != '/' ? location : location.substr(1));
}

int redirect(lm_http_session* s) {
  auto it = s->response_map.find("location");
  if (it == s->response_map.end() || it->second.empty()) {
    log_error("http redirect without location, url=[%s].\n", s->url.c_str());
    call_slot(s, s->callbacks.on_response_head, -1);
    return end_session(s);
  }
  if (s->redirects >= kMaxRedirects) {
    log_error("http too many redirects, url=[%s].\n", s->url.c_str());
    call_slot(s, s->callbacks.on_response_head, -1);
    return end_session(s);
  }
  ++s->redirects;
  std::string next = redirect_target(s->url, it->second);
  log_debug("http request [%s] redirect to [%s].\n", s->url.c_str(), next.c_str());
  s->tls.reset();
  s->connection->close();
  buffer_pop_all(&s->body);
  s->url = next;
  s->request_map.clear();
  insert_default_headers(s->request_map);
  // A redirected POST carries no body.
  const std::string none;
  if (build_legacy(s, s->method, s->request_map, s->method == HTTP_POST ? &none : nullptr) != 0) {
    call_slot(s, s->callbacks.on_response_head, -1);
    return end_session(s);
  }
  s->state = HTTP_STATE_SEND_HEAD;
  start_resolve(s);
  return kGone;  // the old connection is finished with; the session goes on alone
}

// --- response head and body ---

int on_head_end(lm_http_session* s, const char* head, size_t head_len, bool tls) {
  if (parse_head_lm(s->response_map, head, head_len + 2) != 0) {
    log_error(tls ? "parse https response header failed.\n" : "parse http response header failed.\n");
    return fail_recv(s);
  }
  response_summary summary = summarise_response(s->response_map);
  s->status = summary.status;
  s->flags = summary.flags;
  s->content_length = summary.content_length;
  buffer_pop(&s->connection->input, static_cast<uint32_t>(head_len + 4));
  const std::string& code = s->response_map["httpCode_lm"];
  if (code == "302" || (s->https && code == "301")) return redirect(s);
  if (call_slot(s, s->callbacks.on_response_head, 0) != 0) return end_session(s);
  s->body_bytes = 0;
  s->chunk_remaining = 0;
  s->state = HTTP_STATE_READ_BODY;
  return kAlive;
}

// `fresh` bytes have just arrived; the ones before them were searched
// already, so only the last 3 of those can start the blank line.
int read_head(lm_http_session* s, uint32_t fresh, bool tls) {
  lm_buffer* in = &s->connection->input;
  const char* data = reinterpret_cast<const char*>(buffer_read_ptr(in));
  uint32_t from = in->size > fresh + 3 ? in->size - fresh - 3 : 0;
  const char* end = find_bytes(data + from, "\r\n\r\n", in->size - from);
  if (end) return on_head_end(s, data, static_cast<size_t>(end - data), tls);
  if (in->size > kMaxHeadBytes) {
    log_error(tls ? "https response header too long.\n" : "http response header too long.\n");
    return fail_recv(s);
  }
  return kAlive;
}

// Hands `count` bytes at the input's read position to on_body, then pops them.
int deliver(lm_http_session* s, uint32_t count) {
  if (count == 0) return kAlive;
  s->body_bytes += count;
  if (call_slot(s, s->callbacks.on_body, static_cast<int>(count), 0) != 0) return end_session(s);
  buffer_pop(&s->connection->input, count);
  return kAlive;
}

int read_length_body(lm_http_session* s) {
  lm_buffer* in = &s->connection->input;
  uint32_t count = in->size;
  bool known = s->content_length >= 0;
  if (known) {
    // Bytes past the announced length are not part of the body.
    uint64_t left = static_cast<uint64_t>(s->content_length) - s->body_bytes;
    if (count > left) count = static_cast<uint32_t>(left);
  }
  if (deliver(s, count) != kAlive) return kGone;
  if (known && s->body_bytes == static_cast<uint64_t>(s->content_length)) return complete(s);
  return kAlive;
}

int read_chunked_body(lm_http_session* s) {
  lm_buffer* in = &s->connection->input;
  for (;;) {
    const char* data = reinterpret_cast<const char*>(buffer_read_ptr(in));
    if (s->chunk_remaining == 0) {
      uint64_t size = 0;
      size_t line = 0;
      int rc = parse_chunk_size_line(data, in->size, &size, &line);
      if (rc == 0) return kAlive;
      if (rc < 0) {
        log_debug("http bad chunk size line, url=[%s].\n", s->url.c_str());
        return fail_body(s);
      }
      buffer_pop(in, static_cast<uint32_t>(line));
      if (size == 0) return complete(s);  // trailers are not read
      s->chunk_remaining = size + 2;      // the data and its CR LF
    }
    // The chunk's data is handed on as it arrives, so a huge announced
    // size never makes the client buffer it whole.
    if (s->chunk_remaining > 2) {
      uint64_t want = s->chunk_remaining - 2;
      uint32_t count = in->size < want ? in->size : static_cast<uint32_t>(want);
      if (count == 0) return kAlive;
      if (deliver(s, count) != kAlive) return kGone;
      s->chunk_remaining -= count;
      if (s->chunk_remaining > 2) return kAlive;
    }
    if (in->size < 2) return kAlive;
    if (memcmp(buffer_read_ptr(in), "\r\n", 2) != 0) {
      log_debug("http chunk not followed by CR LF, url=[%s].\n", s->url.c_str());
      return fail_body(s);
    }
    buffer_pop(in, 2);
    s->chunk_remaining = 0;
  }
}

// Works through everything buffered in the input, in states 6 and 7.
int process_input(lm_http_session* s, uint32_t fresh, bool tls) {
  if (s->state == HTTP_STATE_READ_HEAD) {
    if (read_head(s, fresh, tls) != kAlive) return kGone;
    if (s->state != HTTP_STATE_READ_BODY) return kAlive;  // head not complete yet
  }
  return (s->flags & kHttpChunked) ? read_chunked_body(s) : read_length_body(s);
}

// --- sending ---

// Called when the output buffer has become empty. 1: more to send (the POST
// body was queued), kAlive: now reading the response, kGone.
int after_output_drained(lm_http_session* s) {
  if (s->state == HTTP_STATE_SEND_HEAD) {
    if (call_slot(s, s->callbacks.on_send_head, 0) != 0) return end_session(s);
    if (s->method == HTTP_POST && s->request_body.size > 0) {
      s->state = HTTP_STATE_SEND_BODY;
      if (buffer_push(&s->connection->output, buffer_read_ptr(&s->request_body), s->request_body.size) != 0)
        return fail_send(s);
      buffer_pop_all(&s->request_body);
      return 1;
    }
  } else if (s->state == HTTP_STATE_SEND_BODY) {
    if (call_slot(s, s->callbacks.on_send_body, 0) != 0) return end_session(s);
  }
  s->state = HTTP_STATE_READ_HEAD;
  return kAlive;
}

void wait_readable(lm_http_session* s) {
  lm_connection* c = s->connection;
  io_start(c->loop, &c->read_watcher);
  timer_start(c->loop, &c->receive_timer, recv_timeout_ms());
}

void wait_writable(lm_http_session* s) {
  lm_connection* c = s->connection;
  io_start(c->loop, &c->write_watcher);
  timer_start(c->loop, &c->send_timer, send_timeout_ms());
}

// --- TLS ---

bool reading_state(int state) { return state == HTTP_STATE_READ_HEAD || state == HTTP_STATE_READ_BODY; }

// A TLS call that moved no bytes: wait for the socket, or fail by state.
int tls_wait_or_fail(lm_http_session* s, int rc) {
  if (rc == TLS_WANT_READ) {
    wait_readable(s);
    return kGone;  // nothing more to do in this round
  }
  if (rc == TLS_WANT_WRITE) {
    wait_writable(s);
    return kGone;
  }
  if (s->state == HTTP_STATE_SEND_HEAD || s->state == HTTP_STATE_SEND_BODY) return fail_send(s);
  return fail_recv(s);
}

// One step of the TLS state machine. kAlive: call again; kGone: stop (the
// session waits for its socket or no longer exists).
int tls_step(lm_http_session* s) {
  lm_connection* c = s->connection;
  if (s->state == HTTP_STATE_TLS_HANDSHAKE) {
    int rc = s->tls->handshake();
    if (rc == 1) {
      if (call_slot(s, s->callbacks.on_handshake, 0) != 0) return end_session(s);
      s->state = HTTP_STATE_SEND_HEAD;
      return kAlive;
    }
    if (rc == TLS_WANT_READ || rc == TLS_WANT_WRITE) return tls_wait_or_fail(s, rc);
    call_slot(s, s->callbacks.on_handshake, -1);
    return end_session(s);
  }
  if (!reading_state(s->state)) {
    if (c->output.size == 0) return after_output_drained(s) == kGone ? kGone : kAlive;
    int rc = s->tls->write(buffer_read_ptr(&c->output), static_cast<int>(c->output.size));
    if (rc > 0) {
      c->bytes_sent += static_cast<uint64_t>(rc);
      buffer_pop(&c->output, static_cast<uint32_t>(rc));
      return kAlive;
    }
    if (rc == 0) {
      log_error("https socket send failed.\n");
      return fail_send(s);
    }
    return tls_wait_or_fail(s, rc);
  }
  if (buffer_reserve(&c->input, kTlsRecvChunk) != 0) return fail_recv(s);
  int rc = s->tls->read(buffer_write_ptr(&c->input), kTlsRecvChunk);
  if (rc > 0) {
    c->bytes_received += static_cast<uint64_t>(rc);
    buffer_commit(&c->input, static_cast<uint32_t>(rc));
    if (process_input(s, static_cast<uint32_t>(rc), true) != kAlive) return kGone;
    return call_slot(s, s->callbacks.on_received) == 0 ? kAlive : end_session(s);
  }
  if (rc == 0) {
    log_error("https socket recv failed.\n");
    return fail_recv(s);
  }
  return tls_wait_or_fail(s, rc);
}

void stop_all(lm_connection* c) {
  io_stop(c->loop, &c->read_watcher);
  io_stop(c->loop, &c->write_watcher);
  timer_stop(c->loop, &c->receive_timer);
  timer_stop(c->loop, &c->send_timer);
}

int run_tls(lm_http_session* s) {
  if (s->cancelled()) return end_session(s);
  stop_all(s->connection);
  while (tls_step(s) == kAlive) {
  }
  return 0;
}

int tls_handler(lm_loop*, lm_io_watcher* w, int) {
  return run_tls(static_cast<lm_http_session*>(static_cast<lm_connection*>(w->user_data)->owner));
}

// --- connect and resolve ---

int start_tls(lm_http_session* s) {
  lm_connection* c = s->connection;
  io_init(&c->read_watcher, c->socket, c, tls_handler, 1);
  io_init(&c->write_watcher, c->socket, c, tls_handler, 2);
  s->state = HTTP_STATE_TLS_HANDSHAKE;
  if (tls_init() == 0) s->tls = TlsStream::client(c->socket, s->host);
  if (!s->tls) {  // reported as the handshake that could not start
    call_slot(s, s->callbacks.on_handshake, -1);
    return end_session(s);
  }
  return run_tls(s);
}

void on_connected(lm_connection* c, int result) {
  auto* s = static_cast<lm_http_session*>(c->owner);
  if (call_slot(s, s->callbacks.on_connect, result) != 0 || result != 0) {
    end_session(s);
    return;
  }
  timer_init(&c->receive_timer, c, http_recv_timeout_handler);
  timer_init(&c->send_timer, c, http_send_timeout_handler);
  if (s->https) {
    start_tls(s);
    return;
  }
  io_init(&c->read_watcher, c->socket, c, http_read_handler, 1);
  io_init(&c->write_watcher, c->socket, c, http_write_handler, 2);
  s->state = HTTP_STATE_SEND_HEAD;
  client_on_writable(s);
}

void on_resolved(void* requester, lm_resolver_entry* entry, int result) {
  auto* s = static_cast<lm_http_session*>(requester);
  if (result != 0 || !entry) {
    call_slot(s, s->callbacks.on_resolve, result != 0 ? result : -1);
    resolver_entry_unref(entry);
    end_session(s);
    return;
  }
  sockaddr_in address = entry->address;
  resolver_entry_unref(entry);
  if (call_slot(s, s->callbacks.on_resolve, 0) != 0) {
    end_session(s);
    return;
  }
  std::string ip = platform::ipv4_text(address.sin_addr.s_addr);
  log_debug("resolve [%s] to ip [%s].\n", s->host.c_str(), ip.c_str());
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(s->port));
  if (s->connection->connect(on_connected, address, config().http_connect_timeout * 1000) != 0) {
    call_slot(s, s->callbacks.on_connect, -1);
    end_session(s);
  }
}

int start_resolve(lm_http_session* s) { return resolve(s->host, on_resolved, s); }

// --- the standard callbacks ---

int report(lm_http_session* s) {
  if (s->callbacks.on_error) s->callbacks.on_error(s);
  return -1;
}

int std_on_resolve(lm_http_session* s, int result) {
  if (s->cancelled()) return -1;
  if (result == 0) return 0;
  log_error("http resolve domain failed, host=[%s].\n", s->host.c_str());
  return report(s);
}

int std_on_connect(lm_http_session* s, int result) {
  if (s->cancelled()) return -1;
  std::string ip = platform::ipv4_text(s->connection->peer.sin_addr.s_addr);
  unsigned port = ntohs(s->connection->peer.sin_port);
  if (result == 0) {
    log_debug("http connect success, address=[%s:%u].\n", ip.c_str(), port);
    return 0;
  }
  log_error("http connect failed, address=[%s:%u].\n", ip.c_str(), port);
  return report(s);
}

int std_on_handshake(lm_http_session* s, int result) {
  if (s->cancelled()) return -1;
  if (result == 0) return 0;
  log_error("https ssl handshake failed, url=[%s].\n", s->url.c_str());
  return report(s);
}

int std_on_send_head(lm_http_session* s, int result) {
  if (s->cancelled()) return -1;
  if (result == 0) return 0;
  log_error("http send request header failed, url=[%s].\n", s->url.c_str());
  return report(s);
}

int std_on_send_body(lm_http_session* s, int result) {
  if (s->cancelled()) return -1;
  if (result == 0) return 0;
  log_error("http send request body failed, url=[%s].\n", s->url.c_str());
  return report(s);
}

int std_on_response_head(lm_http_session* s, int result) {
  if (s->cancelled()) return -1;
  if (result == 0) return 0;
  log_error("http recv response body failed, url=[%s].\n", s->url.c_str());
  return report(s);
}

int std_on_body(lm_http_session* s, int count, int result) {
  if (s->cancelled()) return -1;
  if (result == 0) {
    lm_buffer* in = &s->connection->input;
    return buffer_push(&s->body, buffer_read_ptr(in), static_cast<uint32_t>(count)) == 0 ? 0 : -1;
  }
  log_error("http recv response body failed, url=[%s].\n", s->url.c_str());
  return report(s);
}

int std_on_error(lm_http_session* s) {
  log_error("http request error, url [%s].\n", s->url.c_str());
  return 0;
}

}  // namespace

int request(lm_http_session* s, const std::string& url, int method, const lm_buffer* body,
            const lm_http_callbacks* table) {
  s->callbacks = table ? *table : lm_http_callbacks{};
  s->method = method;
  s->url = url;
  s->redirects = 0;
  insert_default_headers(s->request_map);
  std::string text;
  if (body && body->size > 0) text.assign(reinterpret_cast<const char*>(body->data + body->read_offset), body->size);
  if (build_legacy(s, method, s->request_map, method == HTTP_POST && body ? &text : nullptr) != 0) return -1;
  if (method == HTTP_POST && body && body->size > 0 &&
      buffer_push(&s->request_body, body->data + body->read_offset, body->size) != 0)
    return -1;
  s->state = HTTP_STATE_SEND_HEAD;
  start_resolve(s);  // may finish the whole session before it returns
  return 0;
}

const lm_http_callbacks& http_standard_callbacks() {
  static const lm_http_callbacks table = [] {
    lm_http_callbacks t;
    t.on_resolve = std_on_resolve;
    t.on_connect = std_on_connect;
    t.on_send_head = std_on_send_head;
    t.on_send_body = std_on_send_body;
    t.on_response_head = std_on_response_head;
    t.on_body = std_on_body;
    t.on_handshake = std_on_handshake;
    t.on_error = std_on_error;
    return t;
  }();
  return table;
}

int http_standard_json_complete(lm_http_session* s, int) {
  if (s->cancelled()) return -1;
  if (buffer_push(&s->body, "", 1) != 0) return -1;
  cJSON* json = cJSON_Parse(reinterpret_cast<const char*>(buffer_read_ptr(&s->body)));
  if (!json) {
    log_error("parse json failed, .\n");
    return -1;
  }
  cJSON_Delete(json);
  return 0;
}

// --- the client halves of the shared connection handlers ---

int client_on_readable(lm_http_session* s) {
  if (s->cancelled()) return end_session(s);
  lm_connection* c = s->connection;
  // The read watcher stays armed; only the receive time-out restarts.
  timer_stop(c->loop, &c->receive_timer);
  for (;;) {
    int n = c->recv_into(&c->input, kRecvChunk);
    if (n == 0) {
      timer_start(c->loop, &c->receive_timer, recv_timeout_ms());
      return 0;
    }
    if (n < 0) {
      log_debug("http socket recv failed.\n");
      return fail_recv(s);
    }
    if (process_input(s, static_cast<uint32_t>(n), false) != kAlive) return -1;
    if (call_slot(s, s->callbacks.on_received) != 0) return end_session(s);
  }
}

int client_on_writable(lm_http_session* s) {
  if (s->cancelled()) return end_session(s);
  lm_connection* c = s->connection;
  io_stop(c->loop, &c->write_watcher);
  timer_stop(c->loop, &c->send_timer);
  for (;;) {
    while (c->output.size > 0) {
      int n = c->send_from(&c->output, static_cast<int>(c->output.size));
      if (n == 0) {
        wait_writable(s);
        return 0;
      }
      if (n < 0) {
        log_debug("http socket send failed.\n");
        return fail_send(s);
      }
    }
    int rc = after_output_drained(s);
    if (rc == kGone) return -1;
    if (rc == kAlive) {
      wait_readable(s);
      return 0;
    }
  }
}

int client_on_timeout(lm_http_session* s, bool send) {
  if (s->cancelled()) return end_session(s);
  if (send) {
    log_debug("http send timeout.\n");
    return s->state == HTTP_STATE_TLS_HANDSHAKE ? fail_recv(s) : fail_send(s);
  }
  log_debug("http recv timeout.\n");
  return fail_recv(s);
}

}  // namespace lumora
