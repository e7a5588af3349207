#include "http/http_dns.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <strings.h>

#include "http/http_codec.h"
#include "http/http_request.h"
#include "http/resolver.h"
#include "sdk/config.h"
#include "sdk/log.h"
#include "sdk/platform.h"
#include "sdk/settings.h"

namespace lumora {

namespace {

bool same_host(const std::string& host, const std::string& url) {
  ParsedUrl parts;
  return parse_url(url, &parts) == 0 && strcasecmp(parts.host.c_str(), host.c_str()) == 0;
}

}  // namespace

bool is_http_dns_host(const std::string& host) {
  // The configured URL counts too: a service asked about its own name would
  // wait for itself.
  return same_host(host, settings().http_dns + "/") || same_host(host, config().http_dns_url);
}

std::string http_dns_query_url(const std::string& host) {
  return config().http_dns_url + url_encode(host);
}

namespace {

// An address a connection can go to: not 0.0.0.0/8 ("this network"), not
// multicast (224.0.0.0/4), not the reserved 240.0.0.0/4 with the broadcast
// address in it.
bool is_unicast(uint32_t net_order_addr) {
  uint32_t a = ntohl(net_order_addr);
  return (a >> 24) != 0 && (a >> 28) < 0xe;
}

}  // namespace

int http_dns_parse_answer(Buffer* body, uint32_t* address) {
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
  uint32_t parsed = 0;
  if (cJSON_IsObject(root) && cJSON_IsNumber(code) && code->valueint == 0 && cJSON_IsString(first) &&
      platform::parse_ipv4(first->valuestring, &parsed)) {
    if (is_unicast(parsed)) {
      *address = parsed;
      rc = 0;
    } else {
      log_error("http dns answer %s is not a unicast address.\n", first->valuestring);
    }
  }
  cJSON_Delete(root);
  return rc;
}

namespace {

// An answer larger than this is not an address list: the request fails as
// the body passes it, and the node takes the system lookup.
constexpr uint32_t kMaxAnswerBytes = 0x10000;

// One query: the node waits on it until its answer, or a failure hands the
// node to the system lookup (once).
class Query : public DetachedExchange {
 public:
  explicit Query(DnsNode* n) : node_(n) {}
  ~Query() override {
    if (DnsNode* n = take()) dns_node_system_lookup(n);
  }

 private:
  DnsNode* take() {
    DnsNode* n = node_;
    node_ = nullptr;
    return n;
  }
  int fall_back() {
    if (DnsNode* n = take()) dns_node_system_lookup(n);
    return -1;
  }
  static std::string peer_text(HttpRequest& r) { return platform::ipv4_text(r.peer().sin_addr.s_addr); }

  int on_resolve(HttpRequest& r, int result) override {
    if (result == 0) return 0;
    log_error("http dns resolve domain failed, url=[%s].\n", r.url().c_str());
    return fall_back();
  }
  int on_connect(HttpRequest& r, int result) override {
    std::string ip = peer_text(r);
    if (result == 0) {
      log_debug("http dns connect success, ip=[%s].\n", ip.c_str());
      return 0;
    }
    log_error("http connect failed, ip=[%s].\n", ip.c_str());
    return fall_back();
  }
  int on_handshake(HttpRequest&, int) override { return 0; }
  int on_send_head(HttpRequest& r, int result) override {
    if (result == 0) {
      log_debug1("http dns send request header finish.\n");
      return 0;
    }
    log_error("http dns send header failed, url=[%s].\n", r.url().c_str());
    return fall_back();
  }
  int on_send_body(HttpRequest& r, int result) override {
    if (result == 0) {
      log_debug1("http dns send request body finish.\n");
      return 0;
    }
    log_error("http send body failed, url=[%s].\n", r.url().c_str());
    return fall_back();
  }
  int on_response_head(HttpRequest& r, int result) override {
    if (result == 0) {
      log_debug1("http dns send request header finish.\n");
      return 0;
    }
    log_error("http recv header failed, url=[%s].\n", r.url().c_str());
    return fall_back();
  }
  int on_body(HttpRequest& r, const uint8_t* data, size_t size, int result) override {
    if (result != 0) {
      log_error("http recv response header failed, url=[%s].\n", r.url().c_str());
      return fall_back();
    }
    if (!node_) return -1;
    if (buffer_push(r.body(), data, static_cast<uint32_t>(size)) != 0) return fall_back();
    log_debug1("http dns recv resp body %d.\n", static_cast<int>(size));
    return 0;
  }
  void on_end(HttpRequest& r, int result) override {
    uint32_t address = 0;
    if (result == 0 && node_ && http_dns_parse_answer(r.body(), &address) == 0) {
      dns_node_complete(take(), 0, address);
    } else {
      fall_back();
    }
    finish();
  }

  DnsNode* node_;
};

DetachedSet& running_queries() {
  // Never destroyed: queries may still end while the process exits.
  static DetachedSet& set = *new DetachedSet;
  return set;
}

class HttpDns final : public NameService {
 public:
  bool serves(const std::string& host) const override {
    return config().http_dns_enable && !is_http_dns_host(host);
  }
  void query(DnsNode* n) override {
    auto query = try_make<Query>(n);
    if (!query) {
      dns_node_system_lookup(n);
      return;
    }
    // A query that cannot start hands the node to the system lookup as it is
    // destroyed.
    launch_detached(running_queries(), std::move(query), http_dns_query_url(dns_node_host(n)), kHttpGet,
                    std::string(), HeaderMap(), kMaxAnswerBytes);
  }
};

}  // namespace

NameService& http_dns_service() {
  static HttpDns& service = *new HttpDns;
  return service;
}

}  // namespace lumora
