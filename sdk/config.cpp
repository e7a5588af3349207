#include "sdk/config.h"

#include "sdk/global_ctx.h"
#include "sdk/settings.h"

namespace lumora {

namespace {

lm_config defaults() {
  const lm_settings& s = settings();
  lm_config c;
  c.http_dns_url = s.http_dns + "/dnsQuery?domain=";
  c.tracker_url = s.seed_tracker + "/fsdk/getseeds";
  c.mona_ip_address = s.seed_tracker + "/fsdk/mona-servers?d=" + s.mona_probe_domain;
  c.upload_play_start_url = s.report_base + "/o_lumora_mobilesdk_firstbuffer";
  c.upload_cycle_url = s.report_base + "/o_lumora_mobilesdk_cycle";
  c.upload_ftracker_url = s.report_base + "/o_lumora_mobilesdk_ftracker";
  c.upload_peer_url = s.report_base + "/o_lumora_mobilesdk_peer";
  c.upload_peer_out_url = s.report_base + "/o_lumora_mobilesdk_peer_out";
  c.upload_single_url = s.report_base + "/o_lumora_mobilesdk_single";
  c.domain_list = {s.domain};
  return c;
}

}  // namespace

// Never destroyed: the worker thread may still read it while the process exits.
lm_config& config() {
  static lm_config& record = *new lm_config(defaults());
  return record;
}

void config_reset_defaults() { config() = defaults(); }

}  // namespace lumora

namespace lumora {

// Re-arms itself every update_config_time seconds; the request it sends
// arrives with the HTTP client.
int config_timer_handler(lm_loop* loop, lm_timer* t, int) {
  timer_start(loop, t, config().update_config_time * 1000);
  return 0;
}

}  // namespace lumora
