#include "app/config_fetch.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "http/http_request.h"
#include "sdk/config.h"

namespace lumora {

namespace {

// A configuration answer is a few KiB; one passing this fails the fetch.
constexpr uint64_t kMaxConfigAnswer = 1u << 20;

DetachedSet& running_fetches() {
  // Never destroyed: a fetch may still end while the process exits.
  static DetachedSet& set = *new DetachedSet;
  return set;
}

// One request; a later tick may start the next one before it ends.
class Fetch : public DetachedExchange {
  // A handshake failure ends the fetch without a line of its own.
  int on_handshake(HttpRequest&, int) override { return 0; }
  void on_end(HttpRequest& r, int result) override {
    if (result == 0) config_apply_answer(r.body());
    finish();
  }
};

// The re-arm interval: update_config_time seconds, at least one second (a
// tracker answering 0 would otherwise have the SDK ask it without pause).
int config_interval_ms() {
  int64_t ms = static_cast<int64_t>(config().update_config_time) * 1000;
  return static_cast<int>(std::clamp<int64_t>(ms, 1000, INT32_MAX));
}

}  // namespace

int config_timer_handler(Loop* loop, Timer* t, int) {
  launch_detached(running_fetches(), try_make<Fetch>(), config_request_url(), kHttpGet, std::string(), HeaderMap(),
                  kMaxConfigAnswer);
  timer_start(loop, t, config_interval_ms());
  return 0;
}

size_t running_config_fetches() { return running_fetches().size(); }

}  // namespace lumora
