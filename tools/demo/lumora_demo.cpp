// The demo host: moves into a network namespace of its own, starts the lab
// there (the CDN doubles, the rendezvous server and a few serving peers),
// loads liblumora.so through its public header like a player would,
// rewrites the stream URL and plays the loopback URL with ffmpeg (decoding
// to a null output) for a given time or until Ctrl-C, with a live status
// line, a plot of the play's sources and a summary at the end.
#include <lumora/lumora.h>
#include <lumora/lumora_c.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "demo_lab.h"
#include "demo_netns.h"
#include "demo_options.h"
#include "demo_player.h"
#include "demo_plot.h"
#include "demo_progress.h"
#include "demo_sdk_log.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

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

// What the SDK tells of the play at one moment (lumora_get_stats).
struct PlayView {
  bool alive = false;  // false before the play starts and after it ends
  uint64_t id = 0;
  std::string phase;   // "" while no play is alive
  uint64_t cdn = 0, p2p = 0, waste = 0, player = 0;
  demo::FluxCounters flux;
  uint64_t rescue = 0;
  int peers_in_test = 0, peers_in_use = 0, redundancy = 0;
  double fps = 0;
  uint32_t errors = 0;
  int32_t last_error = LUMORA_ERROR_NONE;
  uint64_t last_error_ms = 0, age_ms = 0;
  uint32_t longest_gap_ms = 0, gaps_over_500ms = 0;  // the player's stall figure
};

const char* phase_name(int32_t phase) {
  switch (phase) {
    case LUMORA_PHASE_SINGLE: return "single";
    case LUMORA_PHASE_MULTI_TEST: return "multi test";
    case LUMORA_PHASE_MULTI: return "multi";
    case LUMORA_PHASE_FLV: return "flv";
    default: return "starting";
  }
}

// The demo's play: the newest one alive (the player opens one connection;
// should it open another, that one carries the stream).
PlayView read_play() {
  static lumora_stats stats;  // 16 plays of 1 KiB URLs: not for the stack
  PlayView v;
  stats.size = sizeof stats;
  if (lumora_get_stats(&stats, sizeof stats) != 0 || stats.size < sizeof stats || stats.play_count == 0) return v;
  const lumora_play_stats& p = stats.plays[stats.play_count - 1];
  const lumora_play_delivery& d = stats.delivery[stats.play_count - 1];
  v.alive = true;
  v.id = p.id;
  v.flux = {p.cdn_bytes,       d.peer_useful_bytes, d.peer_duplicate_bytes, d.peer_late_bytes,
            d.peer_test_bytes, d.peer_overhead_bytes, p.player_bytes};
  v.longest_gap_ms = d.longest_gap_ms;
  v.gaps_over_500ms = d.gaps_over_500ms;
  v.rescue = d.rescue_bytes;
  v.phase = phase_name(p.phase);
  v.cdn = p.cdn_bytes;
  v.p2p = p.p2p_bytes;
  v.waste = p.waste_bytes;
  v.player = p.player_bytes;
  v.peers_in_test = static_cast<int>(p.peers_in_test);
  v.peers_in_use = static_cast<int>(p.peers_in_use);
  v.redundancy = static_cast<int>(p.redundancy);
  v.fps = p.fps;
  v.errors = p.errors;
  v.last_error = p.last_error;
  v.last_error_ms = p.last_error_ms;
  v.age_ms = p.age_ms;
  return v;
}

struct RunResult {
  demo::Progress last;
  uint64_t bytes_read = 0;
  double wall = 0;
  std::string ended_by;
  // The phase changes, in seconds since the player started.
  std::vector<std::pair<double, std::string>> phases;
  PlayView end;  // the play as last seen alive
};

