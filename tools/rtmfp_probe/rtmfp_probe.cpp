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
//   lumora-rtmfp-probe flood ADDR:PORT EPD [--sources A.B.C.D-A.B.C.E]
//                      [--rate R] [--sessions N] [--seconds S]
//       Opens N sessions to ADDR:PORT for EPD, R a second, from the source
//       addresses in turn (a context on each), holds the established ones
//       and prints the counts every second and at the end (flood.cpp).
//
// Lines of the probe itself start with "probe:"; the others are the stack's
// own log lines.
#include <arpa/inet.h>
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

using lumora::probe::event_name;
using lumora::probe::Probe;
using lumora::probe::stop;
using rtmfp::Session;

// What the connect mode saw.
struct ConnectState {
  Probe* p = nullptr;
  bool established = false;
  bool answered = false;
};

int usage(FILE* out = stderr) {
  std::fprintf(out,
               "usage: lumora-rtmfp-probe listen ADDR:PORT [--sink]\n"
               "       lumora-rtmfp-probe connect ADDR:PORT EPD [--timeout SECONDS]\n"
               "       lumora-rtmfp-probe send ADDR:PORT EPD --bytes N [--message-bytes M]\n"
               "                          [--timeout SECONDS] [--progress SECONDS]\n"
               "       lumora-rtmfp-probe connect --netconn ADDR:PORT TARGET [--timeout-ms MS]\n"
               "                          [--bind ADDR:PORT]\n"
               "       lumora-rtmfp-probe flood ADDR:PORT EPD [--sources A.B.C.D-A.B.C.E] [--rate R]\n"
               "                          [--sessions N] [--seconds S]\n"
               "EPD, TARGET: an rtmfp:// URL or a peer id of 64 hex characters\n"
               "listen --sink answers each transfer with its byte count and SHA-256;\n"
               "send writes N bytes (messages of M payload bytes, 16384 by default) and\n"
               "exits 0 only when the sink confirmed them;\n"
               "connect --netconn runs the NetConnection dialogue to TARGET (binding\n"
               "0.0.0.0:0 unless --bind says otherwise), prints each state, and exits 0\n"
               "only when the connection is ready (15000 ms by default);\n"
               "flood opens N sessions (4000), R a second (200), from the source addresses\n"
               "in turn (127.0.0.10-127.0.0.209), holds the established ones and stops\n"
               "after S seconds (60)\n");
  return 2;
}

void on_stop_signal(evutil_socket_t, short, void* arg) {
  std::printf("probe: stopping\n");
  stop(static_cast<Probe*>(arg));
}

void on_timeout(evutil_socket_t, short, void* arg) {
  std::printf("probe: timed out\n");
  stop(static_cast<ConnectState*>(arg)->p);
}

// --- listen ---

int on_passive_event(Session s, int event, void*) {
  std::printf("probe: session %u: event %d, %s\n", s.id(), event, event_name(event));
  if (event >= rtmfp::kSessionEventPeerClosed) s.close();
  return 0;
}

int listen(Probe& p, const char* address) {
  if (p.context.bind(address) != 0) {
    std::printf("probe: cannot bind %s\n", address);
    return 1;
  }
  p.context.set_passive_session_callback(&on_passive_event, &p);
  std::printf("%s\nlistening on %s\n", p.context.peer_id().c_str(), p.context.local_address());
  std::fflush(stdout);
  event_base_dispatch(p.base);
  return 0;
}

// --- connect ---

void on_ping_reply(Session s, const uint8_t*, size_t length, void* user) {
  auto* c = static_cast<ConnectState*>(user);
  std::printf("probe: ping answered (%zu bytes), closing session %u\n", length, s.id());
  c->answered = true;
  s.close();
  stop(c->p);
}

int on_connect_event(Session s, int event, void* user) {
  auto* c = static_cast<ConnectState*>(user);
  std::printf("probe: session %u: event %d, %s\n", s.id(), event, event_name(event));
  if (event == rtmfp::kSessionEventCreated) return 0;
  if (event == rtmfp::kSessionEventEstablished) {
    c->established = true;
    uint32_t ip = 0;
    uint16_t port = 0;
    s.remote_address(&ip, &port);
    s.set_ping_reply_callback(&on_ping_reply, c);
    if (s.ping() == 0) {
      std::printf("probe: ping sent to port %u\n", port);
      return 0;
    }
    std::printf("probe: ping could not be sent\n");
  }
  if (s.id() != 0) s.close();
  stop(c->p);
  return 0;
}

