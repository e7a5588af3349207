// The flv phase: the origin's HTTP FLV stream relayed to the player through
// the HTTP client. The origin's own file header is replaced by the
// controller's; the rest is cut into tags and emitted like orvo's. The
// phase is final: when the pull fails or ends, so does the player's
// connection.
#include <new>

#include "http/http_client.h"
#include "http/player_session.h"
#include "sdk/log.h"
#include "session/play_stream_ctx.h"

namespace lumora {

namespace {

lm_play_stream_ctx* ctl_of(lm_http_session* s) {
  return static_cast<lm_play_stream_ctx*>(static_cast<lm_ptr_ctx*>(s->context)->ptr);
}

// Ends the play: the player session destroys the controller, which cancels
// this pull.
void end_play(lm_play_stream_ctx* ctl) { http_session_destroy(ctl->player_session); }

int on_failure(lm_http_session* s) {
  if (s->cancelled()) return -1;
  log_debug("http pull flv stream failed.\n");
  end_play(ctl_of(s));
  return 0;
}

int on_response_head(lm_http_session* s, int result) {
  if (s->cancelled()) return -1;
  if (result != 0) return http_standard_callbacks().on_response_head(s, result);
  if (s->status == 200 || s->status == 206) return 0;
  log_error("http response code %d.\n", s->status);
  on_failure(s);
  return -1;
}

int on_body(lm_http_session* s, int count, int result) {
  if (s->cancelled()) return -1;
  if (result != 0) {
    log_error("http recv response body failed, url=[%s].\n", s->url.c_str());
    on_failure(s);
    return -1;
  }
  lm_play_stream_ctx* ctl = ctl_of(s);
  if (play_send_headers(ctl) != 0) return -1;
  const uint8_t* data = buffer_read_ptr(&s->connection->input);
  auto size = static_cast<size_t>(count);
  size_t drop = size < static_cast<size_t>(ctl->skip_bytes) ? size : static_cast<size_t>(ctl->skip_bytes);
  ctl->skip_bytes -= static_cast<int>(drop);
  ctl->add_traffic(size, false, false);
  int rc = play_feed_tags(ctl, data + drop, size - drop);
  if (rc == kPlayGone) return -1;
  if (rc != 0) {
    // The tags before the bad one still go out before the play ends.
    if (flush(ctl->player_session) != 0) return -1;
    on_failure(s);
    return -1;
  }
  return 0;
}

// One receive has been worked through: its tags go to the player in one send.
int on_received(lm_http_session* s) {
  if (s->cancelled()) return -1;
  return flush(ctl_of(s)->player_session) == 0 ? 0 : -1;
}

// The origin ended its response (or went silent past the receive time-out
// with a body of unknown length): nothing more can come for this player.
int on_complete(lm_http_session* s, int) {
  if (s->cancelled()) return -1;
  log_debug("http flv stream ended, url=[%s].\n", s->url.c_str());
  end_play(ctl_of(s));
  return 0;
}

lm_http_callbacks flv_callbacks() {
  lm_http_callbacks t = http_standard_callbacks();
  t.on_response_head = on_response_head;
  t.on_body = on_body;
  t.on_complete = on_complete;
  t.on_error = on_failure;
  t.on_received = on_received;
  return t;
}

}  // namespace

void play_start_flv(lm_play_stream_ctx* ctl) {
  auto* s = new (std::nothrow) lm_http_session;
  if (s) s->context = new (std::nothrow) lm_ptr_ctx(ctl);
  if (!s || !s->context || !s->cancel_record) {
    log_error("create http session failed.\n");
    if (s) http_session_destroy(s);
    end_play(ctl);
    return;
  }
  ctl->add_session(s->cancel_record);
  lm_http_callbacks table = flv_callbacks();
  // After a 0 result the pull may have failed already and the play be gone.
  if (request(s, ctl->stream_url, HTTP_GET, nullptr, &table) == 0) return;
  ctl->drop_session(s->cancel_record);
  http_session_destroy(s);
  log_debug("http pull flv stream failed.\n");
  end_play(ctl);
}

}  // namespace lumora
