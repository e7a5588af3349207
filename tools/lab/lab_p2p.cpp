// lumora-lab-p2p: the lab with peers, for a player's developer (scripts/lab
// --p2p). In a network namespace of its own (as the demo makes it) it starts
// every double, the rendezvous server and serving peers fed from the edge,
// with the seed tracker's peer list and multi mode on; it loads liblumora.so
// like a player host, rewrites the stream URL and prints the loopback URL
// with the command lines that run a player (or a host program of one's own)
// inside the namespace. It reports the plays it sees until Ctrl-C or
// --seconds, then ends every process it started, by pid; the namespace goes
// with its last process.
#include <lumora/lumora.h>
#include <lumora/lumora_c.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "demo_lab.h"
#include "demo_netns.h"
#include "demo_sdk_log.h"

namespace {

volatile sig_atomic_t g_stop = 0;
// The lab's own output; the SDK's log lines go to OUT/sdk.log.
FILE* term = stdout;
void on_signal(int) { g_stop = 1; }

constexpr const char kUsage[] =
    "usage: lumora-lab-p2p [options]\n"
    "\n"
    "The lab with a swarm, in a network namespace of its own (needs root): the\n"
    "CDN doubles, the rendezvous server and serving peers fed from the edge, the\n"
    "seed tracker's peer list and multi mode on. Loads liblumora.so, rewrites the\n"
    "stream URL and prints the loopback URL to hand to a player, with the command\n"
    "lines that run one in the namespace. Ctrl-C ends it.\n"
    "\n"
    "  --peers N           serving peers, bkj and skj by turns (default 4)\n"
    "  --seconds N         run N seconds, then stop (default: until Ctrl-C)\n"
    "  --stream-url URL    http://HOST[:PORT]/PATH.flv\n"
    "                      (default http://live.lumora.test:17580/live/demo.flv)\n"
    "  --multi-after N     seconds of single phase before the SDK tries the peers\n"
    "                      (default 8)\n"
    "  --peer-option TEXT  fault switches for every peer (docs/lab.md); repeatable\n"
    "  --edge-address A    loopback address of the edge and origin (127.0.0.2)\n"
    "  --out DIR           logs directory (default /tmp/lumora-lab-PID)\n"
    "  --lab PATH          the lumora-lab program (default: the one built with this)\n"
    "  --ffmpeg PATH       the ffmpeg program of the origin's source (default ffmpeg)\n";

struct Options {
  std::string url = "http://live.lumora.test:17580/live/demo.flv";
  double seconds = 0;
  std::string out_dir;
  demo::LabPlan plan;
};

bool number(const char* v, double low, double* out) {
  char* end = nullptr;
  double d = v ? strtod(v, &end) : 0;
  if (!v || *v == '\0' || *end != '\0' || !(d >= low) || d > 1e7) return false;
  *out = d;
  return true;
}

// 0 to run, 1 after --help, 2 after a message on stderr.
int parse(int argc, char** argv, Options* o) {
  // Every option takes a value: two words a step.
  for (int i = 1; i < argc; i += 2) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    double d = 0;
    if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      return 1;
    }
    bool ok = v != nullptr;
    if (a == "--peers" && (ok = number(v, 1, &d))) o->plan.peers = static_cast<int>(d);
    else if (a == "--seconds" && (ok = number(v, 1, &d))) o->seconds = d;
    else if (a == "--multi-after" && (ok = number(v, 0, &d))) o->plan.multi_after = static_cast<int>(d);
    else if (a == "--stream-url" && ok) o->url = v;
    else if (a == "--edge-address" && ok) o->plan.edge_address = v;
    else if (a == "--out" && ok) o->out_dir = v;
    else if (a == "--lab" && ok) o->plan.lab_path = v;
    else if (a == "--ffmpeg" && ok) o->plan.ffmpeg = v;
    else if (a == "--peer-option" && ok) {
      for (const std::string& w : demo::split_words(v)) o->plan.peer_options.push_back(w);
    } else {
      fprintf(stderr, ok ? "lumora-lab-p2p: unknown option '%s'\n%s" : "lumora-lab-p2p: bad value for %s\n%s",
              a.c_str(), kUsage);
      return 2;
    }
  }
  return 0;
}

