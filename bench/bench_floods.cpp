// Floods against a P2P play: the memory, the CPU and the traffic of an SDK
// process (liblumora.so loaded with dlopen, as a player loads it) while
// the lab attacks it, against the same play unattacked. The lab is the one
// of the P2P end-to-end tests (the doubles on the deployment settings'
// fixed addresses, the edge with its live source, a rendezvous server,
// four serving peers), in a network namespace this program makes for
// itself (whatever registers with the rendezvous server lists the host's
// addresses). The scenarios, one fresh lab and SDK process each:
//
//   baseline   the play, nobody attacks
//   list       the seed tracker adds 6000 new peers to every answer
//              (lumora-lab seeds --flood-peers); the tracker's answer sets
//              rtmfp_peer_count_min 1000, so that the SDK asks every second
//   sessions   4000 sessions opened to the SDK's UDP port from 200 source
//              addresses, 200 a second (lumora-rtmfp-probe flood), once
//              the SDK has registered with the rendezvous server
//   redirect   the rendezvous server answers each IHello with 100
//              Redirects of 150 addresses (lumora-lab rendezvous
//              --redirect-flood 150 --redirects-per-ihello 100); the 150
//              "third parties" are sockets of this program that count
//              what reaches them
//   redirect1  the same with one Redirect per IHello
//
// A row every --row-seconds (default 10) and a summary per scenario: the
// SDK process's VmRSS and VmHWM (its own /proc/self/status), the
// allocator's bytes in use and held free (mallinfo2), its CPU
// (getrusage), the play's phase and peer connections (lumora_get_stats),
// the peer list it reports back to the seed tracker, the sessions the
// flooder got established, the datagrams that reached the third parties
// per Redirect datagram sent to the SDK.
//
//   BUILD/bench/bench_floods [--scenario NAME|all] [--seconds N] [--row-seconds N]
// (as root; default: all scenarios, 60 s each)
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lumora/lumora_c.h"
#include "support/lab_process.h"
#include "tools/lab/lab_settings.h"

#ifndef LUMORA_SO_PATH
#error "LUMORA_SO_PATH names liblumora.so (bench/CMakeLists.txt sets it)"
#endif
#ifndef LUMORA_PROBE_PATH
#error "LUMORA_PROBE_PATH names lumora-rtmfp-probe (bench/CMakeLists.txt sets it)"
#endif

namespace {

using lumora::lab_test::LabProcess;
using Steady = std::chrono::steady_clock;

constexpr char kEdgeHost[] = "127.0.0.2";
constexpr char kServerHost[] = "127.0.0.5";
constexpr char kStream[] = "http://live.lumora.test:17580/live/p2p.flv";
constexpr char kVictimFirst[] = "127.3.0.1";
constexpr uint16_t kVictimPort = 40000;

struct Scenario {
  const char* name;
  const char* what;
  long flood_peers = 0;
  // rtmfp_peer_count_min of the tracker's answer: above the list's cap, so
  // that the SDK asks for peers at every check (every second) and takes
  // every answer the flooding tracker gives; 0 keeps the lab's 4.
  long peer_count_min = 0;
  long redirect_addresses = 0;
  long redirects_per_ihello = 0;
  bool sessions = false;
};

const Scenario kScenarios[] = {
    {"baseline", "a P2P play, no flood", 0, 0, 0, 0, false},
    {"list", "seed tracker: 6000 new peers per getseeds answer, asked every second", 6000, 1000, 0, 0, false},
    {"sessions", "4000 sessions from 200 addresses, 200 a second, to the SDK's UDP port", 0, 0, 0, 0, true},
    {"redirect", "rendezvous: 100 Redirects of 150 addresses per IHello", 0, 0, 150, 100, false},
    {"redirect1", "rendezvous: 1 Redirect of 150 addresses per IHello", 0, 0, 150, 1, false},
};

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

std::string self_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Runs a program to its end: its exit status, or -1.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A child whose standard output is read through a pipe; ended by its pid.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string text;

