#include "sdk/settings.h"

#include "lumora_settings_defaults.h"

namespace lumora {

namespace {

// Never destroyed: the worker thread may still read it while the process exits.
Settings& instance() {
  static Settings& s = *new Settings{
      LUMORA_DEFAULT_TRACKER_SERVICE, LUMORA_DEFAULT_HTTP_DNS,
      LUMORA_DEFAULT_SEED_TRACKER,    LUMORA_DEFAULT_MONA_PROBE_DOMAIN,
      LUMORA_DEFAULT_REPORT_BASE,     LUMORA_DEFAULT_DOMAIN,
      LUMORA_DEFAULT_RENDEZVOUS_ADDRESS, LUMORA_DEFAULT_REWRITE_HOST_PATTERN,
      LUMORA_DEFAULT_SWF_HOST,        LUMORA_DEFAULT_RTMFP_KEY_HEX,
      LUMORA_DEFAULT_RTMFP_RHELLO_HOST_RATE,  LUMORA_DEFAULT_RTMFP_RHELLO_HOST_BURST,
      LUMORA_DEFAULT_RTMFP_RHELLO_TOTAL_RATE, LUMORA_DEFAULT_RTMFP_RHELLO_TOTAL_BURST,
      LUMORA_DEFAULT_MAX_PLAYER_CONNECTIONS,  LUMORA_DEFAULT_MAX_PLAYS,
      LUMORA_DEFAULT_PLAYER_BACKLOG_BYTES,    LUMORA_DEFAULT_PLAYER_BACKLOG_SECONDS,
      LUMORA_DEFAULT_P2P_EDGE_RESCUE,
  };
  return s;
}

}  // namespace

const Settings& settings() { return instance(); }
Settings& settings_for_test() { return instance(); }

}  // namespace lumora
