// The demo host: starts the lab on loopback, loads liblumora.so through its
// public header like a player would, rewrites the stream URL and plays the
// loopback URL with ffmpeg (decoding to a null output) for a given time or
// until Ctrl-C, with a live status line and a summary at the end.
#include <fcntl.h>
#include <lumora/lumora.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "demo_child.h"
#include "demo_lab.h"
#include "demo_progress.h"
#include "demo_sdk_log.h"

namespace {

#define DEMO_DEFAULT_URL "http://live.lumora.test:17580/live/demo.flv"
constexpr const char* kDefaultUrl = DEMO_DEFAULT_URL;

constexpr const char kUsage[] =
    "usage: lumora-demo [options] [STREAM_URL]\n"
    "\n"
    "Plays STREAM_URL (default " DEMO_DEFAULT_URL ") through the SDK from the lab's\n"
    "doubles on loopback, with ffmpeg as the player. Ctrl-C ends it.\n"
    "\n"
    "  --seconds N         play N seconds, then stop (default: until Ctrl-C)\n"
    "  --show              show the picture: an ffplay window when $DISPLAY is\n"
    "                      set, otherwise OUT/snapshot.png every 5 seconds\n"
    "  --flv-only          the tracker sends every play to the origin (flv phase)\n"
    "  --upload-interval N statistics period of the SDK in seconds (default 5);\n"
    "                      the CDN and P2P counters grow once per period\n"
    "  --edge-option TEXT  fault switches for the edge, e.g. '--close-after 20'\n"
    "                      (see docs/lab.md); repeatable\n"
    "  --origin-option TEXT  the same for the origin\n"
    "  --edge-address A    loopback address of the edge and origin (127.0.0.2)\n"
    "  --out DIR           logs directory (default /tmp/lumora-demo-PID)\n"
    "  --lab PATH          the lumora-lab program (default: the one built with\n"
    "                      this demo)\n"
    "  --ffmpeg PATH       the ffmpeg program (default ffmpeg)\n";

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct options {
  std::string url = kDefaultUrl;
  double seconds = 0;
  bool show = false;
  std::string out_dir;
  std::string ffmpeg = "ffmpeg";
  demo::lab_plan plan;
};

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  size_t at = 0;
  while ((at = text.find_first_not_of(' ', at)) != std::string::npos) {
    size_t end = text.find(' ', at);
    words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// 0, 1 after --help, or -1 after a message.
int parse_options(int argc, char** argv, options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      return 1;
    } else if (a == "--show") {
      o->show = true;
    } else if (a == "--flv-only") {
      o->plan.flv_only = true;
    } else if (a.compare(0, 2, "--") != 0) {
      o->url = a;
      continue;
    } else if (!(v = value())) {
      fprintf(stderr, "lumora-demo: %s needs a value\n", a.c_str());
      return -1;
    } else if (a == "--seconds") {
      o->seconds = atof(v);
    } else if (a == "--upload-interval") {
      o->plan.upload_interval = atoi(v) > 0 ? atoi(v) : 1;
    } else if (a == "--edge-option" || a == "--origin-option") {
      auto& list = a == "--edge-option" ? o->plan.edge_options : o->plan.origin_options;
      for (const std::string& w : split_words(v)) list.push_back(w);
    } else if (a == "--edge-address") {
      o->plan.edge_address = v;
    } else if (a == "--out") {
      o->out_dir = v;
    } else if (a == "--lab") {
      o->plan.lab_path = v;
    } else if (a == "--ffmpeg") {
      o->ffmpeg = o->plan.ffmpeg = v;
    } else {
      fprintf(stderr, "lumora-demo: unknown option %s (see --help)\n", a.c_str());
      return -1;
    }
  }
  return 0;
}

