#include "app/config_fetch.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "http/http_request.h"
#include "sdk/config.h"

namespace lumora {

namespace {

// One request; a later tick may start the next one before it ends.
class Fetch : public Retirable, public HttpListener {
 public:
  std::unique_ptr<HttpRequest> request;

  static DetachedSet& running() {
    // Never destroyed: a fetch may still end while the process exits.
    static DetachedSet& set = *new DetachedSet;
    return set;
  }

 private:
  // A handshake failure ends the fetch without a line of its own.
  int on_handshake(HttpRequest&, int) override { return 0; }
  void on_end(HttpRequest& r, int result) override {
    if (result == 0) config_apply_answer(r.body());
    running().release(this);
  }
};

// The re-arm interval: update_config_time seconds, at least one second (a
// tracker answering 0 would otherwise have the SDK ask it without pause).
int config_interval_ms() {
  int64_t ms = static_cast<int64_t>(config().update_config_time) * 1000;
  return static_cast<int>(std::clamp<int64_t>(ms, 1000, INT32_MAX));
}

}  // namespace

int config_timer_handler(lm_loop* loop, lm_timer* t, int) {
  auto fetch = try_make<Fetch>();
  if (fetch) fetch->request = HttpRequest::create(config_request_url(), HTTP_GET, *fetch);
  if (fetch && fetch->request) {
    Fetch* f = fetch.get();
    Fetch::running().keep(std::move(fetch));
    f->request->start();
  }
  timer_start(loop, t, config_interval_ms());
  return 0;
}

size_t running_config_fetches() { return Fetch::running().size(); }

}  // namespace lumora