  bool start(std::vector<std::string> args) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      dup2(p[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(p[1]);
    out = p[0];
    fcntl(out, F_SETFL, O_NONBLOCK);
    return pid > 0;
  }
  void read_available() {
    char buf[4096];
    ssize_t n;
    while (out >= 0 && (n = read(out, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      while (waitpid(pid, nullptr, WNOHANG) == 0) {
        pollfd q{out, POLLIN, 0};
        poll(&q, 1, 20);
        read_available();
      }
      read_available();
      pid = -1;
    }
    if (out >= 0) close(out);
    out = -1;
  }
  ~Child() { stop(); }
};

// The last line of `log` that starts with `prefix` ("" when none).
std::string last_line(const std::string& log, const std::string& prefix) {
  std::string found;
  size_t at = 0;
  while ((at = log.find(prefix, at)) != std::string::npos) {
    if (at == 0 || log[at - 1] == '\n') {
      size_t end = log.find('\n', at);
      if (end == std::string::npos) break;  // not complete yet
      found = log.substr(at, end - at);
      at = end;
    } else {
      ++at;
    }
  }
  return found;
}

long long number_after(const std::string& line, const std::string& key) {
  size_t at = line.find(key);
  return at == std::string::npos ? -1 : atoll(line.c_str() + at + key.size());
}

// --- the SDK process ---

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return atol(line.c_str() + strlen(key));
  return -1;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The player: an HTTP/1.0 GET of the loopback URL, its body read and
// dropped as it comes.
void play(const std::string& url, std::atomic<bool>* stop, std::atomic<unsigned long long>* bytes) {
  // http://127.0.0.1:PORT/PATH
  size_t host = url.find("://") + 3;
  size_t colon = url.find(':', host);
  size_t slash = url.find('/', host);
  if (colon == std::string::npos || slash == std::string::npos) return;
  int port = atoi(url.c_str() + colon + 1);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, url.substr(host, colon - host).c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return;
  }
  std::string get = "GET " + url.substr(slash) + " HTTP/1.0\r\nHost: " + url.substr(host, slash - host) + "\r\n\r\n";
  if (send(fd, get.data(), get.size(), MSG_NOSIGNAL) < 0) {
    close(fd);
    return;
  }
  char buf[65536];
  while (!*stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    *bytes += static_cast<unsigned long long>(n);
  }
  close(fd);
}

// This program with --sdk-host SECONDS ROW_SECONDS: loads liblumora.so,
// plays the lab's stream, and prints a line "row T RSS_KB HWM_KB CPU_S
// PHASE TEST USE PLAYER_BYTES P2P_BYTES" every ROW_SECONDS, the first
// right after init (T = 0, before the play).
int sdk_host_main(double seconds, double row_seconds) {
  void* lib = dlopen(LUMORA_SO_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    printf("error cannot load %s: %s\n", LUMORA_SO_PATH, dlerror());
    return 1;
  }
  auto init = reinterpret_cast<int (*)()>(dlsym(lib, "lumora_init_ex"));
  auto rewrite = reinterpret_cast<int (*)(const char*, char*, size_t)>(dlsym(lib, "lumora_playurl_rewrite"));
  auto get_stats = reinterpret_cast<int (*)(lumora_stats*, size_t)>(dlsym(lib, "lumora_get_stats"));
  auto set_mask = reinterpret_cast<int (*)(unsigned)>(dlsym(lib, "lumora_set_log_mask"));
  auto release = reinterpret_cast<void (*)()>(dlsym(lib, "lumora_release"));
  if (!init || !rewrite || !get_stats || !set_mask || !release) {
    printf("error liblumora.so lacks a function\n");
    return 1;
  }
  set_mask(0);
  if (init() != LUMORA_OK) {
    printf("error lumora_init_ex failed\n");
    return 1;
  }
  auto t0 = Steady::now();
  auto row = [&](double t) {
    static lumora_stats s;
    memset(&s, 0, sizeof s);
    s.size = sizeof s;
    int phase = -1;
    unsigned test = 0, use = 0;
    unsigned long long player = 0, p2p = 0;
    if (get_stats(&s, sizeof s) == LUMORA_OK && s.play_count > 0) {
      const lumora_play_stats& p = s.plays[s.play_count - 1];
      phase = p.phase;
      test = p.peers_in_test;
      use = p.peers_in_use;
      player = p.player_bytes;
      p2p = p.p2p_bytes;
    }
    // Where the resident memory is: the allocator's bytes in use, and
    // those it holds free (freed, not returned to the system).
    struct mallinfo2 m = mallinfo2();
    printf("row %.0f %ld %ld %.3f %d %u %u %llu %llu %zu %zu\n", t, status_kb("VmRSS:"), status_kb("VmHWM:"),
           cpu_seconds(), phase, test, use, player, p2p, (m.uordblks + m.hblkhd) / 1024, m.fordblks / 1024);
    fflush(stdout);
  };
  row(0);
  // The tracker's answer comes in the first moments; the rewrite works at once.
  usleep(500000);
  char url[2048];
  if (rewrite(kStream, url, sizeof url) != LUMORA_OK) {
    printf("error rewrite failed\n");
    return 1;
  }
  std::atomic<bool> stop{false};
  std::atomic<unsigned long long> bytes{0};
  std::thread player(play, std::string(url), &stop, &bytes);
  for (double next = row_seconds; next <= seconds + 0.01; next += row_seconds) {
    double wait = next - seconds_since(t0);
    if (wait > 0) usleep(static_cast<useconds_t>(wait * 1e6));
    row(next);
  }
  printf("player %llu\n", bytes.load());
  fflush(stdout);
  stop = true;
  player.join();
  release();
  return 0;
}

// --- the third parties of the Redirects ---

// UDP sockets on kVictimFirst and the addresses after it, port
// kVictimPort, counting the datagrams that reach them.
class Victims {
 public:
  bool start(long count) {
    uint32_t first = 0;
    inet_pton(AF_INET, kVictimFirst, &first);
    for (long i = 0; i < count; ++i) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kVictimPort);
      a.sin_addr.s_addr = htonl(ntohl(first) + static_cast<uint32_t>(i));
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return false;
      }
      fds_.push_back(fd);
    }
    thread_ = std::thread([this] { count_loop(); });
    return true;
  }
  ~Victims() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) close(fd);
  }
  unsigned long long datagrams() const { return datagrams_; }
  unsigned long long bytes() const { return bytes_; }
  // Third parties that got at least one datagram.
  long reached() const { return reached_; }

 private:
  void count_loop() {
    std::vector<pollfd> p;
    for (int fd : fds_) p.push_back({fd, POLLIN, 0});
    std::vector<bool> got(fds_.size(), false);
    char buf[2048];
    while (!stop_) {
      if (poll(p.data(), p.size(), 100) <= 0) continue;
      for (size_t i = 0; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        ssize_t n;
        while ((n = recv(p[i].fd, buf, sizeof buf, 0)) >= 0) {
          ++datagrams_;
          bytes_ += static_cast<unsigned long long>(n);
          if (!got[i]) {
            got[i] = true;
            ++reached_;
          }
        }
      }
    }
  }

  std::vector<int> fds_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned long long> datagrams_{0};
  std::atomic<unsigned long long> bytes_{0};
  std::atomic<long> reached_{0};
};

