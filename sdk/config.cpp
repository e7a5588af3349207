/*
 * Holds the process-wide settings record and overwrites it from a JSON answer. The record is built
 * from the deployment settings at the first call of config(), and later calls return the same
 * object. config_apply_answer parses the body, checks the result code, takes the client id if none
 * is held, then walks kAnswerKeys, where std::visit picks the store_value overload that fits each
 * field's type. Values go straight into the live record with no rollback, so the order of the
 * table decides what a refused answer has already changed.
 */
#include "sdk/config.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <variant>

#include "sdk/log.h"
#include "sdk/settings.h"

namespace lumora {

namespace {

// Fills in just the fields that depend on the deployment; the numbers keep their member
// initialisers and uuid stays empty. mona_ip_address receives a request URL here, not an address.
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
  // The settings are read when this first runs, so they have to be in place before the first call;
  // after that only config_reset_defaults reads them into the record again.
  static lm_config& record = *new lm_config(defaults());
  return record;
}

// Assigns into the existing object, so references from config() stay valid. It also empties uuid,
// which makes the next answer carry one again.
void config_reset_defaults() { config() = defaults(); }

std::string config_request_url() {
  // Built from the settings and not from the record, so an applied answer cannot change where the
  // next request goes.
  return settings().tracker_service +
         "/action.server.php?Action=RequestStartParam&tag=mb&version=5.0.2&platform=win";
}

namespace {

using config_field = std::variant<int lm_config::*, double lm_config::*, std::string lm_config::*,
                                  std::vector<std::string> lm_config::*>;

// Ties a JSON member name to a pointer to the lm_config member it fills. The pointer's type also
// states which JSON type is accepted, so a new setting of an existing type needs just a field and
// a table row.
struct answer_key {
  const char* name;
  config_field field;
};

// The order in which an answer is read; the first missing key ends it.
const answer_key kAnswerKeys[] = {
    {"update_config_time", &lm_config::update_config_time},
    {"http_connect_timeout", &lm_config::http_connect_timeout},
    {"http_recv_timeout", &lm_config::http_recv_timeout},
    {"orvo_connect_timeout", &lm_config::orvo_connect_timeout},
    {"orvo_recv_timeout", &lm_config::orvo_recv_timeout},
    {"orvo_send_timeout", &lm_config::orvo_send_timeout},
    {"upload_interval", &lm_config::upload_interval},
    {"http_dns_enable", &lm_config::http_dns_enable},
    {"http_dns_url", &lm_config::http_dns_url},
    {"http_flv_only", &lm_config::http_flv_only},
    {"mutile_mode_enable", &lm_config::mutile_mode_enable},
    {"single_to_multile_time", &lm_config::single_to_multile_time},
    {"rtmfp_check_peer_list_interval", &lm_config::rtmfp_check_peer_list_interval},
    {"rtmfp_peer_count_min", &lm_config::rtmfp_peer_count_min},
    {"rtmfp_peer_use_max_count", &lm_config::rtmfp_peer_use_max_count},
    {"rtmfp_peer_bkj_use_max_count", &lm_config::rtmfp_peer_bkj_use_max_count},
    {"rtmfp_skj_peer_count_max", &lm_config::rtmfp_skj_peer_count_max},
    {"rtmfp_redundancy_min", &lm_config::rtmfp_redundancy_min},
    {"rtmfp_redundancy_max", &lm_config::rtmfp_redundancy_max},
    {"rtmfp_check_redundancy_interval", &lm_config::rtmfp_check_redundancy_interval},
    {"rtmfp_peer_test_cycle", &lm_config::rtmfp_peer_test_cycle},
    {"rtmfp_peer_cps_last_cnt", &lm_config::rtmfp_peer_cps_last_cnt},
    {"rtmfp_check_miss_interval", &lm_config::rtmfp_check_miss_interval},
    {"rtmfp_missdata_timeout", &lm_config::rtmfp_missdata_timeout},
    {"rtmfp_cps_per_avg", &lm_config::rtmfp_cps_per_avg},
    {"rtmfp_peer_cps_per_avg", &lm_config::rtmfp_peer_cps_per_avg},
    {"tracker_url", &lm_config::tracker_url},
    {"mona_ip_address", &lm_config::mona_ip_address},
    {"upload_play_start_url", &lm_config::upload_play_start_url},
    {"upload_cycle_url", &lm_config::upload_cycle_url},
    {"upload_ftracker_url", &lm_config::upload_ftracker_url},
    {"upload_peer_url", &lm_config::upload_peer_url},
    {"upload_peer_out_url", &lm_config::upload_peer_out_url},
    {"upload_single_url", &lm_config::upload_single_url},
    {"rtmfp_bkj_peer_count_min", &lm_config::rtmfp_bkj_peer_count_min},
    {"rtmfp_skj_peer_count_min", &lm_config::rtmfp_skj_peer_count_min},
    {"dns_cache_time", &lm_config::dns_cache_time},
    {"domain_list", &lm_config::domain_list},
};

// Stores one setting; false when it is missing or of the wrong JSON type.
// Ints and flags take cJSON's integer view (truncated, saturated), doubles
// its floating view.
struct store_value {
  // Null when the key is absent; the cJSON type checks return false for null, so a missing key and
  // a wrong type take the same path.
  const cJSON* v;
  lm_config& c;
  bool operator()(int lm_config::*f) const {
    if (!cJSON_IsNumber(v)) return false;
    c.*f = v->valueint;
    return true;
  }
  bool operator()(double lm_config::*f) const {
    if (!cJSON_IsNumber(v)) return false;
    c.*f = v->valuedouble;
    return true;
  }
  bool operator()(std::string lm_config::*f) const {
    if (!cJSON_IsString(v)) return false;
    c.*f = v->valuestring;
    return true;
  }
  bool operator()(std::vector<std::string> lm_config::*f) const {
    // Checked before the clear, so a wrong type leaves the old list. Items that are not strings
    // are skipped: ["a", 5, "b"] stores a and b, and an empty array stores an empty list and still
    // succeeds.
    if (!cJSON_IsArray(v)) return false;
    (c.*f).clear();
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, v) {
      if (cJSON_IsString(item)) (c.*f).push_back(item->valuestring);
    }
    return true;
  }
};

// Common exit for a refused answer: frees the tree, where null is allowed, and leaves the record
// as it stands.
int refuse_answer(cJSON* root) {
  log_error("parse configure params failed, use sdk default configure.\n");
  cJSON_Delete(root);
  return -1;
}

}  // namespace

