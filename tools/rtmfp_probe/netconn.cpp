// connect --netconn: one Connector to a rendezvous server or a peer, its
// states printed as they are entered.
#include <event2/event.h>

#include <cstdio>

#include "netconn/connector.h"
#include "sdk/platform.h"
#include "tools/rtmfp_probe/probe.h"

namespace lumora::probe {

namespace {

// Shared by RunNetConn, the state observer and the deadline callback. It sits on RunNetConn's
// stack and the callbacks hold its address, so it has to stay alive while the loop can run them.
struct NetConnRun {
  Probe* p = nullptr;
  rtmfp::Connector* connector = nullptr;
  bool ready = false;
  bool failed = false;
};

void on_deadline(evutil_socket_t, short, void* arg) {
  auto* run = static_cast<NetConnRun*>(arg);
  std::printf("probe: timed out in state %d\n", run->connector->state());
  run->failed = true;
  stop(run->p);
}

// The dialogue's bytes are not the probe's concern; the failure signal
// (no bytes) is seen as state 3 or 7 by the observer.
int on_data(const uint8_t*, size_t, void*) { return 0; }

}  // namespace

int run_net_conn(Probe& p, const char* address, const std::vector<uint8_t>& target, const NetConnOptions& options) {
  if (p.context.bind(options.bind.c_str()) != 0) {
    std::printf("probe: cannot bind %s\n", options.bind.c_str());
    return 1;
  }
  std::printf("probe: local address %s\n", p.context.local_address());
  rtmfp::Connector connector(&p.context);
  NetConnRun run;
  run.p = &p;
  run.connector = &connector;
  connector.set_data_callback(&on_data, &run);
  connector.set_state_observer([&run, &connector](int state) {
    std::printf("probe: state %d %s\n", state, rtmfp::connector_state_name(state));
    if (state == rtmfp::Connector::kReady) {
      if (connector.is_server()) {
        uint32_t ip = 0;
        uint16_t port = 0;
        connector.remote_address(&ip, &port);
        std::printf("probe: remote %s:%u\n", lumora::platform::ipv4_text(ip).c_str(), port);
      }
      run.ready = true;
      stop(run.p);
    } else if (state == rtmfp::Connector::kSessionClosed || state == rtmfp::Connector::kHandshakeTimedOut) {
      run.failed = true;
      stop(run.p);
    }
  });
  if (connector.connect(address, reinterpret_cast<const char*>(target.data()), target.size()) != 0) {
    std::printf("probe: connect failed\n");
    return 1;
  }
  event* deadline = evtimer_new(p.base, &on_deadline, &run);
  timeval tv{static_cast<time_t>(options.timeout_ms / 1000), static_cast<suseconds_t>(options.timeout_ms % 1000 * 1000)};
  evtimer_add(deadline, &tv);
  event_base_dispatch(p.base);
  event_free(deadline);
  connector.close();
  std::printf("probe: %s\n", run.ready ? "ok" : "failed");
  return run.ready ? 0 : 1;
}

}  // namespace lumora::probe