// --- one scenario ---

struct Row {
  double t = 0;
  long rss = 0, hwm = 0;
  double cpu = 0;
  int phase = -1;
  unsigned test = 0, use = 0;
  unsigned long long player = 0, p2p = 0;
  unsigned long long heap_used_kb = 0, heap_free_kb = 0;
};

bool parse_row(const std::string& line, Row* r) {
  return sscanf(line.c_str(), "row %lf %ld %ld %lf %d %u %u %llu %llu %llu %llu", &r->t, &r->rss, &r->hwm, &r->cpu,
                &r->phase, &r->test, &r->use, &r->player, &r->p2p, &r->heap_used_kb, &r->heap_free_kb) == 11;
}

std::string settings_json(const Scenario& sc) {
  std::string count_min = std::to_string(sc.peer_count_min > 0 ? sc.peer_count_min : 4);
  return lab::settings_json({}, {{"upload_interval", "5"},
                                 {"rtmfp_peer_count_min", count_min},
                                 {"mutile_mode_enable", "1"},
                                 {"single_to_multile_time", "2"},
                                 {"rtmfp_check_peer_list_interval", "1"},
                                 {"rtmfp_peer_test_cycle", "4"},
                                 {"rtmfp_peer_cps_last_cnt", "4"}});
}

// The peers of the last peer status the SDK sent to the seed tracker: the
// count the flooding double prints, or the records of the status itself.
long status_peers(const std::string& seeds_log) {
  std::string flooded = last_line(seeds_log, "[seeds] peer_status of ");
  if (!flooded.empty()) return number_after(flooded, "peer_status of ");
  std::string status = last_line(seeds_log, "[seeds] peer_status ");
  if (status.empty()) return -1;
  long n = 0;
  for (size_t at = status.find("\"peerId\""); at != std::string::npos; at = status.find("\"peerId\"", at + 1)) ++n;
  return n;
}

