// lumora-rtmfp-probe: checks that the RTMFP stack reaches an endpoint.
//
//   lumora-rtmfp-probe listen ADDR:PORT
//       Runs a responder. Prints its peer id (64 hex characters) on the first
//       line and "listening on IP:PORT" on the second, then serves until
//       SIGINT or SIGTERM.
//   lumora-rtmfp-probe listen ADDR:PORT --sink
//       The same, and reads the transfer of every session that opens a flow
//       to it; answers each on a return flow (transfer.cpp).
//   lumora-rtmfp-probe connect ADDR:PORT EPD [--timeout SECONDS]
//       Opens one session to ADDR:PORT for the endpoint discriminator EPD
//       (an rtmfp:// URL or a 64-hex peer id), prints each handshake step and
//       session event, pings, closes. Exit status 0 only when the session was
//       established and the ping was answered.
//   lumora-rtmfp-probe send ADDR:PORT EPD --bytes N [--message-bytes M] ...
//       Sends N bytes on one flow to a sink and checks its answer
//       (transfer.cpp).
//   lumora-rtmfp-probe connect --netconn ADDR:PORT TARGET [--timeout-ms MS]
//                      [--bind ADDR:PORT]
//       Runs the NetConnection dialogue (a Connector) to TARGET, an rtmfp://
//       URL (a rendezvous server) or a 64-hex peer id, and prints each state
//       as it is entered. Exit status 0 only on the ready state (netconn.cpp).
//
// Lines of the probe itself start with "probe:"; the others are the stack's
// own log lines.
#include <event2/event.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rtmfp/context.h"
#include "rtmfp/src/recvflow_impl.h"
#include "session/p2p/rtmfp_config.h"
#include "tools/rtmfp_probe/probe.h"

