// lumora-rtmfp-probe: checks that the RTMFP stack reaches an endpoint.
//
//   lumora-rtmfp-probe listen ADDR:PORT
//       Runs a responder. Prints its peer id (64 hex characters) on the first
//       line and "listening on IP:PORT" on the second, then serves until
//       SIGINT or SIGTERM.
//   lumora-rtmfp-probe connect ADDR:PORT EPD [--timeout SECONDS]
//       Opens one session to ADDR:PORT for the endpoint discriminator EPD
//       (an rtmfp:// URL or a 64-hex peer id), prints each handshake step and
//       session event, pings, closes. Exit status 0 only when the session was
//       established and the ping was answered.
//
// Lines of the probe itself start with "probe:"; the others are the stack's
// own log lines.
#include <event2/event.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rtmfp/src/context.h"
#include "rtmfp/src/timer_impl.h"
#include "rtmfp/src/util.h"

namespace {

using rtmfp::Session;

const char* EventName(int event) {
  switch (event) {
    case rtmfp::SessionEvent_Created: return "session created, keying";
    case rtmfp::SessionEvent_Established: return "session established";
    case rtmfp::SessionEvent_PeerClosed: return "peer closed the session";
    case rtmfp::SessionEvent_HandshakeFailed: return "handshake failed";
    case rtmfp::SessionEvent_IdleTimeout: return "idle time-out";
    case rtmfp::SessionEvent_FlowException: return "flow exception from the peer";
    default: return "unknown event";
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: lumora-rtmfp-probe listen ADDR:PORT\n"
               "       lumora-rtmfp-probe connect ADDR:PORT EPD [--timeout SECONDS]\n"
               "EPD: an rtmfp:// URL or a peer id of 64 hex characters\n");
  return 2;
}

bool ParseEpd(const std::string& text, std::vector<uint8_t>* epd) {
  if (text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    for (size_t i = 0; i < 64; i += 2) epd->push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return true;
  }
  if (text.size() > 8 && (text.rfind("rtmfp://", 0) == 0 || text.rfind("RTMFP://", 0) == 0)) {
    epd->assign(text.begin(), text.end());
    return true;
  }
  return false;
}

struct Probe {
  event_base* base = nullptr;
  rtmfp::TimerImpl timer;
  rtmfp::Context context;
  bool established = false;
  bool answered = false;
  bool done = false;
};

void Stop(Probe* p) {
  p->done = true;
  event_base_loopbreak(p->base);
}

void OnStopSignal(evutil_socket_t, short, void* arg) {
  std::printf("probe: stopping\n");
  Stop(static_cast<Probe*>(arg));
}

void OnTimeout(evutil_socket_t, short, void* arg) {
  std::printf("probe: timed out\n");
  Stop(static_cast<Probe*>(arg));
}

// --- listen ---

int OnPassiveEvent(Session s, int event, void*) {
  std::printf("probe: session %u: event %d, %s\n", s.Id(), event, EventName(event));
  if (event >= rtmfp::SessionEvent_PeerClosed) s.Close();
  return 0;
}

int Listen(Probe& p, const char* address) {
  if (p.context.Bind(address) != 0) {
    std::printf("probe: cannot bind %s\n", address);
    return 1;
  }
  p.context.setPassiveSessionCallback(&OnPassiveEvent, &p);
  std::printf("%s\nlistening on %s\n", p.context.PeerId().c_str(), p.context.LocalAddress());
  std::fflush(stdout);
  event_base_dispatch(p.base);
  return 0;
}

// --- connect ---

void OnPingReply(Session s, const uint8_t*, size_t length, void* user) {
  auto* p = static_cast<Probe*>(user);
  std::printf("probe: ping answered (%zu bytes), closing session %u\n", length, s.Id());
  p->answered = true;
  s.Close();
  Stop(p);
}

int OnConnectEvent(Session s, int event, void* user) {
  auto* p = static_cast<Probe*>(user);
  std::printf("probe: session %u: event %d, %s\n", s.Id(), event, EventName(event));
  if (event == rtmfp::SessionEvent_Created) return 0;
  if (event == rtmfp::SessionEvent_Established) {
    p->established = true;
    uint32_t ip = 0;
    uint16_t port = 0;
    s.RemoteAddress(&ip, &port);
    s.SetPingReplyCallback(&OnPingReply, p);
    if (s.Ping() == 0) {
      std::printf("probe: ping sent to port %u\n", port);
      return 0;
    }
    std::printf("probe: ping could not be sent\n");
  }
  if (s.Id() != 0) s.Close();
  Stop(p);
  return 0;
}

int Connect(Probe& p, const char* address, const std::vector<uint8_t>& epd, int timeoutSeconds) {
  if (p.context.Bind("0.0.0.0:0") != 0) {
    std::printf("probe: cannot open a UDP socket\n");
    return 1;
  }
  std::printf("probe: local peer id %s, local address %s\n", p.context.PeerId().c_str(), p.context.LocalAddress());
  uint8_t tag[16];
  size_t tagLength = sizeof tag;
  std::printf("probe: handshake with %s, IHello sent\n", address);
  if (p.context.Connect(address, epd.data(), epd.size(), &OnConnectEvent, &p, tag, &tagLength) != 0) {
    std::printf("probe: connect failed\n");
    return 1;
  }
  event* timeout = evtimer_new(p.base, &OnTimeout, &p);
  timeval tv{timeoutSeconds, 0};
  evtimer_add(timeout, &tv);
  event_base_dispatch(p.base);
  event_free(timeout);
  std::printf("probe: %s\n", p.established && p.answered ? "ok" : "failed");
  return p.established && p.answered ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 3) return Usage();
  std::string mode = argv[1];
  int timeoutSeconds = 15;
  std::vector<uint8_t> epd;
  if (mode == "connect") {
    if (argc != 4 && !(argc == 6 && std::strcmp(argv[4], "--timeout") == 0)) return Usage();
    if (argc == 6) timeoutSeconds = std::atoi(argv[5]);
    if (timeoutSeconds <= 0 || !ParseEpd(argv[3], &epd)) return Usage();
  } else if (mode != "listen" || argc != 3) {
    return Usage();
  }

  Probe p;
  p.base = event_base_new();
  p.timer.setEventBase(p.base);
  p.context.setEventBase(p.base);
  p.context.setTimer(&p.timer);
  event* sigint = evsignal_new(p.base, SIGINT, &OnStopSignal, &p);
  event* sigterm = evsignal_new(p.base, SIGTERM, &OnStopSignal, &p);
  event_add(sigint, nullptr);
  event_add(sigterm, nullptr);

  int rc = mode == "listen" ? Listen(p, argv[2]) : Connect(p, argv[2], epd, timeoutSeconds);

  p.context.Close();
  event_free(sigint);
  event_free(sigterm);
  event_base_free(p.base);
  return rc;
}