struct Summary {
  const Scenario* s = nullptr;
  bool ran = false;
  long hwm_kb = 0, rss_kb = 0, start_rss_kb = 0;
  double cpu = 0, seconds = 0;
  long list_max = 0;
  unsigned long long answer_bytes_max = 0;
  long long flood_established = -1, flood_asked = -1;
  unsigned long long victim_datagrams = 0, redirects = 0;
  long victims_reached = 0;
  unsigned long long p2p = 0, player = 0;
  int phase = -1;
};

const char* phase_name(int p) {
  switch (p) {
    case LUMORA_PHASE_SINGLE: return "single";
    case LUMORA_PHASE_MULTI_TEST: return "multi test";
    case LUMORA_PHASE_MULTI: return "multi";
    case LUMORA_PHASE_FLV: return "flv";
    case LUMORA_PHASE_NONE: return "none";
    default: return "-";
  }
}

Summary run_scenario(const Scenario& sc, double seconds, double row_seconds) {
  Summary sum;
  sum.s = &sc;
  printf("\n## %s: %s (%.0f s)\n\n", sc.name, sc.what, seconds);
  const std::string dir = "/tmp/lumora-floods-" + std::to_string(getpid()) + "-" + sc.name;
  mkdir(dir.c_str(), 0755);
  const std::string peers_file = dir + "/peers.json";
  std::ofstream(peers_file) << "[]";
  std::ofstream(dir + "/settings.json") << settings_json(sc);
  LabProcess collector, seeds, httpdns, edge, tracker, rendezvous;
  std::vector<std::unique_ptr<LabProcess>> peers;
  std::vector<std::string> seeds_args = {"--listen", "127.0.0.1:8991", "--peers", peers_file, "--mona-address",
                                         kServerHost};
  if (sc.flood_peers > 0) seeds_args.insert(seeds_args.end(), {"--flood-peers", std::to_string(sc.flood_peers)});
  std::vector<std::string> rendezvous_args = {"--listen", std::string(kServerHost) + ":1935"};
  if (sc.redirect_addresses > 0)
    rendezvous_args.insert(rendezvous_args.end(),
                           {"--redirect-flood", std::to_string(sc.redirect_addresses), "--redirects-per-ihello",
                            std::to_string(sc.redirects_per_ihello), "--redirect-to",
                            std::string(kVictimFirst) + ":" + std::to_string(kVictimPort)});
  bool up = collector.start("collector", "127.0.0.1", {"--listen", "127.0.0.1:17503", "--out", dir + "/reports.jsonl"}) &&
            seeds.start("seeds", "127.0.0.1", seeds_args) &&
            httpdns.start("httpdns", "127.0.0.1",
                          {"--listen", "127.0.0.1:17502", "--map", std::string("live.lumora.test=") + kEdgeHost}) &&
            edge.start("edge", kEdgeHost, {"--listen", std::string(kEdgeHost) + ":3105"}) &&
            edge.wait_for("[edge] first chunk", 20000) &&
            tracker.start("tracker", "127.0.0.1",
                          {"--listen", "127.0.0.1:17501", "--settings", dir + "/settings.json", "--uuid", "flood-uuid"}) &&
            rendezvous.start("rendezvous", kServerHost, rendezvous_args);
  const char* types[] = {"bkj", "bkj", "skj", "skj"};
  for (int i = 0; up && i < 4; ++i) {
    peers.push_back(std::make_unique<LabProcess>());
    up = peers.back()->start("peer", kServerHost,
                             {"--edge", std::string(kEdgeHost) + ":3105", "--peers-file", peers_file, "--type",
                              types[i], "--mix"}) &&
         peers.back()->wait_for("[peer] record written", 10000) &&
         peers.back()->wait_for("[peer] edge stream from chunk", 20000);
  }
  std::unique_ptr<Victims> victims;
  if (up && sc.redirect_addresses > 0) {
    victims = std::make_unique<Victims>();
    up = victims->start(sc.redirect_addresses);
  }
  if (!up) {
    printf("the lab did not start (see %s)\n", dir.c_str());
    return sum;
  }
  Child host;
  char secs[32], rows[32];
  snprintf(secs, sizeof secs, "%g", seconds);
  snprintf(rows, sizeof rows, "%g", row_seconds);
  if (!host.start({self_path(), "--sdk-host", secs, rows})) {
    printf("the SDK process did not start\n");
    return sum;
  }
  Child flooder;
  bool flooding = false;
  std::vector<LabProcess*> lab = {&collector, &seeds, &httpdns, &edge, &tracker, &rendezvous};
  for (auto& p : peers) lab.push_back(p.get());

  printf("| s | VmRSS KiB | VmHWM KiB | heap in use / free KiB | CPU s (of a core) | phase | peers test/use | peer list (status sent) | "
         "getseeds answer bytes | flood sessions established/asked | redirects to the SDK | datagrams to third "
         "parties (reached) | per redirect |\n");
  printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  size_t rows_seen = 0;
  Row last;
  auto t0 = Steady::now();
  while (seconds_since(t0) < seconds + 30) {
    pollfd p{host.out, POLLIN, 0};
    poll(&p, 1, 200);
    host.read_available();
    for (LabProcess* l : lab) l->count("\f");  // drains its pipe
    if (flooder.pid > 0) flooder.read_available();
    if (sc.sessions && !flooding) {
      // The SDK's endpoint, as the rendezvous server registered it.
      std::string reg = last_line(rendezvous.log(), "[rendezvous] registered ");
      if (!reg.empty()) {
        std::string rest = reg.substr(strlen("[rendezvous] registered "));
        std::string id = rest.substr(0, rest.find(' '));
        size_t at = rest.find(" at ") + 4;
        std::string address = rest.substr(at, rest.find_first_of(", ", at) - at);
        printf("(the SDK registered %s at %s: flooding it)\n", id.c_str(), address.c_str());
        char flood_seconds[32];
        snprintf(flood_seconds, sizeof flood_seconds, "%g", seconds);
        flooding = flooder.start({LUMORA_PROBE_PATH, "flood", address, id, "--sources", "127.0.0.10-127.0.0.209",
                                  "--rate", "200", "--sessions", "4000", "--seconds", flood_seconds});
      }
    }
    // Every complete row line not printed yet.
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < host.text.size()) {
      size_t end = host.text.find('\n', at);
      if (end == std::string::npos) break;
      lines.push_back(host.text.substr(at, end - at));
      at = end + 1;
    }
    bool ended = false;
    size_t row_index = 0;
    for (const std::string& line : lines) {
      if (line.rfind("error", 0) == 0) {
        printf("SDK process: %s\n", line.c_str());
        ended = true;
      }
      if (line.rfind("player ", 0) == 0) ended = true;
      Row r;
      if (!parse_row(line, &r)) continue;
      if (row_index++ < rows_seen) continue;
      ++rows_seen;
      if (r.t == 0) sum.start_rss_kb = r.rss;
      long list = status_peers(seeds.log());
      std::string answer = last_line(seeds.log(), "[seeds] answer ");
      long long answer_bytes = answer.empty() ? -1 : number_after(answer, "so far), ");
      std::string fl = last_line(flooder.text, "probe: flood progress: ");
      long long asked = number_after(fl, " s, ");
      long long established = number_after(fl, " asked, ");
      std::string rd = last_line(rendezvous.log(), "[rendezvous] IHello from ");
      long long redirects = number_after(rd, "RHello (");
      unsigned long long vd = victims ? victims->datagrams() : 0;
      double core = r.t > last.t ? (r.cpu - last.cpu) / (r.t - last.t) : 0;
      char ratio[32] = "-";
      if (victims && redirects > 0) snprintf(ratio, sizeof ratio, "%.3f", static_cast<double>(vd) / static_cast<double>(redirects));
      printf("| %.0f | %ld | %ld | %llu / %llu | %.2f (%.3f) | %s | %u/%u | %s | %s | %s | %s | %s | %s |\n", r.t, r.rss, r.hwm,
             r.heap_used_kb, r.heap_free_kb, r.cpu, core, phase_name(r.phase), r.test, r.use, list < 0 ? "-" : std::to_string(list).c_str(),
             answer_bytes < 0 ? "-" : std::to_string(answer_bytes).c_str(),
             established < 0 ? "-" : (std::to_string(established) + "/" + std::to_string(asked)).c_str(),
             victims ? std::to_string(redirects < 0 ? 0 : redirects).c_str() : "-",
             victims ? (std::to_string(vd) + " (" + std::to_string(victims->reached()) + ")").c_str() : "-", ratio);
      fflush(stdout);
      sum.list_max = std::max(sum.list_max, list);
      if (answer_bytes > 0) sum.answer_bytes_max = std::max(sum.answer_bytes_max, static_cast<unsigned long long>(answer_bytes));
      sum.flood_established = established;
      sum.flood_asked = asked;
      sum.redirects = redirects < 0 ? 0 : static_cast<unsigned long long>(redirects);
      sum.victim_datagrams = vd;
      sum.victims_reached = victims ? victims->reached() : 0;
      last = r;
    }
    if (ended) break;
  }
  sum.ran = rows_seen > 1;
  sum.hwm_kb = last.hwm;
  sum.rss_kb = last.rss;
  sum.cpu = last.cpu;
  sum.seconds = last.t;
  sum.p2p = last.p2p;
  sum.player = last.player;
  sum.phase = last.phase;
  flooder.stop();
  if (flooding) {
    std::string done = last_line(flooder.text, "probe: flood done: ");
    printf("flooder: %s\n", done.empty() ? last_line(flooder.text, "probe: flood progress: ").c_str() : done.c_str());
  }
  host.stop();
  peers.clear();
  for (LabProcess* l : {&rendezvous, &edge, &tracker, &httpdns, &seeds, &collector}) l->stop();
  std::string rd_end = last_line(rendezvous.log(), "[rendezvous] redirect flood: ");
  if (!rd_end.empty()) printf("rendezvous: %s\n", rd_end.c_str());
  if (victims) printf("third parties: %llu datagrams, %llu bytes\n", victims->datagrams(), victims->bytes());
  for (const char* f : {"/reports.jsonl", "/settings.json", "/peers.json", "/peers.json.lock"}) unlink((dir + f).c_str());
  rmdir(dir.c_str());
  return sum;
}

