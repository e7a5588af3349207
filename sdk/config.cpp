/*
 * Builds the process-wide settings record and overwrites it from a JSON answer. The record starts
 * from defaults(), which joins the deployment settings with fixed paths. config_apply_answer()
 * checks the result code, takes the client id if none is held, then walks a table that pairs each
 * JSON key with a Config member, and StoreValue checks the type and stores the value. Values go
 * straight into the live record and are not rolled back, so a refused answer can leave it partly
 * updated.
 */
#include "sdk/config.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <variant>

#include "sdk/log.h"
#include "sdk/settings.h"

namespace lumora {

namespace {

// Sets only the fields that depend on settings(). Numbers and flags keep the initial values given
// in Config, and uuid stays empty.
Config defaults() {
  const Settings& s = settings();
  Config c;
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
Config& config() {
  // The first call builds the record from settings() as they are then. Later changes to the
  // settings reach it only through config_reset_defaults().
  static Config& record = *new Config(defaults());
  return record;
}

// Assigns into the existing record, so references obtained from config() stay valid. The uuid is
// cleared too, so the next answer must carry one.
void config_reset_defaults() { config() = defaults(); }

std::string config_request_url() {
  return settings().tracker_service +
         "/action.server.php?Action=RequestStartParam&tag=mb&version=5.0.2&platform=win";
}

namespace {

using ConfigField = std::variant<int Config::*, double Config::*, std::string Config::*,
                                  std::vector<std::string> Config::*>;

// Ties a JSON key to the Config member it fills. The member's type, held in the variant, decides
// which JSON type is accepted.
struct AnswerKey {
  const char* name;
  ConfigField field;
};

// The order in which an answer is read; the first missing key ends it.
const AnswerKey kAnswerKeys[] = {
    {"update_config_time", &Config::update_config_time},
    {"http_connect_timeout", &Config::http_connect_timeout},
    {"http_recv_timeout", &Config::http_recv_timeout},
    {"orvo_connect_timeout", &Config::orvo_connect_timeout},
    {"orvo_recv_timeout", &Config::orvo_recv_timeout},
    {"orvo_send_timeout", &Config::orvo_send_timeout},
    {"upload_interval", &Config::upload_interval},
    {"http_dns_enable", &Config::http_dns_enable},
    {"http_dns_url", &Config::http_dns_url},
    {"http_flv_only", &Config::http_flv_only},
    {"mutile_mode_enable", &Config::mutile_mode_enable},
    {"single_to_multile_time", &Config::single_to_multile_time},
    {"rtmfp_check_peer_list_interval", &Config::rtmfp_check_peer_list_interval},
    {"rtmfp_peer_count_min", &Config::rtmfp_peer_count_min},
    {"rtmfp_peer_use_max_count", &Config::rtmfp_peer_use_max_count},
    {"rtmfp_peer_bkj_use_max_count", &Config::rtmfp_peer_bkj_use_max_count},
    {"rtmfp_skj_peer_count_max", &Config::rtmfp_skj_peer_count_max},
    {"rtmfp_redundancy_min", &Config::rtmfp_redundancy_min},
    {"rtmfp_redundancy_max", &Config::rtmfp_redundancy_max},
    {"rtmfp_check_redundancy_interval", &Config::rtmfp_check_redundancy_interval},
    {"rtmfp_peer_test_cycle", &Config::rtmfp_peer_test_cycle},
    {"rtmfp_peer_cps_last_cnt", &Config::rtmfp_peer_cps_last_cnt},
    {"rtmfp_check_miss_interval", &Config::rtmfp_check_miss_interval},
    {"rtmfp_missdata_timeout", &Config::rtmfp_missdata_timeout},
    {"rtmfp_cps_per_avg", &Config::rtmfp_cps_per_avg},
    {"rtmfp_peer_cps_per_avg", &Config::rtmfp_peer_cps_per_avg},
    {"tracker_url", &Config::tracker_url},
    {"mona_ip_address", &Config::mona_ip_address},
    {"upload_play_start_url", &Config::upload_play_start_url},
    {"upload_cycle_url", &Config::upload_cycle_url},
    {"upload_ftracker_url", &Config::upload_ftracker_url},
    {"upload_peer_url", &Config::upload_peer_url},
    {"upload_peer_out_url", &Config::upload_peer_out_url},
    {"upload_single_url", &Config::upload_single_url},
    {"rtmfp_bkj_peer_count_min", &Config::rtmfp_bkj_peer_count_min},
    {"rtmfp_skj_peer_count_min", &Config::rtmfp_skj_peer_count_min},
    {"dns_cache_time", &Config::dns_cache_time},
    {"domain_list", &Config::domain_list},
};

// Stores one setting; false when it is missing or of the wrong JSON type.
// Ints and flags take cJSON's integer view (truncated, saturated), doubles
// its floating view.
struct StoreValue {
  // Null when the key is missing. The cJSON type checks return false for null, so a missing key
  // and a wrong type fail the same way.
  const cJSON* v;
  Config& c;
  // JSON true and false are not numbers to cJSON, so flags must arrive as 0 or 1.
  bool operator()(int Config::*f) const {
    if (!cJSON_IsNumber(v)) return false;
    c.*f = v->valueint;
    return true;
  }
  bool operator()(double Config::*f) const {
    if (!cJSON_IsNumber(v)) return false;
    c.*f = v->valuedouble;
    return true;
  }
  bool operator()(std::string Config::*f) const {
    if (!cJSON_IsString(v)) return false;
    // Copies the text, which belongs to the JSON tree and goes away with it in cJSON_Delete.
    c.*f = v->valuestring;
    return true;
  }
  // The old list is cleared only after the type check, so a wrong type leaves it alone. Items that
  // are not strings are skipped without failing: ["a", 3, "b"] stores two names, and an empty
  // array stores an empty list.
  bool operator()(std::vector<std::string> Config::*f) const {
    if (!cJSON_IsArray(v)) return false;
    (c.*f).clear();
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, v) {
      if (cJSON_IsString(item)) (c.*f).push_back(item->valuestring);
    }
    return true;
  }
};

// Common exit for refused answers: frees the tree and returns -1. root may be null, which
// cJSON_Delete accepts, so a parse failure can use it too.
int refuse_answer(cJSON* root) {
  log_error("parse configure params failed, use sdk default configure.\n");
  cJSON_Delete(root);
  return -1;
}

}  // namespace

int config_apply_answer(Buffer* body) {
  // cJSON_Parse needs terminated text, so the literal's own NUL is pushed as one byte. A failure
  // here leaves the record untouched.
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
  // The code must be a JSON number; the string "0" is refused.
  if (!cJSON_IsNumber(code) || code->valueint != 0) {
    log_error("retcode != 0, failed.\n");
    return refuse_answer(root);
  }
  Config& c = config();
  const cJSON* result = cJSON_GetObjectItem(root, "ResultParamList");
  if (!cJSON_IsObject(result)) return refuse_answer(root);
  // Once an id is held, later answers may leave it out or send another without effect. It is
  // stored before the settings are looked at, so it stays even if they are refused.
  if (c.uuid.empty()) {
    const cJSON* uuid = cJSON_GetObjectItem(result, "uuid");
    if (!cJSON_IsString(uuid)) return refuse_answer(root);
    c.uuid = uuid->valuestring;
  }
  const cJSON* list = cJSON_GetObjectItem(root, "MobileParamList");
  if (!cJSON_IsObject(list)) return refuse_answer(root);
  for (const AnswerKey& key : kAnswerKeys) {
    // visit picks the StoreValue overload for the member's type. If upload_interval is missing,
    // the six timing values before it are already stored, while it and all later keys keep their
    // former values.
    if (!std::visit(StoreValue{cJSON_GetObjectItem(list, key.name), c}, key.field))
      return refuse_answer(root);
  }
  cJSON_Delete(root);
  return 0;
}

}  // namespace lumora
