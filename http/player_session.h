// The local player side of lm_http_session: one connection from a media
// player, one GET of an ".flv" stream, answered by the play stream
// controller that the session creates and owns (states 0 and 1).
#pragma once

#include "http/http_session.h"

namespace lumora {

constexpr int kPlayerRecvSize = 4096;          // one receive into the input buffer
constexpr uint32_t kPlayerDrainPerCall = 0x10000;  // bytes discarded per callback while streaming

// Takes over an accepted player socket: makes the connection and the session
// (state 0) and processes whatever the player has sent already. 0 while the
// session lives, -1 when it could not be made or has already ended (the
// socket is closed either way).
int player_session_start(int fd);

// Sends what the controller appended to the player's output buffer, as if
// the socket had become writable. 0 while the connection lives (all sent, or
// the rest queued for the write watcher); -1 when sending failed and the
// session, with its controller, has been closed and destroyed.
int flush(lm_http_session* s);

}  // namespace lumora
