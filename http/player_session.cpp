// The player side of lm_http_session. State 0 reads and checks the request
// head; a valid GET of an ".flv" path creates the play stream controller and
// moves to state 1, where the session only carries the controller's output
// and watches for the player going away. Every failure simply closes the
// connection: no error response is sent.
#include "http/player_session.h"

#include <climits>
#include <new>
#include <string>
#include <utility>

#include "http/play_handoff.h"
#include "sdk/config.h"
#include "sdk/worker_loop.h"
#include "sdk/log.h"
#include "sdk/platform.h"

namespace lumora {

namespace {

int end_session(lm_http_session* s) {
  http_session_destroy(s);
  return -1;
}

// Nothing more to read for now. Only a player still sending its head is
// timed out; a playing player may stay silent.
int wait_for_bytes(lm_http_session* s) {
  lm_connection* c = s->connection;
  io_start(c->loop, &c->read_watcher);
  if (s->state == HTTP_STATE_READ_REQUEST)
    timer_start(c->loop, &c->receive_timer, config().http_recv_timeout * 1000);
  return 0;
}

// Looks for the blank line that ends the head. The first `searched` bytes
// were scanned by earlier calls, so only the new bytes (and the three before
// them, which may start the terminator) are scanned again. 1 when the head
// was parsed and removed from the input, 0 when more bytes are needed, -1
// when the request is refused.
int take_head(lm_http_session* s, uint32_t searched) {
  lm_buffer* in = &s->connection->input;
  const char* data = reinterpret_cast<const char*>(buffer_read_ptr(in));
  uint32_t from = searched > 3 ? searched - 3 : 0;
  const char* blank = find_bytes(data + from, "\r\n\r\n", in->size - from);
  if (!blank) {
    if (in->size > kMaxHeadBytes) {
      log_error("http request header too long.\n");
      return -1;
    }
    return 0;
  }
  auto head = static_cast<uint32_t>(blank - data);
  if (parse_head(s->request_map, data, head + 2) != 0) return -1;
  buffer_pop(in, head + 4);
  s->state = HTTP_STATE_STREAMING;
  return 1;
}

// Checks the parsed request, rebuilds the stream URL and hands the play to
// a new controller.
int start_play(lm_http_session* s) {
  const header_map& req = s->request_map;
  auto method = req.find("httpMethod");
  if (method == req.end() || method->second != "GET") {
    log_error("support http GET method only.\n");
    return end_session(s);
  }
  auto path = req.find("httpPath");
  if (path == req.end()) {
    log_error("can not find http path field.\n");
    return end_session(s);
  }
  std::string url = "http:/" + path->second;  // "/host/live/s.flv" -> "http://host/live/s.flv"
  if (url.find(".flv") == std::string::npos) {
    log_error("request is not flv url.\n");
    return end_session(s);
  }
  bool listed = in_domain_list(url, config().domain_list);
  lm_play_controller* ctl = play_controller_create(s, std::move(url));
  if (!ctl) {
    log_error("create play stream ctx failed.\n");
    return end_session(s);
  }
  s->context = ctl;
  lm_connection* c = s->connection;
  buffer_pop_all(&c->input);  // nothing after the head is looked at
  timer_stop(c->loop, &c->receive_timer);
  io_start(c->loop, &c->read_watcher);
  // The phase entry may already write to the player and, when that fails,
  // end this session: nothing here may touch it afterwards.
  if (!listed) ctl->cdn_reason = kCdnReasonNotInDomainList;
  if (config().http_flv_only || !listed) {
    ctl->enter_flv_phase();
  } else {
    ctl->enter_single_phase();
  }
  return 0;
}

// Would block with bytes still queued. The send time-out measures time
// without progress: it restarts when this attempt sent something, but a
// flush that moves nothing leaves a running time-out alone, so a player that
// stopped reading is dropped even while the controller keeps writing.
void wait_for_room(lm_connection* c, bool progress) {
  io_start(c->loop, &c->write_watcher);
  if (progress || !timer_pending(&c->send_timer))
    timer_start(c->loop, &c->send_timer, config().send_timeout * 1000);
}

}  // namespace

int player_on_readable(lm_http_session* s) {
  if (s->cancelled()) return end_session(s);
  lm_connection* c = s->connection;
  // The read watcher stays armed (wait_for_bytes arms it the first time);
  // only the receive time-out restarts.
  timer_stop(c->loop, &c->receive_timer);
  uint32_t discarded = 0;
  for (;;) {
    uint32_t searched = c->input.size;
    int n = c->recv_into(&c->input, kPlayerRecvSize);
    if (n == 0) return wait_for_bytes(s);
    if (n < 0) {
      log_debug("http socket recv failed.\n");
      return end_session(s);
    }
    if (s->state == HTTP_STATE_STREAMING) {
      // Later bytes from a playing player mean nothing; drop them, and let
      // the loop serve others after a while.
      buffer_pop_all(&c->input);
      discarded += static_cast<uint32_t>(n);
      if (discarded < kPlayerDrainPerCall) continue;
      return 0;
    }
    int head = take_head(s, searched);
    if (head < 0) return end_session(s);
    if (head > 0) return start_play(s);
  }
}

int player_on_writable(lm_http_session* s) {
  if (s->cancelled()) return end_session(s);
  lm_connection* c = s->connection;
  io_stop(c->loop, &c->write_watcher);
  bool progress = false;
  while (c->output.size > 0) {
    int max = c->output.size > INT_MAX ? INT_MAX : static_cast<int>(c->output.size);
    int n = c->send_from(&c->output, max);
    if (n > 0) {
      progress = true;
      continue;
    }
    if (n == 0) {
      wait_for_room(c, progress);
      return 0;
    }
    log_debug("http socket send failed.\n");
    return end_session(s);
  }
  timer_stop(c->loop, &c->send_timer);
  // Everything went out: the output holds no memory until the next batch.
  if (c->output.data) buffer_free(&c->output);
  return 0;
}

int player_on_timeout(lm_http_session* s, bool send) {
  if (send) {
    log_debug("http send timeout.\n");
  } else {
    log_debug("http recv timeout.\n");
  }
  return end_session(s);
}

int flush(lm_http_session* s) { return player_on_writable(s); }

int player_session_start(int fd) {
  auto* c = new (std::nothrow) lm_connection(global_loop());
  if (!c) {
    log_error("create connection struct failed.\n");
    platform::close_socket(fd);
    return -1;
  }
  c->socket = fd;
  c->set_blocking(0);
  c->set_nodelay(1);
  io_init(&c->read_watcher, fd, c, http_read_handler, 1);
  io_init(&c->write_watcher, fd, c, http_write_handler, 2);
  timer_init(&c->receive_timer, c, http_recv_timeout_handler);
  timer_init(&c->send_timer, c, http_send_timeout_handler);
  auto* s = new (std::nothrow) lm_http_session(c);
  if (!s) {
    log_error("create connection struct failed.\n");
    delete c;  // closes the socket
    return -1;
  }
  s->state = HTTP_STATE_READ_REQUEST;
  // Bytes may be waiting already; this also arms the watcher and time-out.
  player_on_readable(s);
  return 0;
}

}  // namespace lumora