// Host and port of an "http://" URL. 0 or -1.
int split_host(const std::string& url, std::string* host, int* port) {
  if (url.size() < 8 || strncasecmp(url.c_str(), "http://", 7) != 0) return -1;
  std::string authority = url.substr(7, url.find('/', 7) - 7);
  size_t colon = authority.find(':');
  *host = authority.substr(0, colon);
  *port = colon == std::string::npos ? 80 : atoi(authority.c_str() + colon + 1);
  return host->empty() || *port <= 0 || *port > 65535 ? -1 : 0;
}

const char* describe(int rc) {
  switch (rc) {
    case -1: return "the SDK is not running";
    case -2: return "URL too short";
    case -3: return "not an http:// URL";
    case -4: return "output buffer too small";
    default: return "unknown result";
  }
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The player: ffmpeg decoding the loopback URL to a null output, its
// progress on stdout. A second output copies the stream as FLV into a pipe
// that the demo reads: its bytes give the bitrate, and with --show and a
// display they feed an ffplay window. Without a display --show adds a PNG
// output.
struct player {
  demo::child ffmpeg;
  demo::child ffplay;
  int copy_fd = -1;     // the FLV copy, read by the demo
  int ffplay_fd = -1;   // ffplay's standard input, -1 when there is none
  uint64_t copied = 0;  // bytes of the FLV copy so far
  std::string picture;  // what --show gave: "", a window or a file

  int start(const options& o, const std::string& local_url) {
    std::vector<std::string> args = {o.ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error",
                                     "-stats_period", "0.5", "-progress", "pipe:1",
                                     "-i", local_url, "-map", "0", "-f", "null", "-",
                                     "-map", "0", "-c", "copy", "-f", "flv", "pipe:3"};
    if (o.show && getenv("DISPLAY") && *getenv("DISPLAY")) {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) == 0) {
        if (ffplay.start({"ffplay", "-hide_banner", "-loglevel", "error", "-window_title", "lumora demo",
                          "pipe:0"},
                         o.out_dir + "/ffplay.log", -1, -1, fds[0]) == 0) {
          ffplay_fd = fds[1];
          picture = "ffplay window";
        } else {
          close(fds[1]);
        }
        close(fds[0]);
      }
    } else if (o.show) {
      std::string png = o.out_dir + "/snapshot.png";
      for (const char* a : {"-map", "0:v:0", "-vf", "fps=1/5", "-update", "1", "-y"}) args.push_back(a);
      args.push_back(png);
      picture = png + " (every 5 s)";
    }
    int copy[2];
    if (pipe2(copy, O_CLOEXEC) != 0) return -1;
    fcntl(copy[0], F_SETPIPE_SZ, 1 << 20);
    fcntl(copy[0], F_SETFL, O_NONBLOCK);
    copy_fd = copy[0];
    int rc = ffmpeg.start(args, o.out_dir + "/player.log", -1, copy[1]);
    close(copy[1]);
    return rc;
  }
  // Takes what the copy output has written; passes it on to ffplay.
  void drain() {
    char buf[65536];
    ssize_t n;
    while (copy_fd >= 0 && (n = read(copy_fd, buf, sizeof buf)) > 0) {
      copied += static_cast<uint64_t>(n);
      if (ffplay_fd >= 0 && write_all(ffplay_fd, buf, static_cast<size_t>(n)) != 0) {
        close(ffplay_fd);  // the window was closed: the play goes on without it
        ffplay_fd = -1;
      }
    }
  }
  static int write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return -1;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return 0;
  }
  void stop() {
    ffmpeg.stop();
    drain();
    if (copy_fd >= 0) close(copy_fd);
    if (ffplay_fd >= 0) close(ffplay_fd);
    copy_fd = ffplay_fd = -1;
    ffplay.stop();
  }
};

// The stream's rate over the last three seconds, from the copy's bytes.
struct rate_meter {
  std::deque<std::pair<double, uint64_t>> samples;
  void sample(double t, uint64_t bytes) {
    samples.emplace_back(t, bytes);
    while (samples.size() > 2 && t - samples[1].first >= 3) samples.pop_front();
  }
  double kbit_s() const {
    if (samples.size() < 2) return -1;
    double dt = samples.back().first - samples.front().first;
    return dt < 0.5 ? -1 : static_cast<double>(samples.back().second - samples.front().second) * 8 / dt / 1000;
  }
};

