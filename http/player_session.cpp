// Placeholder until the player service lands: sessions are simply ended.
#include "http/http_session.h"

namespace lumora {

int player_on_readable(lm_http_session* s) {
  http_session_destroy(s);
  return -1;
}
int player_on_writable(lm_http_session* s) { return player_on_readable(s); }
int player_on_timeout(lm_http_session* s, bool) { return player_on_readable(s); }

}  // namespace lumora