// Host and port of http://HOST[:PORT]/PATH. 0 or -1.
int split_host(const std::string& url, std::string* host, int* port) {
  if (url.compare(0, 7, "http://") != 0) return -1;
  size_t end = url.find('/', 7);
  if (end == std::string::npos || end == 7) return -1;
  std::string hp = url.substr(7, end - 7);
  size_t colon = hp.find(':');
  *host = hp.substr(0, colon);
  *port = colon == std::string::npos ? 80 : atoi(hp.c_str() + colon + 1);
  return host->empty() || *port <= 0 || *port > 65535 ? -1 : 0;
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

const char* phase_name(int32_t phase) {
  switch (phase) {
    case LUMORA_PHASE_SINGLE: return "single";
    case LUMORA_PHASE_MULTI_TEST: return "multi test";
    case LUMORA_PHASE_MULTI: return "multi";
    case LUMORA_PHASE_FLV: return "flv";
    default: return "starting";
  }
}

std::string mb(uint64_t bytes) {
  char text[32];
  snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// One line per play of the lab's SDK: at each change of phase, and every
// `every` seconds while it plays. Plays of another host's SDK (one's own
// program in the namespace) are that program's to show.
class PlayReport {
 public:
  void poll(double t, double every) {
    static lumora_stats stats;  // 16 plays of 1 KiB URLs: not for the stack
    stats.size = sizeof stats;
    if (lumora_get_stats(&stats, sizeof stats) != 0 || stats.size < sizeof stats) return;
    bool due = t >= next_;
    if (due) next_ = t + every;
    for (uint32_t i = 0; i < stats.play_count; ++i) {
      const lumora_play_stats& p = stats.plays[i];
      std::string& shown = phases_[p.id];
      const char* phase = phase_name(p.phase);
      if (!due && shown == phase) continue;
      shown = phase;
      uint64_t both = p.cdn_bytes + p.p2p_bytes;
      fprintf(term, "lab: play %llu %-10s CDN %s  P2P %s (%.1f%%)  peers %u testing, %u in use\n",
             static_cast<unsigned long long>(p.id), phase,
             mb(p.cdn_bytes).c_str(), mb(p.p2p_bytes).c_str(),
             both ? 100.0 * static_cast<double>(p.p2p_bytes) / static_cast<double>(both) : 0.0,
             static_cast<unsigned>(p.peers_in_test), static_cast<unsigned>(p.peers_in_use));
    }
    fflush(term);
  }

 private:
  double next_ = 0;
  std::map<unsigned long long, std::string> phases_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.plan.program = "lab";
  o.plan.lab_path = LUMORA_LAB_P2P_LAB_PATH;
  o.plan.peers = 4;
  int parsed = parse(argc, argv, &o);
  if (parsed != 0) return parsed == 1 ? 0 : 2;
  if (split_host(o.url, &o.plan.stream_host, &o.plan.stream_port) != 0) {
    fprintf(stderr, "lumora-lab-p2p: %s is not an http://HOST[:PORT]/PATH URL\n", o.url.c_str());
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (o.out_dir.empty()) o.out_dir = "/tmp/lumora-lab-" + std::to_string(getpid());
  mkdir(o.out_dir.c_str(), 0755);
  o.plan.out_dir = o.out_dir;

  // Peers register with the rendezvous server, which is sent the host's
  // addresses: only in a namespace whose one interface is lo may they run.
  std::string why;
  const std::vector<std::string> addresses = demo::lab_addresses(o.plan);
  if (!demo::enter_private_network(addresses, o.out_dir + "/netns.log", &why)) {
    fprintf(stderr,
            "lab: no P2P lab here: %s. The peers register with the rendezvous server, which is\n"
            "sent the host's addresses, so they run only in a network namespace of the lab's own.\n"
            "Run it as root (sudo scripts/lab --p2p), or scripts/lab without --p2p for the CDN-only lab.\n",
            why.c_str());
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);

  demo::SdkLog log;
  setvbuf(term, nullptr, _IOLBF, 0);
  if (log.start(o.out_dir + "/sdk.log") != 0)
    fprintf(term, "lab: no %s/sdk.log (cannot be written, or the SDK refused the log callback)\n", o.out_dir.c_str());

  std::string lo = "127.0.0.1";
  for (const std::string& a : addresses) lo += ", " + a;
  fprintf(term, "lab: a network namespace of its own (lo: %s), held by pid %d\n", lo.c_str(),
          static_cast<int>(getpid()));
  demo::Lab lab;
  if (lab.start(o.plan, term) != 0) {
    lab.stop();
    return 1;
  }
  Lumora::init();
  if (!lab.wait_for_config_request(5000))
    fprintf(term, "lab: the SDK has not asked the tracker for its configuration yet\n");
  usleep(300000);  // the answer arrives on loopback well within this
  char local[2048];
  int rc = Lumora::playurl_rewrite(o.url.c_str(), local, sizeof local);
  if (rc != 0) {
    fprintf(term, "lab: playurl_rewrite(%s) failed: %d\n", o.url.c_str(), rc);
    Lumora::release();
    lab.stop();
    return 1;
  }

  // nsenter enters the namespace by this process's pid. A player that will
  // not run as root (VLC) gets the user who ran sudo, when there is one.
  const std::string enter = "nsenter --net=/proc/" + std::to_string(getpid()) + "/ns/net";
  const char* sudo_uid = getenv("SUDO_UID");
  const char* sudo_gid = getenv("SUDO_GID");
  const std::string as_user = sudo_uid && sudo_gid ? std::string(" --setuid ") + sudo_uid + " --setgid " + sudo_gid
                                                   : std::string(" --setuid UID --setgid GID");
  const std::string root = sudo_uid ? "sudo " : "";
  fprintf(term, "lab: ready\n");
  fprintf(term, "stream URL  %s\n", o.url.c_str());
  fprintf(term, "            (for a host program that loads liblumora.so: it rewrites this one itself)\n");
  fprintf(term, "player URL  %s\n", local);
  fprintf(term, "            (the lab's own SDK has rewritten the stream URL: hand this one to a plain player)\n");
  fprintf(term, "run a player in the lab's namespace (as root):\n");
  fprintf(term, "  %s%s ffmpeg -i %s -f null -\n", root.c_str(), enter.c_str(), local);
  fprintf(term, "  %s%s ffplay %s\n", root.c_str(), enter.c_str(), local);
  fprintf(term, "  %s%s mpv %s\n", root.c_str(), enter.c_str(), local);
  fprintf(term, "  %s%s%s cvlc %s\n", root.c_str(), enter.c_str(), as_user.c_str(), local);
  fprintf(term, "run a host program that loads liblumora.so there (its own SDK, on the next free local port):\n");
  fprintf(term, "  %s%s build/example-c/lumora-example-c %s 30\n", root.c_str(), enter.c_str(), o.url.c_str());
  fprintf(term, "  (a window needs an X server reached through /tmp/.X11-unix; a display forwarded over TCP is not\n"
         "   reachable from the namespace)\n");
  fprintf(term, "multi mode on: the SDK tries the peers %d s after its first chunk from the edge\n",
          o.plan.multi_after);
  if (o.seconds > 0) fprintf(term, "lab: running for %.0f s; Ctrl-C stops it sooner\n", o.seconds);
  else fprintf(term, "lab: running; Ctrl-C stops it\n");

  PlayReport report;
  const double t0 = now_seconds();
  int status = 0;
  size_t events_seen = 0;
  while (!g_stop) {
    usleep(100000);
    const double t = now_seconds();
    lab.poll();
    for (; events_seen < lab.events().size(); ++events_seen) {
      const std::string& e = lab.events()[events_seen];
      fprintf(term, "lab: %s\n", e.c_str());
      if (e.find("] exited with status ") != std::string::npos) status = 1;  // a double ended by itself
    }
    if (status != 0) break;
    report.poll(t - t0, 5);
    if (o.seconds > 0 && t - t0 >= o.seconds) break;
  }
  fprintf(term, "lab: %sstopping (logs in %s)\n", status ? "a double ended; " : "", o.out_dir.c_str());
  unsigned long long cdn = 0, p2p = 0;
  Lumora::get_flux(cdn, p2p);
  Lumora::release();
  lab.stop();
  fprintf(term, "lab: stopped; the lab's SDK delivered CDN %s, P2P %s (its log: %s/sdk.log)\n", mb(cdn).c_str(),
          mb(p2p).c_str(), o.out_dir.c_str());
  fflush(term);
  log.stop();
  return status;
}