int config_apply_answer(lm_buffer* body) {
  // cJSON_Parse needs a terminated string. The push may move the buffer's memory, so the read
  // pointer is taken after it; the extra byte stays counted in the body's size.
  if (buffer_push(body, "", 1) != 0) return -1;
  const char* text = reinterpret_cast<const char*>(buffer_read_ptr(body));
  log_debug("request configure json\n%s\n", text);
  cJSON* root = cJSON_Parse(text);
  if (!root) {
    log_error("parse json failed, .\n");
    return refuse_answer(nullptr);
  }
  // cJSON_GetObjectItem matches member names without regard to case.
  const cJSON* code = cJSON_GetObjectItem(root, "ResultCode");
  if (!cJSON_IsNumber(code) || code->valueint != 0) {
    log_error("retcode != 0, failed.\n");
    return refuse_answer(root);
  }
  lm_config& c = config();
  const cJSON* result = cJSON_GetObjectItem(root, "ResultParamList");
  if (!cJSON_IsObject(result)) return refuse_answer(root);
  // Once an id is held, the answer may omit it. A new one is stored before the parameter list is
  // checked, so it stays even if that list is then refused.
  if (c.uuid.empty()) {
    const cJSON* uuid = cJSON_GetObjectItem(result, "uuid");
    if (!cJSON_IsString(uuid)) return refuse_answer(root);
    c.uuid = uuid->valuestring;
  }
  const cJSON* list = cJSON_GetObjectItem(root, "MobileParamList");
  if (!cJSON_IsObject(list)) return refuse_answer(root);
  for (const answer_key& key : kAnswerKeys) {
    // With "http_recv_timeout" missing, for example, the two settings before it in the table are
    // already stored, and those after it keep their old values.
    if (!std::visit(store_value{cJSON_GetObjectItem(list, key.name), c}, key.field))
      return refuse_answer(root);
  }
  // The strings were copied into the record, so nothing there points into the tree.
  cJSON_Delete(root);
  return 0;
}

}  // namespace lumora
