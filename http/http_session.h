// lm_http_session: one HTTP connection of the SDK, either a player's request
// to the local server (states 0-1) or one request of the HTTP client
// (states 4-8). One read and one write handler serve both, by state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http/http_codec.h"
#include "http/session_base.h"
#include "http/tls.h"

namespace lumora {

class lm_http_session;

enum : int {
  HTTP_STATE_READ_REQUEST = 0,   // player: reading the request head
  HTTP_STATE_STREAMING = 1,      // player: request accepted, streaming
  HTTP_STATE_SEND_HEAD = 4,      // client
  HTTP_STATE_SEND_BODY = 5,      // client
  HTTP_STATE_READ_HEAD = 6,      // client: reading the response head
  HTTP_STATE_READ_BODY = 7,      // client
  HTTP_STATE_TLS_HANDSHAKE = 8,  // client, HTTPS
};

// The client's callback table, in slot order. Slots 0-5, 7 and 9: a non-zero
// result ends the exchange. Results of 6 and 8 are ignored. Slot 9 runs
// after the bytes of each receive have all been handed to on_body, so that
// what they produced can be passed on at once.
struct lm_http_callbacks {
  int (*on_resolve)(lm_http_session*, int result) = nullptr;
  int (*on_connect)(lm_http_session*, int result) = nullptr;
  int (*on_send_head)(lm_http_session*, int result) = nullptr;
  int (*on_send_body)(lm_http_session*, int result) = nullptr;
  int (*on_response_head)(lm_http_session*, int result) = nullptr;
  int (*on_body)(lm_http_session*, int count, int result) = nullptr;
  int (*on_complete)(lm_http_session*, int result) = nullptr;
  int (*on_handshake)(lm_http_session*, int result) = nullptr;
  int (*on_error)(lm_http_session*) = nullptr;
  int (*on_received)(lm_http_session*) = nullptr;
};

class lm_http_session : public lm_base_session {
 public:
  lm_http_session();                                 // client: own connection
  explicit lm_http_session(lm_connection* adopted);  // player: accepted connection
  ~lm_http_session() override;
  void close() override;

  std::unique_ptr<TlsStream> tls;
  uint64_t body_bytes = 0;
  uint64_t chunk_remaining = 0;
  int state = HTTP_STATE_READ_REQUEST;
  bool https = false;
  int method = HTTP_GET;
  int status = 0;
  uint32_t flags = 0;
  int64_t content_length = -1;
  request_target target;
  int redirects = 0;
  lm_http_callbacks callbacks;
  std::string url;
  std::string host;
  int port = 0;
  header_map request_map;
  header_map response_map;
  lm_buffer body{};
  lm_buffer request_body{};
  lm_base_ctx* context = nullptr;  // owned
};

// close() and delete: the end of every session.
void http_session_destroy(lm_http_session* s);

// Connection callbacks shared by both sides; they dispatch on the state.
int http_read_handler(lm_loop* loop, lm_io_watcher* w, int events);
int http_write_handler(lm_loop* loop, lm_io_watcher* w, int events);
int http_recv_timeout_handler(lm_loop* loop, lm_timer* t, int events);
int http_send_timeout_handler(lm_loop* loop, lm_timer* t, int events);

// Side-specific halves, defined by the player service and the HTTP client.
// Each returns 0, or -1 when the session has been destroyed.
int player_on_readable(lm_http_session* s);
int player_on_writable(lm_http_session* s);
int player_on_timeout(lm_http_session* s, bool send);
int client_on_readable(lm_http_session* s);
int client_on_writable(lm_http_session* s);
int client_on_timeout(lm_http_session* s, bool send);

}  // namespace lumora