// The measurement in a network namespace of its own (loopback up, 127.0.0.5
// and 127.0.0.6 added): this program again under `ip netns exec`.
int in_namespace(int argc, char** argv) {
  const std::string ns = "lumora-bench-floods-" + std::to_string(getpid());
  if (run({"ip", "netns", "add", ns}) != 0) {
    fprintf(stderr, "bench_floods: cannot create a network namespace (needs root and iproute2)\n");
    return 1;
  }
  int rc = 1;
  if (run({"ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"}) == 0 &&
      run({"ip", "netns", "exec", ns, "ip", "addr", "add", "127.0.0.5/8", "dev", "lo"}) == 0 &&
      run({"ip", "netns", "exec", ns, "ip", "addr", "add", "127.0.0.6/8", "dev", "lo"}) == 0) {
    std::vector<std::string> args = {"ip", "netns", "exec", ns, self_path(), "--in-namespace"};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    rc = run(args);
  }
  run({"ip", "netns", "del", ns});
  return rc;
}

int usage() {
  fprintf(stderr, "usage: bench_floods [--scenario baseline|list|sessions|redirect|redirect1|all] [--seconds N] "
                  "[--row-seconds N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  if (argc == 4 && strcmp(argv[1], "--sdk-host") == 0) return sdk_host_main(atof(argv[2]), atof(argv[3]));
  bool inside = argc > 1 && strcmp(argv[1], "--in-namespace") == 0;
  std::string scenario = "all";
  double seconds = 60, row_seconds = 10;
  for (int i = inside ? 2 : 1; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    if (strcmp(argv[i], "--scenario") == 0) {
      scenario = argv[i + 1];
    } else if (strcmp(argv[i], "--seconds") == 0) {
      seconds = atof(argv[i + 1]);
    } else if (strcmp(argv[i], "--row-seconds") == 0) {
      row_seconds = atof(argv[i + 1]);
    } else {
      return usage();
    }
  }
  if (!(seconds >= 5) || !(row_seconds >= 1)) return usage();
  bool known = scenario == "all";
  for (const Scenario& s : kScenarios) known = known || scenario == s.name;
  if (!known) return usage();
  if (!inside) return in_namespace(argc, argv);

  std::vector<Summary> all;
  for (const Scenario& s : kScenarios)
    if (scenario == "all" || scenario == s.name) all.push_back(run_scenario(s, seconds, row_seconds));

  printf("\n## Summary\n\n");
  printf("| scenario | VmHWM KiB at the end | VmRSS KiB at the end | CPU s (of a core) | peer list max | flood sessions "
         "established/asked | datagrams to third parties / redirects to the SDK | phase at the end | player MB |\n");
  printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const Summary& s : all) {
    if (!s.ran) {
      printf("| %s | did not run |\n", s.s->name);
      continue;
    }
    char ratio[64] = "-";
    if (s.s->redirect_addresses > 0)
      snprintf(ratio, sizeof ratio, "%llu / %llu = %.3f", s.victim_datagrams, s.redirects,
               s.redirects ? static_cast<double>(s.victim_datagrams) / static_cast<double>(s.redirects) : 0.0);
    std::string sessions = s.s->sessions ? std::to_string(s.flood_established) + "/" + std::to_string(s.flood_asked) : "-";
    printf("| %s | %ld | %ld | %.2f (%.3f) | %ld | %s | %s | %s | %.1f |\n", s.s->name, s.hwm_kb, s.rss_kb, s.cpu,
           s.seconds > 0 ? s.cpu / s.seconds : 0.0, s.list_max, sessions.c_str(), ratio, phase_name(s.phase),
           static_cast<double>(s.player) / 1e6);
  }
  // Against the baseline: RSS within 16 MiB, at most one datagram reflected per datagram received.
  const Summary* base = nullptr;
  for (const Summary& s : all)
    if (s.ran && std::string(s.s->name) == "baseline") base = &s;
  if (base) {
    printf("\n| scenario | VmHWM over the baseline's | target <= 16384 KiB |\n|---|---|---|\n");
    for (const Summary& s : all)
      if (s.ran && &s != base)
        printf("| %s | %+ld KiB | %s |\n", s.s->name, s.hwm_kb - base->hwm_kb,
               s.hwm_kb - base->hwm_kb <= 16384 ? "met" : "MISSED");
  }
  return 0;
}