int connect(Probe& p, const char* address, const std::vector<uint8_t>& epd, int timeout_seconds) {
  if (p.context.bind("0.0.0.0:0") != 0) {
    std::printf("probe: cannot open a UDP socket\n");
    return 1;
  }
  std::printf("probe: local peer id %s, local address %s\n", p.context.peer_id().c_str(), p.context.local_address());
  ConnectState c;
  c.p = &p;
  uint8_t tag[16];
  size_t tag_length = sizeof tag;
  std::printf("probe: handshake with %s, IHello sent\n", address);
  if (p.context.connect(address, epd.data(), epd.size(), &on_connect_event, &c, tag, &tag_length) != 0) {
    std::printf("probe: connect failed\n");
    return 1;
  }
  event* timeout = evtimer_new(p.base, &on_timeout, &c);
  timeval tv{timeout_seconds, 0};
  evtimer_add(timeout, &tv);
  event_base_dispatch(p.base);
  event_free(timeout);
  // The session refers to `c`: close it before `c` goes.
  p.context.close();
  std::printf("probe: %s\n", c.established && c.answered ? "ok" : "failed");
  return c.established && c.answered ? 0 : 1;
}

// The receive flow drops messages longer than 1 MiB; one byte is the type.
constexpr uint64_t kMaxMessageBytes = rtmfp::RecvFlowImpl::kMaxMessageBytes - 1;

// A whole decimal number in [min, max].
bool parse_count(const char* text, uint64_t min, uint64_t max, uint64_t* out) {
  if (!text || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

bool parse_seconds(const char* text, double* out) {
  if (!text) return false;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v > 0) || v > 86400) return false;
  *out = v;
  return true;
}

// send's options after ADDR:PORT EPD; false for anything unknown or out of
// range, or without --bytes.
bool parse_send_options(int argc, char** argv, int first, lumora::probe::SendOptions* o) {
  bool have_bytes = false;
  for (int i = first; i < argc; i += 2) {
    const char* name = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    uint64_t n = 0;
    double seconds = 0;
    if (std::strcmp(name, "--bytes") == 0 && parse_count(value, 0, uint64_t{1} << 50, &n)) {
      o->bytes = n;
      have_bytes = true;
    } else if (std::strcmp(name, "--message-bytes") == 0 && parse_count(value, 1, kMaxMessageBytes, &n)) {
      o->message_bytes = static_cast<size_t>(n);
    } else if (std::strcmp(name, "--timeout") == 0 && parse_count(value, 1, 86400, &n)) {
      o->timeout_seconds = static_cast<int>(n);
    } else if (std::strcmp(name, "--progress") == 0 && parse_seconds(value, &seconds)) {
      o->progress_seconds = seconds;
    } else {
      return false;
    }
  }
  return have_bytes;
}

// connect --netconn's options after ADDR:PORT TARGET.
bool parse_net_conn_options(int argc, char** argv, int first, lumora::probe::NetConnOptions* o) {
  for (int i = first; i < argc; i += 2) {
    const char* name = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    uint64_t n = 0;
    if (std::strcmp(name, "--timeout-ms") == 0 && parse_count(value, 1, 86400000, &n)) {
      o->timeout_ms = n;
    } else if (std::strcmp(name, "--bind") == 0 && value) {
      o->bind = value;
    } else {
      return false;
    }
  }
  return true;
}

