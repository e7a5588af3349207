// The tracker double's settings object for an SDK pointed at the lab: every
// configuration key in the order the SDK reads its answer (the first one
// missing ends the reading, so all are written), with the lab's usual
// values, any of which a caller replaces by key. Shared by the tests, the
// benchmarks and the demo.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace lab {

// Where the SDK finds the lab's HTTP doubles ("ip:port" each).
struct SettingsAddresses {
  std::string httpdns = "127.0.0.1:17502";
  std::string seeds = "127.0.0.1:8991";
  std::string reports = "127.0.0.1:17503";
};

// A value as JSON text: a quoted string.
inline std::string json_text(const std::string& s) { return "\"" + s + "\""; }

// `values`: key, value as JSON text; a key the SDK does not read is ignored.
inline std::string settings_json(const SettingsAddresses& at,
                                 const std::vector<std::pair<std::string, std::string>>& values = {}) {
  const std::string reports = "http://" + at.reports;
  const std::string seeds = "http://" + at.seeds;
  std::vector<std::pair<std::string, std::string>> keys = {
      {"update_config_time", "300"},
      {"http_connect_timeout", "5"},
      {"http_recv_timeout", "5"},
      {"orvo_connect_timeout", "5"},
      {"orvo_recv_timeout", "5"},
      {"orvo_send_timeout", "5"},
      {"upload_interval", "30"},
      {"http_dns_enable", "1"},
      {"http_dns_url", json_text("http://" + at.httpdns + "/dnsQuery?domain=")},
      {"http_flv_only", "0"},
      {"mutile_mode_enable", "0"},
      {"single_to_multile_time", "10"},
      {"rtmfp_check_peer_list_interval", "30"},
      {"rtmfp_peer_count_min", "4"},
      {"rtmfp_peer_use_max_count", "14"},
      {"rtmfp_peer_bkj_use_max_count", "2"},
      {"rtmfp_skj_peer_count_max", "4"},
      {"rtmfp_redundancy_min", "0"},
      {"rtmfp_redundancy_max", "4"},
      {"rtmfp_check_redundancy_interval", "1.0"},
      {"rtmfp_peer_test_cycle", "8"},
      {"rtmfp_peer_cps_last_cnt", "2"},
      {"rtmfp_check_miss_interval", "0.2"},
      {"rtmfp_missdata_timeout", "200"},
      {"rtmfp_cps_per_avg", "0.8"},
      {"rtmfp_peer_cps_per_avg", "0.8"},
      {"tracker_url", json_text(seeds + "/fsdk/getseeds")},
      {"mona_ip_address", json_text(seeds + "/fsdk/mona-servers?d=probe.lumora.test")},
      {"upload_play_start_url", json_text(reports + "/o_lumora_mobilesdk_firstbuffer")},
      {"upload_cycle_url", json_text(reports + "/o_lumora_mobilesdk_cycle")},
      {"upload_ftracker_url", json_text(reports + "/o_lumora_mobilesdk_ftracker")},
      {"upload_peer_url", json_text(reports + "/o_lumora_mobilesdk_peer")},
      {"upload_peer_out_url", json_text(reports + "/o_lumora_mobilesdk_peer_out")},
      {"upload_single_url", json_text(reports + "/o_lumora_mobilesdk_single")},
      {"rtmfp_bkj_peer_count_min", "2"},
      {"rtmfp_skj_peer_count_min", "12"},
      {"dns_cache_time", "30000"},
      {"domain_list", "[\"live.lumora.test\"]"},
  };
  for (const auto& [key, value] : values)
    for (auto& k : keys)
      if (k.first == key) k.second = value;
  std::string j = "{";
  for (const auto& [key, value] : keys) j += (j.size() > 1 ? ",\"" : "\"") + key + "\":" + value;
  return j + "}";
}

}  // namespace lab
