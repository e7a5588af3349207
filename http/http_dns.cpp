#include "http/http_dns.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include "http/http_codec.h"
#include "sdk/config.h"
#include "sdk/log.h"
#include "sdk/platform.h"
#include "sdk/settings.h"

namespace lumora {

namespace {

bool same_host(const std::string& host, const std::string& url) {
  parsed_url parts;
  return parse_url(url, &parts) == 0 && strcasecmp(parts.host.c_str(), host.c_str()) == 0;
}

}  // namespace

lm_http_dns_ctx::~lm_http_dns_ctx() {
  if (lm_dns_node* n = take()) dns_node_system_lookup(n);
}

bool is_http_dns_host(const std::string& host) {
  // The configured URL counts too: a service asked about its own name would
  // wait for itself.
  return same_host(host, settings().http_dns + "/") || same_host(host, config().http_dns_url);
}

std::string http_dns_query_url(const std::string& host) {
  return config().http_dns_url + url_encode(host);
}

int http_dns_parse_answer(lm_buffer* body, uint32_t* address) {
  if (buffer_push(body, "", 1) != 0) return -1;
  const char* text = reinterpret_cast<const char*>(buffer_read_ptr(body));
  log_debug("http dns ret json: %s", text);
  cJSON* root = cJSON_Parse(text);
  if (!root) {
    log_error("parse json failed, .\n");
    return -1;
  }
  // cJSON_GetObjectItem matches member names without regard to case.
  const cJSON* code = cJSON_GetObjectItem(root, "code");
  const cJSON* data = cJSON_GetObjectItem(root, "data");
  const cJSON* list = cJSON_IsObject(data) ? cJSON_GetObjectItem(data, "ipList") : nullptr;
  const cJSON* first = cJSON_IsArray(list) ? cJSON_GetArrayItem(list, 0) : nullptr;
  int rc = -1;
  if (cJSON_IsObject(root) && cJSON_IsNumber(code) && code->valueint == 0 && cJSON_IsString(first) &&
      platform::parse_ipv4(first->valuestring, address))
    rc = 0;
  cJSON_Delete(root);
  return rc;
}

// Until the HTTP client lands every query takes the system lookup.
void http_dns_query(lm_dns_node* n) { dns_node_system_lookup(n); }

}  // namespace lumora