// A first-last range of IPv4 source addresses on 127.0.0.0/8.
bool parse_sources(const char* text, lumora::probe::FloodOptions* o) {
  if (!text) return false;
  std::string range = text;
  size_t dash = range.find('-');
  in_addr first{};
  in_addr last{};
  if (dash == std::string::npos || inet_pton(AF_INET, range.substr(0, dash).c_str(), &first) != 1 ||
      inet_pton(AF_INET, range.substr(dash + 1).c_str(), &last) != 1)
    return false;
  uint32_t a = ntohl(first.s_addr);
  uint32_t b = ntohl(last.s_addr);
  if ((a >> 24) != 127 || (b >> 24) != 127 || b < a || b - a >= 4096) return false;
  o->first_source = range.substr(0, dash);
  o->source_count = b - a + 1;
  return true;
}

// flood's options after ADDR:PORT EPD.
bool parse_flood_options(int argc, char** argv, int first, lumora::probe::FloodOptions* o) {
  for (int i = first; i < argc; i += 2) {
    const char* name = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    uint64_t n = 0;
    double seconds = 0;
    if (std::strcmp(name, "--sources") == 0 && parse_sources(value, o)) {
    } else if (std::strcmp(name, "--rate") == 0 && parse_seconds(value, &seconds) && seconds <= 100000) {
      o->rate = seconds;
    } else if (std::strcmp(name, "--sessions") == 0 && parse_count(value, 1, 10000000, &n)) {
      o->sessions = n;
    } else if (std::strcmp(name, "--seconds") == 0 && parse_seconds(value, &seconds)) {
      o->seconds = seconds;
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
    usage(stdout);
    return 0;
  }
  if (argc < 3) return usage();
  std::string mode = argv[1];
  int timeout_seconds = 15;
  bool sink = false;
  std::vector<uint8_t> epd;
  lumora::probe::SendOptions send_options;
  lumora::probe::NetConnOptions net_conn_options;
  lumora::probe::FloodOptions flood_options;
  bool net_conn = false;
  if (mode == "flood") {
    if (argc < 4 || !lumora::probe::parse_epd(argv[3], &epd) || !parse_flood_options(argc, argv, 4, &flood_options))
      return usage();
  } else if (mode == "connect" && std::strcmp(argv[2], "--netconn") == 0) {
    if (argc < 5 || !lumora::probe::parse_epd(argv[4], &epd) || !parse_net_conn_options(argc, argv, 5, &net_conn_options)) {
      return usage();
    }
    net_conn = true;
  } else if (mode == "connect") {
    if (argc != 4 && !(argc == 6 && std::strcmp(argv[4], "--timeout") == 0)) return usage();
    if (argc == 6) timeout_seconds = std::atoi(argv[5]);
    if (timeout_seconds <= 0 || !lumora::probe::parse_epd(argv[3], &epd)) return usage();
  } else if (mode == "send") {
    if (argc < 4 || !lumora::probe::parse_epd(argv[3], &epd) || !parse_send_options(argc, argv, 4, &send_options)) {
      return usage();
    }
  } else if (mode == "listen") {
    if (argc == 4 && std::strcmp(argv[3], "--sink") == 0) {
      sink = true;
    } else if (argc != 3) {
      return usage();
    }
  } else {
    return usage();
  }

  Probe p;
  p.base = event_base_new();
  p.context.set_event_base(p.base);
  rtmfp::ContextConfig config = lumora::rtmfp_context_config();
  config.accept_sessions = 4096;  // listen and sink serve any number of sessions
  p.context.set_config(config);
  event* sigint = evsignal_new(p.base, SIGINT, &on_stop_signal, &p);
  event* sigterm = evsignal_new(p.base, SIGTERM, &on_stop_signal, &p);
  event_add(sigint, nullptr);
  event_add(sigterm, nullptr);

  int rc = 0;
  if (mode == "listen") {
    rc = sink ? lumora::probe::run_sink(p, argv[2]) : listen(p, argv[2]);
  } else if (mode == "send") {
    rc = lumora::probe::run_send(p, argv[2], epd, send_options);
  } else if (mode == "flood") {
    rc = lumora::probe::run_flood(p, argv[2], epd, flood_options);
  } else if (net_conn) {
    rc = lumora::probe::run_net_conn(p, argv[3], epd, net_conn_options);
  } else {
    rc = connect(p, argv[2], epd, timeout_seconds);
  }

  p.context.close();
  event_free(sigint);
  event_free(sigterm);
  event_base_free(p.base);
  return rc;
}
