// The process-wide configuration record: built-in defaults at load, then
// overwritten from the tracker service's answer. Worker thread only.
#pragma once

#include <string>
#include <vector>

#include "sdk/buffer.h"

namespace lumora {

struct Config {
  std::string uuid;                 // client id from the tracker, kept once set
  int update_config_time = 300;     // s
  int http_connect_timeout = 5;     // s
  int http_recv_timeout = 5;        // s
  int send_timeout = 5;             // s; never changed by the answer
  int orvo_connect_timeout = 5;     // s
  int orvo_recv_timeout = 5;        // s
  int orvo_send_timeout = 5;        // s; stored only
  int upload_interval = 30;         // s
  int http_dns_enable = 1;
  int dns_cache_time = 30000;       // ms
  std::string http_dns_url;
  int http_flv_only = 0;
  int mutile_mode_enable = 0;
  int single_to_multile_time = 10;  // s
  int rtmfp_check_peer_list_interval = 30;  // s
  int rtmfp_peer_count_min = 4;
  int rtmfp_bkj_peer_count_min = 2;
  int rtmfp_skj_peer_count_min = 12;
  int rtmfp_peer_use_max_count = 14;
  int rtmfp_peer_bkj_use_max_count = 2;
  int rtmfp_skj_peer_count_max = 4;
  int rtmfp_redundancy_min = 0;
  int rtmfp_redundancy_max = 4;
  double rtmfp_check_redundancy_interval = 1.0;  // stored only
  int rtmfp_peer_test_cycle = 8;
  int rtmfp_peer_cps_last_cnt = 2;
  double rtmfp_check_miss_interval = 0.2;  // s
  int rtmfp_missdata_timeout = 200;        // ms
  double rtmfp_cps_per_avg = 0.8;          // stored only
  double rtmfp_peer_cps_per_avg = 0.8;
  std::string tracker_url;
  std::string mona_ip_address;
  std::string upload_play_start_url;
  std::string upload_cycle_url;
  std::string upload_ftracker_url;
  std::string upload_peer_url;
  std::string upload_peer_out_url;
  std::string upload_single_url;
  std::vector<std::string> domain_list;

  bool operator==(const Config&) const = default;
};

// The record, with its defaults filled from the deployment settings.
Config& config();
// Puts every field back to its default (tests).
void config_reset_defaults();

// The configuration request: the tracker service's RequestStartParam URL.
std::string config_request_url();

// Applies a tracker answer held in `body` (a NUL is appended): "ResultCode"
// 0, "ResultParamList" with the uuid (taken only while the record has none)
// and the settings of "MobileParamList" in their fixed order. 0, or -1 when
// the answer is refused or a setting is missing or of the wrong type; the
// settings read before that one keep their new values.
int config_apply_answer(Buffer* body);

}  // namespace lumora