RunResult play(const demo::Options& o, demo::Player& p, demo::Lab& lab, FILE* term,
                demo::FluxPlot* plot) {
  bool tty = isatty(fileno(term));
  demo::Progress pending, last;
  demo::RateMeter meter;
  RunResult r;
  double t0 = now_seconds(), next_status = t0, next_sample = t0;
  std::string shown_phase;
  uint64_t stall_play = 0;  // the play whose stalls are counted in `stalls_seen`
  uint32_t stalls_seen = 0;
  plot->add(0, {});
  for (;;) {
    usleep(100000);
    double t = now_seconds();
    p.ffmpeg().poll_output();
    for (const std::string& line : p.ffmpeg().new_lines()) demo::progress_line(line, &pending, &last);
    p.ffmpeg().drop_taken();
    lab.poll();
    p.drain();
    meter.sample(t, p.copied());
    if (g_stop) r.ended_by = "Ctrl-C";
    else if (o.seconds > 0 && t - t0 >= o.seconds) r.ended_by = "the time limit";
    else if (!p.ffmpeg().running())
      r.ended_by = "the player (exit status " + std::to_string(p.ffmpeg().exit_status()) + ")";
    PlayView v = read_play();
    if (v.alive) {
      r.end = v;
      bool begun = v.phase != phase_name(LUMORA_PHASE_NONE);
      if (begun && (r.phases.empty() || r.phases.back().second != v.phase)) r.phases.emplace_back(t - t0, v.phase);
      // Stalls are marked as the SDK counts them, within this poll's 100 ms.
      if (v.id != stall_play) {
        stall_play = v.id;
        stalls_seen = 0;
      }
      if (v.gaps_over_500ms > stalls_seen) plot->stall(t - t0, v.gaps_over_500ms - stalls_seen);
      stalls_seen = v.gaps_over_500ms;
    }
    if (t >= next_sample) {
      if (v.alive) plot->add(t - t0, v.flux);
      next_sample += 1;
    }
    // A terminal gets the line redrawn twice a second; a file or pipe a line
    // every 5 seconds and at each change of phase.
    if (t >= next_status || v.phase != shown_phase || !r.ended_by.empty()) {
      demo::Status s;
      s.phase = v.alive ? v.phase : "starting";
      s.seconds = last.seconds;
      s.frames = last.frames;
      s.kbit_s = meter.kbit_s();
      s.cdn = v.cdn;
      s.p2p = v.p2p;
      if (v.alive) {
        s.peers_in_test = v.peers_in_test;
        s.peers_in_use = v.peers_in_use;
        s.redundancy = v.redundancy;
        s.waste = static_cast<int64_t>(v.waste);
      }
      fprintf(term, tty ? "\r\033[K%s" : "%s\n", demo::status_line(s).c_str());
      fflush(term);
      next_status = t + (tty ? 0.5 : 5);
      shown_phase = v.phase;
    }
    if (!r.ended_by.empty()) break;
  }
  if (tty) fprintf(term, "\n");
  r.last = last;
  r.bytes_read = p.copied();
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

// ", the last: the P2P session ended at 25.3 s of the play" (the play's
// age, which starts when the player connects).
std::string failure_text(const PlayView& e) {
  if (e.last_error == LUMORA_ERROR_NONE) return "";
  char text[128];
  snprintf(text, sizeof text, ", the last: %s at %.1f s of the play",
           e.last_error == LUMORA_ERROR_EDGE ? "the edge's pull failed" : "the P2P session ended",
           static_cast<double>(e.last_error_ms) / 1000);
  return text;
}

// The files of OUT that are there, each with what it holds.
std::vector<std::pair<std::string, std::string>> out_files(const std::string& dir) {
  auto there = [&](const std::string& name) {
    struct stat st {};
    return stat((dir + "/" + name).c_str(), &st) == 0;
  };
  const std::pair<const char*, const char*> known[] = {
      {"sdk.log", "the SDK's log lines"},
      {"player.log", "ffmpeg's -progress lines (every 0.5 s) and its error messages"},
      {"ffplay.log", "ffplay's error messages"},
      {"lab-*.log", "each double's output and errors (lab-peer-N.log for the peers)"},
      {"lab-help.log", "the lab's list of doubles, read to see which it has"},
      {"netns.log", "the output of the namespace's set-up commands (ip)"},
      {"reports.jsonl", "the reports the collector received, one a line"},
      {"tracker-settings.json", "the tracker service's answer"},
      {"peers.json", "the serving peers the seed tracker lists"},
      {"flux.tsv", "the plot's data: kbit/s per second by source and to the player"},
      {"flux.gp", "the gnuplot script; gnuplot.log: gnuplot's messages"},
  };
  std::vector<std::pair<std::string, std::string>> list;
  for (const auto& [name, what] : known)
    if (std::string(name) == "lab-*.log" ? there("lab-collector.log") : there(name)) list.emplace_back(name, what);
  return list;
}

void summary(FILE* term, const RunResult& r, demo::SdkLog& log, const demo::Lab& lab, const demo::Player& p,
             const demo::Options& o, const std::string& plot_text) {
  unsigned long long cdn = 0, p2p = 0;
  Lumora::get_flux(cdn, p2p);
  fprintf(term, "\nsummary\n");
  fprintf(term, "  played     %s of stream in %.1f s, %lld frames decoded, ended by %s\n",
          demo::format_clock(r.last.seconds).c_str(), r.wall, static_cast<long long>(r.last.frames),
          r.ended_by.c_str());
  if (r.wall > 0 && r.bytes_read > 0)
    fprintf(term, "  stream     %s received by the player, %.0f kbit/s on average\n",
            demo::format_bytes(r.bytes_read).c_str(), static_cast<double>(r.bytes_read) * 8 / r.wall / 1000);
  const PlayView& last = r.end;
  fprintf(term, "  get_stats  CDN %s, P2P %s received (%.1f%%), waste %s\n", demo::format_bytes(last.cdn).c_str(),
          demo::format_bytes(last.p2p).c_str(), demo::p2p_share(last.cdn, last.p2p),
          demo::format_bytes(last.waste).c_str());
  const demo::FluxCounters& f = last.flux;
  const uint64_t peer_bytes = f.useful + f.duplicate + f.late + f.test + f.overhead;
  auto share = [&](uint64_t part) { return peer_bytes ? 100.0 * static_cast<double>(part) / peer_bytes : 0.0; };
  fprintf(term,
          "  peers      %s received: useful %.1f%%, duplicate %.1f%%, late %.1f%%, test %.1f%%, overhead %.1f%%; "
          "%s fetched from the edge for them\n",
          demo::format_bytes(peer_bytes).c_str(), share(f.useful), share(f.duplicate), share(f.late), share(f.test),
          share(f.overhead), demo::format_bytes(last.rescue).c_str());
  fprintf(term, "  get_flux   CDN %s, P2P %s delivered, P2P share %.1f%% (counted at each %d s period close)\n",
          demo::format_bytes(cdn).c_str(), demo::format_bytes(p2p).c_str(), demo::p2p_share(cdn, p2p),
          o.plan.upload_interval);
  std::string phases;
  for (const auto& [at, phase] : r.phases) {
    char when[32];
    snprintf(when, sizeof when, " at %.1f s", at);
    phases += (phases.empty() ? "" : ", ") + phase + when;
  }
  fprintf(term, "  phases     %s (seconds since the player started)\n", phases.empty() ? "-" : phases.c_str());
  if (o.plan.peers > 0)
    fprintf(term, "  multi      %s\n", demo::multi_times(demo::phase_spans(r.phases, r.wall)).c_str());
  fprintf(term, "  the play   %s sent to the player; %u source failure%s%s\n",
          demo::format_bytes(last.player).c_str(), last.errors,
          last.errors == 1 ? "" : "s", failure_text(last).c_str());
  if (last.gaps_over_500ms > 0)
    fprintf(term, "  stalls     %u wait%s over 500 ms between two writes to the player, the longest %u ms\n",
            last.gaps_over_500ms, last.gaps_over_500ms == 1 ? "" : "s", last.longest_gap_ms);
  else
    fprintf(term, "  stalls     none: no wait over 500 ms between two writes to the player, the longest %u ms\n",
            last.longest_gap_ms);
  fprintf(term, "  SDK errors %d%s%s\n", log.errors(), log.errors() ? ", the last: " : "", log.last_error().c_str());
  std::string reports = report_counts(o.out_dir + "/reports.jsonl");
  if (!reports.empty()) fprintf(term, "  reports    %s (reports.jsonl)\n", reports.c_str());
  for (const std::string& e : lab.events()) fprintf(term, "  lab        %s\n", e.c_str());
  if (!p.picture().empty()) fprintf(term, "  picture    %s\n", p.picture().c_str());
  fprintf(term, "  plot       %s\n", plot_text.c_str());
  fprintf(term, "  files      in %s:\n", o.out_dir.c_str());
  for (const auto& [name, what] : out_files(o.out_dir)) fprintf(term, "    %-22s %s\n", name.c_str(), what.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  demo::Options o;
  o.url = "http://live.lumora.test:17580/live/demo.flv";
  o.plan.lab_path = LUMORA_DEMO_LAB_PATH;
  o.plan.peers = 4;
  int parsed = demo::parse_options(argc, argv, &o);
  if (parsed != 0) return parsed > 0 ? 0 : 2;
  if (demo::split_host(o.url, &o.plan.stream_host, &o.plan.stream_port) != 0) {
    fprintf(stderr, "lumora-demo: %s is not an http://HOST[:PORT]/PATH URL\n", o.url.c_str());
    return 2;
  }
  if (o.out_dir.empty()) o.out_dir = "/tmp/lumora-demo-" + std::to_string(getpid());
  mkdir(o.out_dir.c_str(), 0755);
  o.plan.out_dir = o.out_dir;

  // Peers register with the rendezvous server, which is sent the host's
  // addresses: only in a namespace whose one interface is lo may they run.
  std::string network = "the host's network (no peers)";
  if (o.plan.peers > 0) {
    std::string why;
    if (demo::enter_private_network(lab_addresses(o.plan), o.out_dir + "/netns.log", &why)) {
      network = "a network namespace of its own (lo: 127.0.0.1";
      for (const std::string& a : lab_addresses(o.plan)) network += ", " + a;
      network += ")";
    } else {
      network = "the host's network: " + why + ", so no peers and the play stays on the CDN";
      o.plan.peers = 0;
    }
  }

  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);

  // From here the SDK's log lines go to OUT/sdk.log through its log
  // callback; the demo's own go to standard output.
  demo::SdkLog log;
  FILE* term = stdout;
  if (log.start(o.out_dir + "/sdk.log") != 0)
    fprintf(term, "demo: no %s/sdk.log (cannot be written, or the SDK refused the log callback)\n", o.out_dir.c_str());
  fprintf(term, "the demo runs in %s\n", network.c_str());

  demo::Lab lab;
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
  fprintf(term, "stream URL  %s\nplayer URL  %s\n", o.url.c_str(), local);
  if (o.plan.peers > 0)
    fprintf(term, "multi mode  on: the SDK tries the peers %d s after its first chunk from the edge\n",
            o.plan.multi_after);
  fprintf(term, "\n");

  demo::Player p;
  if (p.start(o.ffmpeg, local, o.out_dir, o.show) != 0) {
    fprintf(term, "demo: cannot run %s: %s\n", o.ffmpeg.c_str(), strerror(errno));
    lab.stop();
    return 1;
  }
  demo::FluxPlot plot;
  RunResult r = play(o, p, lab, term, &plot);
  p.stop();
  Lumora::release();
  lab.poll();
  std::string why;
  std::string png =
      plot.write(o.out_dir, demo::phase_spans(r.phases, r.wall),
                 "lumora demo: stream bytes per second, by source and to the player (" + o.url + ")", &why);
  summary(term, r, log, lab, p, o,
          png.empty() ? why : png + " (kbit/s by source and to the player, phases named, stalls marked)");
  lab.stop();
  fflush(term);
  log.stop();
  return r.last.frames > 0 ? 0 : 1;
}
