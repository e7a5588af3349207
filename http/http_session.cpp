/*
 * Routes the events of an HTTP connection to the player or the client half, and tears sessions
 * down. Each watcher or timer callback finds the session through its connection and picks the half
 * by the session's current state.
 */
#include "http/http_session.h"

#include "sdk/log.h"

namespace lumora {

namespace {

// A new session starts in state 0, which counts as player, so a client session must change state
// before its first event.
bool player_state(int state) { return state == HTTP_STATE_READ_REQUEST || state == HTTP_STATE_STREAMING; }

lm_http_session* session_of(void* connection) {
  return static_cast<lm_http_session*>(static_cast<lm_connection*>(connection)->owner);
}

}  // namespace

lm_http_session::lm_http_session() {
  buffer_init(&body);
  buffer_init(&request_body);
}

lm_http_session::lm_http_session(lm_connection* adopted) : lm_base_session(adopted) {
  buffer_init(&body);
  buffer_init(&request_body);
}

lm_http_session::~lm_http_session() { close(); }

void lm_http_session::close() {
  // TLS first: its close notification must go out on this socket, not on a
  // descriptor number that another thread may have reused.
  tls.reset();
  if (connection) {
    drop_connection();
    log_debug("http session close.\n");
  }
  buffer_free(&body);
  buffer_free(&request_body);
  // The pointer is cleared before the delete, so a repeated close(), such as the destructor's
  // after http_session_destroy, cannot free the context twice.
  if (context) {
    lm_base_ctx* ctx = context;
    context = nullptr;
    delete ctx;
  }
}

void http_session_destroy(lm_http_session* s) {
  s->close();
  delete s;
}

int http_read_handler(lm_loop*, lm_io_watcher* w, int) {
  lm_http_session* s = session_of(w->user_data);
  // On -1 the session is already destroyed, so the result is passed straight on and s is not
  // touched again.
  return player_state(s->state) ? player_on_readable(s) : client_on_readable(s);
}

int http_write_handler(lm_loop*, lm_io_watcher* w, int) {
  lm_http_session* s = session_of(w->user_data);
  return player_state(s->state) ? player_on_writable(s) : client_on_writable(s);
}

int http_recv_timeout_handler(lm_loop*, lm_timer* t, int) {
  lm_http_session* s = session_of(t->user_data);
  return player_state(s->state) ? player_on_timeout(s, false) : client_on_timeout(s, false);
}

int http_send_timeout_handler(lm_loop*, lm_timer* t, int) {
  lm_http_session* s = session_of(t->user_data);
  return player_state(s->state) ? player_on_timeout(s, true) : client_on_timeout(s, true);
}

}  // namespace lumora