namespace {

using lumora::probe::EventName;
using lumora::probe::Probe;
using lumora::probe::Stop;
using rtmfp::Session;

// What the connect mode saw.
struct ConnectState {
  Probe* p = nullptr;
  bool established = false;
  bool answered = false;
};

int Usage(FILE* out = stderr) {
  std::fprintf(out,
               "usage: lumora-rtmfp-probe listen ADDR:PORT [--sink]\n"
               "       lumora-rtmfp-probe connect ADDR:PORT EPD [--timeout SECONDS]\n"
               "       lumora-rtmfp-probe send ADDR:PORT EPD --bytes N [--message-bytes M]\n"
               "                          [--timeout SECONDS] [--progress SECONDS]\n"
               "       lumora-rtmfp-probe connect --netconn ADDR:PORT TARGET [--timeout-ms MS]\n"
               "                          [--bind ADDR:PORT]\n"
               "EPD, TARGET: an rtmfp:// URL or a peer id of 64 hex characters\n"
               "listen --sink answers each transfer with its byte count and SHA-256;\n"
               "send writes N bytes (messages of M payload bytes, 16384 by default) and\n"
               "exits 0 only when the sink confirmed them;\n"
               "connect --netconn runs the NetConnection dialogue to TARGET (binding\n"
               "0.0.0.0:0 unless --bind says otherwise), prints each state, and exits 0\n"
               "only when the connection is ready (15000 ms by default)\n");
  return 2;
}

void OnStopSignal(evutil_socket_t, short, void* arg) {
  std::printf("probe: stopping\n");
  Stop(static_cast<Probe*>(arg));
}

void OnTimeout(evutil_socket_t, short, void* arg) {
  std::printf("probe: timed out\n");
  Stop(static_cast<ConnectState*>(arg)->p);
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
  auto* c = static_cast<ConnectState*>(user);
  std::printf("probe: ping answered (%zu bytes), closing session %u\n", length, s.Id());
  c->answered = true;
  s.Close();
  Stop(c->p);
}

int OnConnectEvent(Session s, int event, void* user) {
  auto* c = static_cast<ConnectState*>(user);
  std::printf("probe: session %u: event %d, %s\n", s.Id(), event, EventName(event));
  if (event == rtmfp::SessionEvent_Created) return 0;
  if (event == rtmfp::SessionEvent_Established) {
    c->established = true;
    uint32_t ip = 0;
    uint16_t port = 0;
    s.RemoteAddress(&ip, &port);
    s.SetPingReplyCallback(&OnPingReply, c);
    if (s.Ping() == 0) {
      std::printf("probe: ping sent to port %u\n", port);
      return 0;
    }
    std::printf("probe: ping could not be sent\n");
  }
  if (s.Id() != 0) s.Close();
  Stop(c->p);
  return 0;
}

int Connect(Probe& p, const char* address, const std::vector<uint8_t>& epd, int timeoutSeconds) {
  if (p.context.Bind("0.0.0.0:0") != 0) {
    std::printf("probe: cannot open a UDP socket\n");
    return 1;
  }
  std::printf("probe: local peer id %s, local address %s\n", p.context.PeerId().c_str(), p.context.LocalAddress());
  ConnectState c;
  c.p = &p;
  uint8_t tag[16];
  size_t tagLength = sizeof tag;
  std::printf("probe: handshake with %s, IHello sent\n", address);
  if (p.context.Connect(address, epd.data(), epd.size(), &OnConnectEvent, &c, tag, &tagLength) != 0) {
    std::printf("probe: connect failed\n");
    return 1;
  }
  event* timeout = evtimer_new(p.base, &OnTimeout, &c);
  timeval tv{timeoutSeconds, 0};
  evtimer_add(timeout, &tv);
  event_base_dispatch(p.base);
  event_free(timeout);
  // The session refers to `c`: close it before `c` goes.
  p.context.Close();
  std::printf("probe: %s\n", c.established && c.answered ? "ok" : "failed");
  return c.established && c.answered ? 0 : 1;
}

// The receive flow drops messages longer than 1 MiB; one byte is the type.
constexpr uint64_t kMaxMessageBytes = rtmfp::RecvFlowImpl::kMaxMessageBytes - 1;

// A whole decimal number in [min, max].
bool ParseCount(const char* text, uint64_t min, uint64_t max, uint64_t* out) {
  if (!text || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

bool ParseSeconds(const char* text, double* out) {
  if (!text) return false;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v > 0) || v > 86400) return false;
  *out = v;
  return true;
}

// send's options after ADDR:PORT EPD; false for anything unknown or out of
// range, or without --bytes.
bool ParseSendOptions(int argc, char** argv, int first, lumora::probe::SendOptions* o) {
  bool haveBytes = false;
  for (int i = first; i < argc; i += 2) {
    const char* name = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    uint64_t n = 0;
    double seconds = 0;
    if (std::strcmp(name, "--bytes") == 0 && ParseCount(value, 0, uint64_t{1} << 50, &n)) {
      o->bytes = n;
      haveBytes = true;
    } else if (std::strcmp(name, "--message-bytes") == 0 && ParseCount(value, 1, kMaxMessageBytes, &n)) {
      o->messageBytes = static_cast<size_t>(n);
    } else if (std::strcmp(name, "--timeout") == 0 && ParseCount(value, 1, 86400, &n)) {
      o->timeoutSeconds = static_cast<int>(n);
    } else if (std::strcmp(name, "--progress") == 0 && ParseSeconds(value, &seconds)) {
      o->progressSeconds = seconds;
    } else {
      return false;
    }
  }
  return haveBytes;
}

// connect --netconn's options after ADDR:PORT TARGET.
bool ParseNetConnOptions(int argc, char** argv, int first, lumora::probe::NetConnOptions* o) {
  for (int i = first; i < argc; i += 2) {
    const char* name = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    uint64_t n = 0;
    if (std::strcmp(name, "--timeout-ms") == 0 && ParseCount(value, 1, 86400000, &n)) {
      o->timeoutMs = n;
    } else if (std::strcmp(name, "--bind") == 0 && value) {
      o->bind = value;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    Usage(stdout);
    return 0;
  }
  if (argc < 3) return Usage();
  std::string mode = argv[1];
  int timeoutSeconds = 15;
  bool sink = false;
  std::vector<uint8_t> epd;
  lumora::probe::SendOptions sendOptions;
  lumora::probe::NetConnOptions netConnOptions;
  bool netConn = false;
  if (mode == "connect" && std::strcmp(argv[2], "--netconn") == 0) {
    if (argc < 5 || !lumora::probe::ParseEpd(argv[4], &epd) || !ParseNetConnOptions(argc, argv, 5, &netConnOptions)) {
      return Usage();
    }
    netConn = true;
  } else if (mode == "connect") {
    if (argc != 4 && !(argc == 6 && std::strcmp(argv[4], "--timeout") == 0)) return Usage();
    if (argc == 6) timeoutSeconds = std::atoi(argv[5]);
    if (timeoutSeconds <= 0 || !lumora::probe::ParseEpd(argv[3], &epd)) return Usage();
  } else if (mode == "send") {
    if (argc < 4 || !lumora::probe::ParseEpd(argv[3], &epd) || !ParseSendOptions(argc, argv, 4, &sendOptions)) {
      return Usage();
    }
  } else if (mode == "listen") {
    if (argc == 4 && std::strcmp(argv[3], "--sink") == 0) {
      sink = true;
    } else if (argc != 3) {
      return Usage();
    }
  } else {
    return Usage();
  }

  Probe p;
  p.base = event_base_new();
  p.context.setEventBase(p.base);
  p.context.setConfig(lumora::rtmfp_context_config());
  event* sigint = evsignal_new(p.base, SIGINT, &OnStopSignal, &p);
  event* sigterm = evsignal_new(p.base, SIGTERM, &OnStopSignal, &p);
  event_add(sigint, nullptr);
  event_add(sigterm, nullptr);

  int rc = 0;
  if (mode == "listen") {
    rc = sink ? lumora::probe::RunSink(p, argv[2]) : Listen(p, argv[2]);
  } else if (mode == "send") {
    rc = lumora::probe::RunSend(p, argv[2], epd, sendOptions);
  } else if (netConn) {
    rc = lumora::probe::RunNetConn(p, argv[3], epd, netConnOptions);
  } else {
    rc = Connect(p, argv[2], epd, timeoutSeconds);
  }

  p.context.Close();
  event_free(sigint);
  event_free(sigterm);
  event_base_free(p.base);
  return rc;
}
