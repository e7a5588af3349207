// lumora-lab SERVICE [options]: runs one external-service double on a
// loopback address until SIGINT or SIGTERM. See docs/lab.md.
#include <event2/event.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "lab.h"
#include "sdk/worker_loop.h"

namespace {

// Every double of the lab; a new service is one more file and one more row.
const lab::Service* const kServices[] = {
    &lab::kTrackerService,
    &lab::kHttpdnsService,
    &lab::kEdgeService,
    &lab::kOriginService,
    &lab::kSeedsService,
    &lab::kCollectorService,
    &lab::kRendezvousService,
    &lab::kPeerService,
};

void usage(FILE* out) {
  fprintf(out, "usage: lumora-lab SERVICE --listen 127.0.0.1:PORT [options]\n\nservices:\n");
  for (const lab::Service* s : kServices) fprintf(out, "  %-10s %s\n%s", s->name, s->summary, s->usage);
}

void on_signal(evutil_socket_t, short, void* base) { event_base_loopbreak(static_cast<event_base*>(base)); }

int run(const lab::Service& s, int argc, char** argv) {
  lab::Args options;
  if (options.parse(argc, argv) != 0) return 2;
  sockaddr_in listen{};
  std::string where = options.get("listen");
  if (lab::parse_listen(where, &listen) != 0) {
    fprintf(stderr, "lumora-lab %s: --listen needs A.B.C.D:PORT on 127.0.0.0/8 (got '%s')\n", s.name,
            where.c_str());
    return 2;
  }
  void* state = nullptr;
  if (s.configure(options, &state) != 0) return 2;
  for (const std::string& name : options.unused()) {
    fprintf(stderr, "lumora-lab %s: unknown option --%s\n", s.name, name.c_str());
    return 2;
  }
  // Every double runs on the SDK's event loop, so that a double can drive
  // the SDK's own sessions (the serving peer pulls from the edge that way).
  if (lumora::global_loop_create_standalone() != 0) return 1;
  event_base* base = lumora::global_loop()->base;
  if (!base || s.start(base, listen, state) != 0) return 1;
  event* term = evsignal_new(base, SIGTERM, on_signal, base);
  event* intr = evsignal_new(base, SIGINT, on_signal, base);
  evsignal_add(term, nullptr);
  evsignal_add(intr, nullptr);
  event_base_dispatch(base);
  if (s.stop) s.stop(state);
  printf("%s stopped\n", s.name);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2 || !strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")) {
    usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  for (const lab::Service* s : kServices)
    if (!strcmp(argv[1], s->name)) return run(*s, argc - 2, argv + 2);
  fprintf(stderr, "lumora-lab: unknown service '%s'\n", argv[1]);
  usage(stderr);
  return 2;
}
