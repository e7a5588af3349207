// Placeholder until the HTTP client lands: sessions are simply ended.
#include "http/http_session.h"

namespace lumora {

int client_on_readable(lm_http_session* s) {
  http_session_destroy(s);
  return -1;
}
int client_on_writable(lm_http_session* s) { return client_on_readable(s); }
int client_on_timeout(lm_http_session* s, bool) { return client_on_readable(s); }

}  // namespace lumora
