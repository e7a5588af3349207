// lm_orvo_session: pulls one live stream from a CDN edge over one TCP
// connection to port 3105: resolve the edge host, connect, send the request
// package, read the response, then hand every chunk to the play controller.
// The session never retries: a failure is reported once through the
// callbacks, then the session closes and destroys itself. The controller
// stops it only by setting the cancel bit of the shared cancel record; the
// session notices the bit at its next event and destroys itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http/session_base.h"
#include "session/chunk.h"
#include "session/orvo_wire.h"

namespace lumora {

class lm_http_session;
class lm_play_controller;
class lm_orvo_session;

// Exchange states.
enum : int {
  ORVO_STATE_SENDING = 0,    // sending the request
  ORVO_STATE_WAITING = 1,    // request sent, waiting for the response
  ORVO_STATE_STREAMING = 2,  // response received, chunks flow
};

// All optional. Status 0 is success, -1 failure. A non-zero result of any
// int callback ends the session (the failure callback then runs). No
// callback runs once the cancel bit is set.
struct lm_orvo_callbacks {
  int (*on_resolve)(lm_orvo_session*, int status) = nullptr;
  int (*on_connect)(lm_orvo_session*, int status) = nullptr;
  int (*on_response)(lm_orvo_session*, int status) = nullptr;
  // The callback owns the chunk; null with status -1.
  int (*on_chunk)(lm_orvo_session*, std::unique_ptr<Chunk> chunk, int status) = nullptr;
  int (*on_close)(lm_orvo_session*, int status) = nullptr;
  void (*on_failure)(lm_orvo_session*) = nullptr;
};

class lm_orvo_session : public lm_base_session {
 public:
  lm_orvo_session();
  ~lm_orvo_session() override;

  // Parses the stream URL ("http://" or "https://", longer than 6
  // characters, with a domain, an app and a stream segment) and resolves the
  // host. 0: the session runs on and may already be gone when this returns
  // (an address literal resolves at once). -1 (logged): nothing started; the
  // session is still the caller's to destroy.
  int start(const std::string& stream_url);
  // Stops and frees the connection. Idempotent.
  void close() override;

  // Set by the creator before start.
  lm_http_session* user = nullptr;              // passed through to the callbacks' owner
  lm_play_controller* controller = nullptr;     // reset_play_position, add_traffic
  uint32_t need_chunk_id = 0;                   // 0: the edge chooses where to start
  lm_orvo_callbacks callbacks;

  // From the stream URL.
  std::string url;
  std::string host;
  int port = 0;  // the URL's; orvo always connects to server_port
  std::string path;
  orvo_stream_path stream_path;

  std::string server_address;  // dotted IPv4, once resolved
  int server_port = kOrvoPort;

  // Replaced by the controller on a change of source.
  int ppc = kDefaultPpc;
  int psize = kDefaultPsize;

  int exchange_state = ORVO_STATE_SENDING;
  // Each holds its step's start moment (now_ms) until the step ends, then
  // the elapsed milliseconds.
  uint64_t resolve_ms = 0;
  uint64_t connect_ms = 0;
  uint64_t response_ms = 0;

  uint32_t last_chunk_id = 0;  // of the last stream-data chunk; 0 before the first
};

// close() and delete.
void orvo_session_destroy(lm_orvo_session* s);

}  // namespace lumora
