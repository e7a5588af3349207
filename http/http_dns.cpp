#include "http/http_dns.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include "http/http_client.h"
#include "http/http_codec.h"
#include "http/http_session.h"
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

namespace {

// An answer larger than this is not an address list: the query gives up.
constexpr uint32_t kMaxAnswerBytes = 0x10000;

// Every failure of the query: the node goes to the system lookup (once) and
// the exchange ends.
int fall_back(lm_http_session* s) {
  auto* ctx = static_cast<lm_http_dns_ctx*>(s->context);
  if (lm_dns_node* n = ctx ? ctx->take() : nullptr) dns_node_system_lookup(n);
  return -1;
}

bool handed_on(lm_http_session* s) {
  auto* ctx = static_cast<lm_http_dns_ctx*>(s->context);
  return !ctx || !ctx->node;
}

std::string peer_text(lm_http_session* s) {
  return s->connection ? platform::ipv4_text(s->connection->peer.sin_addr.s_addr) : "";
}

int on_resolve(lm_http_session* s, int result) {
  if (result == 0) return 0;
  log_error("http dns resolve domain failed, url=[%s].\n", s->url.c_str());
  return fall_back(s);
}

int on_connect(lm_http_session* s, int result) {
  std::string ip = peer_text(s);
  if (result == 0) {
    log_debug("http dns connect success, ip=[%s].\n", ip.c_str());
    return 0;
  }
  log_error("http connect failed, ip=[%s].\n", ip.c_str());
  return fall_back(s);
}

int on_send_head(lm_http_session* s, int result) {
  if (result == 0) {
    log_debug1("http dns send request header finish.\n");
    return 0;
  }
  log_error("http dns send header failed, url=[%s].\n", s->url.c_str());
  return fall_back(s);
}

int on_send_body(lm_http_session* s, int result) {
  if (result == 0) {
    log_debug1("http dns send request body finish.\n");
    return 0;
  }
  log_error("http send body failed, url=[%s].\n", s->url.c_str());
  return fall_back(s);
}

int on_response_head(lm_http_session* s, int result) {
  if (result == 0) {
    log_debug1("http dns send request header finish.\n");
    return 0;
  }
  log_error("http recv header failed, url=[%s].\n", s->url.c_str());
  return fall_back(s);
}

int on_body(lm_http_session* s, int count, int result) {
  if (result != 0) {
    log_error("http recv response header failed, url=[%s].\n", s->url.c_str());
    return fall_back(s);
  }
  if (handed_on(s)) return -1;
  if (count < 0 || s->body.size + static_cast<uint32_t>(count) > kMaxAnswerBytes ||
      buffer_push(&s->body, buffer_read_ptr(&s->connection->input), static_cast<uint32_t>(count)) != 0)
    return fall_back(s);
  log_debug1("http dns recv resp body %d.\n", count);
  return 0;
}

int on_complete(lm_http_session* s, int) {
  uint32_t address = 0;
  if (handed_on(s) || http_dns_parse_answer(&s->body, &address) != 0) return fall_back(s);
  dns_node_complete(static_cast<lm_http_dns_ctx*>(s->context)->take(), 0, address);
  return 0;
}

const lm_http_callbacks kQueryCallbacks = [] {
  lm_http_callbacks t;
  t.on_resolve = on_resolve;
  t.on_connect = on_connect;
  t.on_send_head = on_send_head;
  t.on_send_body = on_send_body;
  t.on_response_head = on_response_head;
  t.on_body = on_body;
  t.on_complete = on_complete;
  return t;
}();

}  // namespace

void http_dns_query(lm_dns_node* n) {
  auto* s = new lm_http_session;
  s->context = new lm_http_dns_ctx(n);
  // A session that cannot start hands the node to the system lookup as its
  // context is destroyed.
  if (request(s, http_dns_query_url(dns_node_host(n)), HTTP_GET, nullptr, &kQueryCallbacks) != 0)
    http_session_destroy(s);
}

}  // namespace lumora
