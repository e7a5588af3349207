#include "session/p2p/rtmfp_config.h"

#include "sdk/log.h"
#include "sdk/settings.h"

namespace lumora {

rtmfp::ContextConfig rtmfp_context_config() {
  const Settings& s = settings();
  rtmfp::ContextConfig c;
  if (!rtmfp::parse_key_hex(s.rtmfp_default_key_hex, &c.default_key)) {
    log_error("rtmfp_default_key_hex is not 32 hex digits.\n");
    c.default_key = {};
  }
  c.rhello_limits = {s.rtmfp_rhello_host_rate, s.rtmfp_rhello_host_burst, s.rtmfp_rhello_total_rate,
                    s.rtmfp_rhello_total_burst};
  // The SDK only opens sessions (to the rendezvous server and to peers);
  // it serves none that a remote endpoint starts.
  c.accept_sessions = 0;
  return c;
}

}  // namespace lumora
