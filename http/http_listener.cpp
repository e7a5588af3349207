// The standard behaviour of every step of an HTTP exchange, with its log
// lines: failures are logged and reported to on_error; the body is
// collected in the request's body buffer.
#include <cjson/cJSON.h>

#include <utility>

#include "http/http_request.h"
#include "sdk/log.h"
#include "sdk/platform.h"

namespace lumora {

namespace {

// Gives the failed steps one shared ending: on_error runs once, and the -1 is passed back as the
// step's result.
int report(HttpListener& l, HttpRequest& r) {
  l.on_error(r);
  return -1;
}

}  // namespace

int HttpListener::on_resolve(HttpRequest& r, int result) {
  if (result == 0) return 0;
  log_error("http resolve domain failed, host=[%s].\n", r.host().c_str());
  return report(*this, r);
}

int HttpListener::on_connect(HttpRequest& r, int result) {
  // The peer is read before the result is checked because both log lines print it.
  std::string ip = platform::ipv4_text(r.peer().sin_addr.s_addr);
  unsigned port = ntohs(r.peer().sin_port);
  if (result == 0) {
    log_debug("http connect success, address=[%s:%u].\n", ip.c_str(), port);
    return 0;
  }
  log_error("http connect failed, address=[%s:%u].\n", ip.c_str(), port);
  return report(*this, r);
}

int HttpListener::on_handshake(HttpRequest& r, int result) {
  if (result == 0) return 0;
  log_error("https ssl handshake failed, url=[%s].\n", r.url().c_str());
  return report(*this, r);
}

int HttpListener::on_send_head(HttpRequest& r, int result) {
  if (result == 0) return 0;
  log_error("http send request header failed, url=[%s].\n", r.url().c_str());
  return report(*this, r);
}

int HttpListener::on_send_body(HttpRequest& r, int result) {
  if (result == 0) return 0;
  log_error("http send request body failed, url=[%s].\n", r.url().c_str());
  return report(*this, r);
}

int HttpListener::on_response_head(HttpRequest& r, int result) {
  if (result == 0) return 0;
  log_error("http recv response body failed, url=[%s].\n", r.url().c_str());
  return report(*this, r);
}

int HttpListener::on_body(HttpRequest& r, const uint8_t* data, size_t size, int result) {
  // A failed push returns -1 without calling on_error; HttpRequest then ends the exchange with -1.
  // On a failed result data is null, so it must not be pushed.
  if (result == 0) return buffer_push(r.body(), data, static_cast<uint32_t>(size)) == 0 ? 0 : -1;
  log_error("http recv response body failed, url=[%s].\n", r.url().c_str());
  return report(*this, r);
}

void HttpListener::on_error(HttpRequest& r) { log_error("http request error, url [%s].\n", r.url().c_str()); }

void DetachedSet::keep(std::unique_ptr<Retirable> object) {
  if (object) objects_.push_back(std::move(object));
}

bool launch_detached(DetachedSet& set, std::unique_ptr<DetachedExchange> exchange, const std::string& url,
                     int method, const std::string& body, const HeaderMap& fields, uint64_t max_body) {
  if (!exchange) return false;
  exchange->request_ = HttpRequest::create(url, method, *exchange, body, fields, max_body);
  if (!exchange->request_) return false;
  DetachedExchange* e = exchange.get();
  e->set_ = &set;
  set.keep(std::move(exchange));
  e->request_->start();
  return true;
}

DetachedExchange::~DetachedExchange() {
  // close() makes no listener call, so none can reach an object that is already partly destroyed.
  if (request_) request_->close();
}

void DetachedExchange::finish() {
  if (set_) set_->release(this);
}

void DetachedSet::release(Retirable* object) {
  for (auto it = objects_.begin(); it != objects_.end(); ++it) {
    if (it->get() != object) continue;
    // Ownership leaves the slot before the erase, so erasing does not destroy an object whose
    // on_end may still be running further up the stack. An object not in the set is ignored.
    std::unique_ptr<Retirable> gone = std::move(*it);
    objects_.erase(it);
    retire(std::move(gone));
    return;
  }
}

bool body_is_json(HttpRequest& r) {
  // cJSON_Parse needs a terminated string. The NUL stays in the body, so its size is one larger
  // afterwards.
  if (buffer_push(r.body(), "", 1) != 0) return false;
  cJSON* json = cJSON_Parse(reinterpret_cast<const char*>(buffer_read_ptr(r.body())));
  if (!json) {
    log_error("parse json failed, .\n");
    return false;
  }
  cJSON_Delete(json);
  return true;
}

}  // namespace lumora
