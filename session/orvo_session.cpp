// The orvo session's steps, in the order they run: resolved, connected,
// send handler, receive handler with its package handling, and the two
// time-outs. Every step first checks the cancel bit; every failure reports
// once through the callbacks and ends in close and destroy.
#include "session/orvo_session.h"

#include <cstdlib>
#include <new>
#include <utility>

#include "http/play_handoff.h"
#include "http/resolver.h"
#include "rtmfp/src/binary.h"
#include "sdk/config.h"
#include "sdk/event.h"
#include "sdk/log.h"
#include "sdk/platform.h"

namespace lumora {

namespace {

constexpr char kTracePath[] = "session/lm_orvo_session";
constexpr int kRecvChunk = 0x10000;  // bytes per receive

// Step results: keep going, or the session no longer exists.
constexpr int kAlive = 0;
constexpr int kGone = -1;

// Package handling results besides 0: an error still to be reported by
// exchange state, an error that has been reported (or needs no report
// beyond the failure callback), and a cancel bit seen between packages.
constexpr int kReport = -1;
constexpr int kQuiet = -2;
constexpr int kCancelled = -3;

int recv_timeout_ms() { return config().orvo_recv_timeout * 1000; }
// The HTTP send time-out: the session's own send setting is only stored.
int send_timeout_ms() { return config().send_timeout * 1000; }

uint64_t now() { return static_cast<uint64_t>(now_ms()); }

lm_orvo_session* session_of(void* connection) {
  return static_cast<lm_orvo_session*>(static_cast<lm_connection*>(connection)->owner);
}

// Calls one callback slot. A cancelled session runs none of its owner's
// code: the call counts as a refusal.
template <typename Fn, typename... Args>
int call(lm_orvo_session* s, Fn fn, Args&&... args) {
  if (s->cancelled()) return -1;
  return fn ? fn(s, std::forward<Args>(args)...) : 0;
}

void report_failure(lm_orvo_session* s) {
  if (!s->cancelled() && s->callbacks.on_failure) s->callbacks.on_failure(s);
}

// The cancel bit was seen: nobody wants a report any more.
int end_cancelled(lm_orvo_session* s) {
  orvo_session_destroy(s);
  return kGone;
}

// The end of every failed session, with the trace of where it failed.
int end_failed(lm_orvo_session* s, int line) {
  s->close();
  log_debug("%s:%d.\n", kTracePath, line);
  delete s;
  return kGone;
}

// A failure that ends the exchange without a step of its own to report it.
int failure_exit(lm_orvo_session* s, int line) {
  report_failure(s);
  return end_failed(s, line);
}

// Reports a failed exchange once, by where it stood.
void report_by_state(lm_orvo_session* s) {
  if (s->exchange_state == ORVO_STATE_WAITING) {
    call(s, s->callbacks.on_response, -1);
  } else if (s->exchange_state == ORVO_STATE_STREAMING) {
    call(s, s->callbacks.on_chunk, std::unique_ptr<Chunk>(), -1);
  }
}

// --- package handling ---

int on_response_package(lm_orvo_session* s, const orvo_package& p) {
  if (s->exchange_state == ORVO_STATE_WAITING) s->response_ms = now() - s->response_ms;
  s->exchange_state = ORVO_STATE_STREAMING;
  orvo_response response;
  if (orvo_decode_response(p.body, p.body_length, &response) != 0) return kReport;  // logged there
  log_state("Orvo receive RSP type message, resp_code: %d\n", response.code);
  if (!orvo_response_ok(response.code)) return kReport;
  return call(s, s->callbacks.on_response, 0) != 0 ? kQuiet : 0;
}

// Stream-data ids run consecutively; after a jump the controller can only
// restart at a key frame.
void check_continuity(lm_orvo_session* s, uint32_t chunk_id) {
  if (s->last_chunk_id != 0 && chunk_id != s->last_chunk_id + 1) {
    log_state(
        "orvo session recv chunkid not continued, last recv chunkid %u, cur chunkid %u play "
        "restart.\n",
        s->last_chunk_id, chunk_id);
    if (s->controller && !s->cancelled()) s->controller->reset_play_position();
  }
  s->last_chunk_id = chunk_id;
}

int on_chunk_package(lm_orvo_session* s, const orvo_package& p) {
  orvo_chunk_view view;
  if (orvo_decode_chunk(p.body, p.body_length, &view) != 0) return kReport;  // logged there
  if (!s->callbacks.on_chunk) return 0;
  std::unique_ptr<Chunk> chunk(new (std::nothrow) Chunk);
  if (!chunk || chunk_set_data(chunk.get(), view.data, view.length) != 0) {
    log_error("orvo chunk copy failed, len %u.\n", view.length);
    return kReport;
  }
  chunk->type = view.type;
  chunk->chunk_id = view.chunk_id;
  chunk->extra = view.extra;
  chunk->from_p2p = 0;
  if (view.type == kChunkTypeStreamData) check_continuity(s, view.chunk_id);
  return call(s, s->callbacks.on_chunk, std::move(chunk), 0) != 0 ? kQuiet : 0;
}

int handle_package(lm_orvo_session* s, const orvo_package& p) {
  switch (p.type) {
    case kOrvoResponse:
      return on_response_package(s, p);
    case kOrvoClose:
      log_debug("orvo receive close type package\n");
      call(s, s->callbacks.on_close, 0);
      return kQuiet;
    case kOrvoChunk:
      return on_chunk_package(s, p);
    case kOrvoPiece:
      log_debug("orvo receive piece type package\n");
      return 0;
    default:
      log_debug("orvo ignore package, type:%d, bodylen:%d\n", p.type, static_cast<int>(p.body_length));
      return 0;
  }
}

// Handles every whole package of data[0, size); *consumed is how many bytes
// they took. 0, or one of the error results above.
int cut_packages(lm_orvo_session* s, const uint8_t* data, size_t size, size_t* consumed) {
  int rc = orvo_cut_packages(data, size, consumed, [s](const orvo_package& p) {
    int r = handle_package(s, p);
    return r == 0 && s->cancelled() ? kCancelled : r;
  });
  return rc;  // -1 from the cutter (a body above the bound, logged there) is kReport
}

// Bytes still missing of the package at the front of the input: of its
// header first, then of its body. 0 once it is whole, or when its header
// announces too long a body (the cutter then refuses it).
size_t missing_of_front_package(const lm_buffer* in) {
  if (in->size < kOrvoHeaderSize) return kOrvoHeaderSize - in->size;
  uint32_t length = rtmfp::binary::read_u32_be(in->data + in->read_offset + 1);
  if (length > kOrvoMaxBodyLength) return 0;
  size_t total = kOrvoHeaderSize + length;
  return total > in->size ? total - in->size : 0;
}

// One receive, in the worker's receive area. Only a package that runs on
// into the next receive is copied to the input: the one begun earlier is
// completed there and handled first, the rest are handled in place. 0, or
// one of the error results above (kQuiet when the input could not grow).
int take_received(lm_orvo_session* s, const uint8_t* data, size_t size) {
  lm_buffer* in = &s->connection->input;
  size_t at = 0;
  while (in->size > 0) {
    size_t missing = missing_of_front_package(in);
    if (missing == 0) {
      size_t consumed = 0;
      int rc = cut_packages(s, buffer_read_ptr(in), in->size, &consumed);
      if (rc != 0) return rc;
      buffer_pop(in, static_cast<uint32_t>(consumed));  // all of it: one package was there
      continue;
    }
    if (at == size) return 0;
    size_t take = missing < size - at ? missing : size - at;
    if (buffer_push(in, data + at, static_cast<uint32_t>(take)) != 0) {
      log_debug("orvo socket recv failed.\n");  // no memory for the input
      return kQuiet;
    }
    at += take;
  }
  size_t consumed = 0;
  int rc = cut_packages(s, data + at, size - at, &consumed);
  if (rc != 0) return rc;
  at += consumed;
  if (at < size && buffer_push(in, data + at, static_cast<uint32_t>(size - at)) != 0) {
    log_debug("orvo socket recv failed.\n");  // no memory for the input
    return kQuiet;
  }
  return 0;
}

// The receive area of the thread's orvo sessions. Nothing that handling a
// package can run reads an orvo socket, so one area serves them all.
uint8_t* receive_area() {
  static thread_local uint8_t area[kRecvChunk];
  return area;
}

// --- connection handlers ---

int on_readable(lm_orvo_session* s) {
  if (s->cancelled()) return end_cancelled(s);
  lm_connection* c = s->connection;
  // The read watcher stays armed; only the receive time-out restarts.
  timer_stop(c->loop, &c->receive_timer);
  uint8_t* area = receive_area();
  for (;;) {
    int n = c->recv(area, kRecvChunk);
    if (n == 0) {
      timer_start(c->loop, &c->receive_timer, recv_timeout_ms());
      return kAlive;
    }
    if (n < 0) {
      log_debug("orvo socket recv failed.\n");
      return failure_exit(s, __LINE__);
    }
    int rc = take_received(s, area, static_cast<size_t>(n));
    if (rc == kCancelled) return end_cancelled(s);
    if (rc == kReport) report_by_state(s);
    if (rc != 0) return failure_exit(s, __LINE__);
    if (s->cancelled()) return end_cancelled(s);
    if (s->controller) s->controller->add_traffic(static_cast<uint64_t>(n), false, false);
    // No package runs on: the input holds no memory until one does.
    if (c->input.size == 0 && c->input.data) buffer_free(&c->input);
  }
}

int on_writable(lm_orvo_session* s) {
  if (s->cancelled()) return end_cancelled(s);
  lm_connection* c = s->connection;
  io_stop(c->loop, &c->write_watcher);
  timer_stop(c->loop, &c->send_timer);
  for (;;) {
    if (c->output.size == 0) {
      if (s->exchange_state != ORVO_STATE_SENDING) return kAlive;
      s->exchange_state = ORVO_STATE_WAITING;
      io_start(c->loop, &c->read_watcher);
      timer_start(c->loop, &c->receive_timer, recv_timeout_ms());
      return kAlive;
    }
    int n = c->send_from(&c->output, static_cast<int>(c->output.size));
    if (n == 0) {
      io_start(c->loop, &c->write_watcher);
      timer_start(c->loop, &c->send_timer, send_timeout_ms());
      return kAlive;
    }
    if (n < 0) return failure_exit(s, __LINE__);
  }
}

int read_handler(lm_loop*, lm_io_watcher* w, int) { return on_readable(session_of(w->user_data)); }

int write_handler(lm_loop*, lm_io_watcher* w, int) { return on_writable(session_of(w->user_data)); }

int recv_timeout_handler(lm_loop*, lm_timer* t, int) {
  lm_orvo_session* s = session_of(t->user_data);
  if (s->cancelled()) return end_cancelled(s);
  log_debug("orvo recv timeout.\n");
  report_by_state(s);
  return end_failed(s, __LINE__);
}

// A server that stops reading would otherwise keep the session, its socket
// and its watcher forever: after the report the session ends.
int send_timeout_handler(lm_loop*, lm_timer* t, int) {
  lm_orvo_session* s = session_of(t->user_data);
  if (s->cancelled()) return end_cancelled(s);
  log_debug("orvo send timeout.\n");
  call(s, s->callbacks.on_response, -1);
  return end_failed(s, __LINE__);
}

// --- connect and resolve ---

void on_connected(lm_connection* c, int result) {
  lm_orvo_session* s = session_of(c);
  if (s->cancelled()) {
    end_cancelled(s);
    return;
  }
  if (result != CONNECT_OK) {
    call(s, s->callbacks.on_connect, -1);
    end_failed(s, __LINE__);
    return;
  }
  s->connect_ms = now() - s->connect_ms;
  if (call(s, s->callbacks.on_connect, 0) != 0) {
    failure_exit(s, __LINE__);
    return;
  }
  s->response_ms = now();
  io_init(&c->write_watcher, c->socket, c, write_handler, EVENT_WRITE);
  io_init(&c->read_watcher, c->socket, c, read_handler, EVENT_READ);
  timer_init(&c->send_timer, c, send_timeout_handler);
  timer_init(&c->receive_timer, c, recv_timeout_handler);
  uint8_t area[kOrvoRequestArea];
  int n = orvo_encode_request_for_url(s->url, s->need_chunk_id, area, sizeof area);
  if (n < 0 || buffer_push(&c->output, area, static_cast<uint32_t>(n)) != 0) {
    log_error("orvo build request failed, url=[%s].\n", s->url.c_str());
    failure_exit(s, __LINE__);
    return;
  }
  s->exchange_state = ORVO_STATE_SENDING;
  on_writable(s);
}

void on_resolved(void* requester, lm_resolver_entry* entry, int result) {
  auto* s = static_cast<lm_orvo_session*>(requester);
  bool resolved = result == 0 && entry;
  sockaddr_in address{};
  if (entry) address = entry->address;
  resolver_entry_unref(entry);
  if (s->cancelled()) {
    end_cancelled(s);
    return;
  }
  if (!resolved) {
    call(s, s->callbacks.on_resolve, -1);
    end_failed(s, __LINE__);
    return;
  }
  s->server_address = platform::ipv4_text(address.sin_addr.s_addr);
  log_debug("resolve [%s] to ip [%s].\n", s->host.c_str(), s->server_address.c_str());
  s->resolve_ms = now() - s->resolve_ms;
  if (call(s, s->callbacks.on_resolve, 0) != 0) {
    failure_exit(s, __LINE__);
    return;
  }
  s->connect_ms = now();
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(s->server_port));
  // The connect callback may run, and end the session, before this returns.
  if (s->connection->connect(on_connected, address, config().orvo_connect_timeout * 1000) != 0) {
    call(s, s->callbacks.on_connect, -1);
    end_failed(s, __LINE__);
  }
}

// Host, explicit port and request path of an "http://" or "https://" URL.
int split_url(lm_orvo_session* s) {
  const std::string& url = s->url;
  size_t skip = 0;
  if (url.compare(0, 7, "http://") == 0) {
    skip = 7;
    s->port = 80;
  } else if (url.compare(0, 8, "https://") == 0) {
    skip = 8;
    s->port = 443;
  }
  if (skip == 0 || url.size() <= 6) return -1;
  size_t slash = url.find('/', skip);
  std::string authority = url.substr(skip, slash == std::string::npos ? std::string::npos : slash - skip);
  s->path = slash == std::string::npos ? "/" : url.substr(slash);
  size_t colon = authority.find(':');
  s->host = authority.substr(0, colon);
  if (colon != std::string::npos) {
    const char* digits = authority.c_str() + colon + 1;
    char* end = nullptr;
    long port = std::strtol(digits, &end, 10);
    if (end != digits && *end == '\0' && port > 0 && port < 65536) s->port = static_cast<int>(port);
  }
  return s->host.empty() ? -1 : 0;
}

}  // namespace

