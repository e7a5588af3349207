// flood: opens sessions to one endpoint from many source addresses at a
// given rate and holds whichever get established, as a host that wants to
// fill another endpoint's memory with sessions would. One context (one
// socket, one key pair) per source address, taken in turn.
#include <arpa/inet.h>
#include <event2/event.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "rtmfp/context.h"
#include "session/p2p/rtmfp_config.h"
#include "tools/rtmfp_probe/probe.h"

namespace lumora::probe {

namespace {

using Clock = std::chrono::steady_clock;

struct Flood {
  Probe* p = nullptr;
  const char* address = nullptr;
  const std::vector<uint8_t>* epd = nullptr;
  FloodOptions options;
  std::vector<std::unique_ptr<rtmfp::Context>> sources;
  Clock::time_point start;
  uint64_t asked = 0;
  uint64_t refused = 0;  // connect() itself failed
  uint64_t established = 0;
  uint64_t failed = 0;  // handshakes that ran out of retries
  uint64_t ended = 0;   // established, then closed or timed out
  uint64_t held = 0;
  int last_line = -1;
  event* tick = nullptr;
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int on_event(rtmfp::Session s, int event, void* user) {
  auto* f = static_cast<Flood*>(user);
  switch (event) {
    case rtmfp::kSessionEventCreated:
      return 0;
    case rtmfp::kSessionEventEstablished:
      ++f->established;
      ++f->held;
      std::printf("probe: flood: session %u established\n", s.id());
      return 0;  // held open: that is the point
    case rtmfp::kSessionEventHandshakeFailed:
      ++f->failed;
      return 0;
    default:
      ++f->ended;
      if (f->held > 0) --f->held;
      if (s.id() != 0) s.close();
      return 0;
  }
}

void print_line(Flood& f, const char* what) {
  std::printf("probe: flood %s: %.0f s, %llu sessions asked, %llu established, %llu held, %llu handshakes failed, "
              "%llu not started\n",
              what, seconds_since(f.start), static_cast<unsigned long long>(f.asked),
              static_cast<unsigned long long>(f.established), static_cast<unsigned long long>(f.held),
              static_cast<unsigned long long>(f.failed), static_cast<unsigned long long>(f.refused));
}

void on_tick(evutil_socket_t, short, void* arg) {
  auto* f = static_cast<Flood*>(arg);
  double elapsed = seconds_since(f->start);
  // Every session due by now at the rate, up to the count.
  auto due = static_cast<uint64_t>(elapsed * f->options.rate) + 1;
  if (due > f->options.sessions) due = f->options.sessions;
  while (f->asked < due) {
    rtmfp::Context& c = *f->sources[f->asked % f->sources.size()];
    uint8_t tag[16];
    size_t tag_length = sizeof tag;
    if (c.connect(f->address, f->epd->data(), f->epd->size(), &on_event, f, tag, &tag_length) != 0) ++f->refused;
    ++f->asked;
  }
  int second = static_cast<int>(elapsed);
  if (second != f->last_line) {
    f->last_line = second;
    print_line(*f, "progress");
  }
  if (elapsed >= f->options.seconds) stop(f->p);
}

}  // namespace

int run_flood(Probe& p, const char* address, const std::vector<uint8_t>& epd, const FloodOptions& options) {
  Flood f;
  f.p = &p;
  f.address = address;
  f.epd = &epd;
  f.options = options;
  rtmfp::ContextConfig config = rtmfp_context_config();
  config.accept_sessions = 0;  // it only opens sessions
  in_addr first{};
  inet_pton(AF_INET, options.first_source.c_str(), &first);
  for (uint32_t i = 0; i < options.source_count; ++i) {
    in_addr a{htonl(ntohl(first.s_addr) + i)};
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, ip, sizeof ip);
    auto c = std::make_unique<rtmfp::Context>();
    c->set_event_base(p.base);
    c->set_config(config);
    std::string bind = std::string(ip) + ":0";
    if (c->bind(bind.c_str()) != 0) {
      std::printf("probe: cannot bind %s\n", bind.c_str());
      return 1;
    }
    f.sources.push_back(std::move(c));
  }
  std::printf("probe: flood of %s from %zu addresses (%s to %s), %g sessions a second, %llu sessions, %g s\n",
              address, f.sources.size(), f.sources.front()->local_address(), f.sources.back()->local_address(),
              options.rate, static_cast<unsigned long long>(options.sessions), options.seconds);
  std::fflush(stdout);
  f.start = Clock::now();
  f.tick = event_new(p.base, -1, EV_PERSIST, &on_tick, &f);
  timeval tv{0, 10000};
  event_add(f.tick, &tv);
  event_base_dispatch(p.base);
  event_free(f.tick);
  print_line(f, "done");
  // The sessions refer to `f`: they go first.
  for (auto& c : f.sources) c->close();
  return 0;
}

}  // namespace lumora::probe