struct run_result {
  demo::progress last;
  uint64_t bytes_read = 0;
  double wall = 0;
  std::string ended_by;
};

run_result play(const options& o, player& p, demo::lab& lab, demo::sdk_log& log, FILE* term) {
  bool tty = isatty(fileno(term));
  demo::progress pending, last;
  rate_meter meter;
  run_result r;
  double t0 = now_seconds(), next_status = t0;
  for (;;) {
    usleep(100000);
    double t = now_seconds();
    p.ffmpeg.poll_output();
    for (const std::string& line : p.ffmpeg.new_lines()) demo::progress_line(line, &pending, &last);
    p.ffmpeg.drop_taken();
    lab.poll();
    p.drain();
    meter.sample(t, p.copied);
    if (g_stop) r.ended_by = "Ctrl-C";
    else if (o.seconds > 0 && t - t0 >= o.seconds) r.ended_by = "the time limit";
    else if (!p.ffmpeg.running()) r.ended_by = "the player (exit status " + std::to_string(p.ffmpeg.exit_status()) + ")";
    if (t >= next_status || !r.ended_by.empty()) {
      demo::status s;
      s.phase = log.phase();
      if (s.phase.empty() && log.lines() == 0 && !lab.serving().empty())
        s.phase = lab.serving() == "edge" ? "single" : "flv";  // from the lab's logs
      if (s.phase.empty()) s.phase = "starting";
      s.seconds = last.seconds;
      s.frames = last.frames;
      s.kbit_s = meter.kbit_s();
      unsigned long long cdn = 0, p2p = 0;
      Lumora::get_flux(cdn, p2p);
      s.cdn = cdn;
      s.p2p = p2p;
      fprintf(term, tty ? "\r\033[K%s" : "%s\n", demo::status_line(s).c_str());
      fflush(term);
      next_status = t + (tty ? 0.5 : 5);
    }
    if (!r.ended_by.empty()) break;
  }
  if (tty) fprintf(term, "\n");
  r.last = last;
  r.bytes_read = p.copied;
  r.wall = now_seconds() - t0;
  return r;
}

// "play start 1, cycle 3, tracker query 1" from the collector's file.
std::string report_counts(const std::string& path) {
  const std::pair<const char*, const char*> kinds[] = {
      {"/o_lumora_mobilesdk_firstbuffer\"", "play start"}, {"/o_lumora_mobilesdk_cycle\"", "cycle"},
      {"/o_lumora_mobilesdk_ftracker\"", "tracker query"}, {"/o_lumora_mobilesdk_peer\"", "peer connect"},
      {"/o_lumora_mobilesdk_peer_out\"", "peer out"},      {"/o_lumora_mobilesdk_single\"", "multi exit"}};
  int counts[6] = {};
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return "";
  char line[4096];
  while (fgets(line, sizeof line, f))
    for (int i = 0; i < 6; ++i)
      if (strstr(line, kinds[i].first)) ++counts[i];
  fclose(f);
  std::string text;
  for (int i = 0; i < 6; ++i)
    if (counts[i] > 0) text += (text.empty() ? "" : ", ") + std::string(kinds[i].second) + " " + std::to_string(counts[i]);
  return text;
}