lm_orvo_session::lm_orvo_session() = default;

// The pull of a play that has ended goes after its controller: when it was
// the last, what the plays freed goes back to the system now.
lm_orvo_session::~lm_orvo_session() {
  close();
  if (live_play_count() == 0) platform::release_free_memory();
}

void lm_orvo_session::close() {
  if (!connection) return;
  drop_connection();
  log_debug("orvo session close.\n");
}

int lm_orvo_session::start(const std::string& stream_url) {
  url = stream_url;
  if (split_url(this) != 0 || orvo_parse_stream_path(url, &stream_path) != 0) {
    log_error("orvo stream url can not be parsed, url=[%s].\n", url.c_str());
    return -1;
  }
  uint8_t area[kOrvoRequestArea];
  if (orvo_encode_request_for_url(url, need_chunk_id, area, sizeof area) < 0) {
    log_error("orvo request does not fit, url=[%s].\n", url.c_str());
    return -1;
  }
  resolve_ms = now();
  // An address literal resolves at once: the session may be gone after this.
  if (resolve(host, on_resolved, this) != 0) {
    log_error("orvo resolve request failed, host=[%s].\n", host.c_str());
    return -1;
  }
  return 0;
}

void orvo_session_destroy(lm_orvo_session* s) {
  s->close();
  delete s;
}

}  // namespace lumora