void summary(FILE* term, const run_result& r, demo::sdk_log& log, const demo::lab& lab, const player& p,
             const options& o) {
  unsigned long long cdn = 0, p2p = 0;
  Lumora::get_flux(cdn, p2p);
  fprintf(term, "\nsummary\n");
  fprintf(term, "  played     %s of stream in %.1f s, %lld frames decoded, ended by %s\n",
          demo::format_clock(r.last.seconds).c_str(), r.wall, static_cast<long long>(r.last.frames),
          r.ended_by.c_str());
  if (r.wall > 0 && r.bytes_read > 0)
    fprintf(term, "  stream     %s received by the player, %.0f kbit/s on average\n", demo::format_bytes(r.bytes_read).c_str(),
            static_cast<double>(r.bytes_read) * 8 / r.wall / 1000);
  fprintf(term, "  get_flux   CDN %s, P2P %s, P2P share %.1f%% (counted at each %d s period close)\n",
          demo::format_bytes(cdn).c_str(), demo::format_bytes(p2p).c_str(), demo::p2p_share(cdn, p2p),
          o.plan.upload_interval);
  std::string phases;
  for (const auto& c : log.phases()) {
    char at[32];
    snprintf(at, sizeof at, " at %.1f s", c.at);
    phases += (phases.empty() ? "" : ", ") + c.phase + at;
  }
  if (phases.empty() && log.lines() == 0)
    phases = "(this build writes no SDK log; lab: " + (lab.serving().empty() ? "-" : lab.serving()) + ")";
  fprintf(term, "  phases     %s\n", phases.empty() ? "-" : phases.c_str());
  fprintf(term, "  SDK errors %d%s%s", log.errors(), log.errors() ? ", last: " : "\n", log.last_error().c_str());
  std::string reports = report_counts(o.out_dir + "/reports.jsonl");
  if (!reports.empty()) fprintf(term, "  reports    %s (reports.jsonl)\n", reports.c_str());
  for (const std::string& e : lab.events()) fprintf(term, "  lab        %s\n", e.c_str());
  if (!p.picture.empty()) fprintf(term, "  picture    %s\n", p.picture.c_str());
  fprintf(term, "  logs       %s (player.log: ffmpeg's errors; sdk.log; lab-*.log)\n", o.out_dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  o.plan.lab_path = LUMORA_DEMO_LAB_PATH;
  int parsed = parse_options(argc, argv, &o);
  if (parsed != 0) return parsed > 0 ? 0 : 2;
  if (split_host(o.url, &o.plan.stream_host, &o.plan.stream_port) != 0) {
    fprintf(stderr, "lumora-demo: %s is not an http://HOST[:PORT]/PATH URL\n", o.url.c_str());
    return 2;
  }
  if (o.out_dir.empty()) o.out_dir = "/tmp/lumora-demo-" + std::to_string(getpid());
  mkdir(o.out_dir.c_str(), 0755);
  o.plan.out_dir = o.out_dir;

  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);

  // From here the SDK's log lines go to OUT/sdk.log; the demo writes to `term`.
  demo::sdk_log log;
  int term_fd = log.start(o.out_dir + "/sdk.log");
  FILE* term = term_fd >= 0 ? fdopen(term_fd, "w") : stderr;

  demo::lab lab;
  if (lab.start(o.plan, term) != 0) {
    lab.stop();
    return 1;
  }
  Lumora::init();
  if (!lab.wait_for_config_request(5000))
    fprintf(term, "demo: the SDK has not asked the tracker for its configuration yet\n");
  usleep(300000);  // the answer arrives on loopback well within this
  char local[2048];
  int rc = Lumora::playurl_rewrite(o.url.c_str(), local, sizeof local);
  if (rc != 0) {
    fprintf(term, "demo: playurl_rewrite(%s) failed: %d (%s)\n", o.url.c_str(), rc, describe(rc));
    lab.stop();
    return 1;
  }
  fprintf(term, "stream URL  %s\nplayer URL  %s\n\n", o.url.c_str(), local);

  player p;
  if (p.start(o, local) != 0) {
    fprintf(term, "demo: cannot run %s: %s\n", o.ffmpeg.c_str(), strerror(errno));
    lab.stop();
    return 1;
  }
  run_result r = play(o, p, lab, log, term);
  p.stop();
  Lumora::release();
  lab.poll();
  summary(term, r, log, lab, p, o);
  lab.stop();
  fflush(term);
  log.stop();
  return r.last.frames > 0 ? 0 : 1;
}
