// The lab for plays that go to peers, in the network namespace of one test
// case (tests/netns_run.sh): the doubles on the fixed addresses that the
// deployment settings of a default build name, so that liblumora.so finds
// them as a player's copy would; the edge with its own live source; a
// rendezvous server; serving peers pulling the edge and listed by the seed
// tracker. The SDK's own log is off in such a build: what a test knows of
// the play comes from the doubles' logs, the collector's reports,
// Lumora::get_flux and the player's bytes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/e2e_support.h"
#include "e2e/p2p_player.h"

namespace lumora::e2e {

constexpr char kEdgeHost[] = "127.0.0.2";    // the HTTP-DNS double maps the stream host here
constexpr char kServerHost[] = "127.0.0.5";  // rendezvous server and serving peers
constexpr char kStreamName[] = "p2p";        // the play's stream; the edge logs its path

struct PeerSetup {
  std::string type;               // "bkj" or "skj"
  std::vector<std::string> args;  // more options: --mix, fault switches
};

struct P2pOptions {
  std::vector<PeerSetup> peers;
  bool rendezvous = true;
  bool start_sdk = true;  // Lumora::init in this process once the tracker runs
  // Settings beyond the P2P defaults below: key, value as JSON text.
  std::vector<std::pair<std::string, std::string>> settings;
};

// Waits until `done` holds; false after `limit_ms` (a limit only to fail).
inline bool wait_until(const std::function<bool()>& done, int limit_ms) {
  auto t0 = Steady::now();
  while (!done()) {
    if (ms_since(t0) > limit_ms) return false;
    usleep(20000);
  }
  return true;
}

// Lines of `log` that hold both texts.
inline int lines_with(const std::string& log, const std::string& a, const std::string& b = "") {
  int n = 0;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string_view line(log.data() + at, end - at);
    if (line.find(a) != std::string_view::npos && line.find(b) != std::string_view::npos) ++n;
    at = end + 1;
  }
  return n;
}

// The number after "key": in a report, or -1 ("rea":"1" counts as 1).
inline long long report_member(const std::string& report, const std::string& key) {
  size_t at = report.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  at += key.size() + 3;
  if (at < report.size() && report[at] == '"') ++at;
  return atoll(report.c_str() + at);
}

// The doubles write a line per event into a pipe each: a reader thread
// keeps reading them all (a double whose pipe is full would stop), and the
// test looks at what was read under the same lock.
class P2pLab {
 public:
  ~P2pLab() {
    stop_reading();
    // Peers first, then the edge they pull; the collector last.
    peers_.clear();
    for (LabProcess* p : {&rendezvous_, &edge_, &tracker_, &httpdns_, &seeds_, &collector_}) p->stop();
    if (!dir_.empty()) {
      for (const char* f : {"/reports.jsonl", "/settings.json", "/peers.json", "/peers.json.lock"})
        unlink((dir_ + f).c_str());
      rmdir(dir_.c_str());
    }
  }

  // Starts the doubles and the SDK; `failed` names what did not start.
  void start(const P2pOptions& o) {
    dir_ = "/tmp/lumora-p2p-" + std::to_string(getpid());
    mkdir(dir_.c_str(), 0755);
    reports_path_ = dir_ + "/reports.jsonl";
    const std::string peers_file = dir_ + "/peers.json";
    std::ofstream(peers_file) << "[]";
    if (!collector_.start("collector", "127.0.0.1", {"--listen", "127.0.0.1:17503", "--out", reports_path_}))
      return fail("collector");
    if (!seeds_.start("seeds", "127.0.0.1",
                      {"--listen", "127.0.0.1:8991", "--peers", peers_file, "--mona-address", kServerHost}))
      return fail("seeds");
    if (!httpdns_.start("httpdns", "127.0.0.1",
                        {"--listen", "127.0.0.1:17502", "--map", std::string("live.lumora.test=") + kEdgeHost}))
      return fail("httpdns");
    if (!edge_.start("edge", kEdgeHost, {"--listen", std::string(kEdgeHost) + ":3105"}) ||
        !edge_.wait_for("[edge] first chunk", 20000))
      return fail("edge");
    std::ofstream(dir_ + "/settings.json") << settings_json(o);
    if (!tracker_.start("tracker", "127.0.0.1",
                        {"--listen", "127.0.0.1:17501", "--settings", dir_ + "/settings.json", "--uuid", "p2p-uuid"}))
      return fail("tracker");
    if (o.start_sdk) {
      Lumora::init();
      if (!tracker_.wait_for("[tracker] GET /action.server.php", 10000)) return fail("tracker (no request)");
    }
    // The SDK applies the answer while the rest of the lab starts: the
    // peers alone need a pull from the edge each.
    if (o.rendezvous && !rendezvous_.start("rendezvous", kServerHost, {"--listen", std::string(kServerHost) + ":1935"}))
      return fail("rendezvous");
    for (const PeerSetup& p : o.peers) {
      std::vector<std::string> args = {"--edge", std::string(kEdgeHost) + ":3105", "--peers-file", peers_file, "--type",
                                       p.type};
      args.insert(args.end(), p.args.begin(), p.args.end());
      peers_.push_back(std::make_unique<LabProcess>());
      LabProcess& peer = *peers_.back();
      if (!peer.start("peer", kServerHost, args) || !peer.wait_for("[peer] record written", 10000) ||
          !peer.wait_for("[peer] edge stream from chunk", 20000))
        return fail("peer " + std::to_string(peers_.size()));
    }
    reader_ = std::thread([this] {
      while (!stop_) {
        {
          std::lock_guard<std::mutex> hold(lock_);
          for (LabProcess* p : all()) p->count("\f");  // reads what came; no double writes a form feed
        }
        usleep(50000);
      }
    });
  }

  // The tracker's settings for these options: the test values of the e2e
  // writer, P2P on with short phases, then `o.settings`.
  static std::string settings_json(const P2pOptions& o) {
    LabOptions settings;
    settings.upload_interval = 1;
    settings.check_peer_list_interval = 1;
    // Short phases. The speed and frame-rate tests average 4 samples: at
    // the switch to multi the first chunks wait for missing pieces, 1 to 3 s
    // under load, and over 2 samples that wait alone could decide the test.
    settings.settings = {{"mutile_mode_enable", "1"},
                         {"single_to_multile_time", "2"},
                         {"rtmfp_peer_test_cycle", "4"},
                         {"rtmfp_peer_cps_last_cnt", "4"}};
    settings.settings.insert(settings.settings.end(), o.settings.begin(), o.settings.end());
    return lab_settings_json(settings, 17502, 8991, 17503);
  }

  std::string local_url() const {
    std::string stream = std::string("http://live.lumora.test:17580/live/") + kStreamName + ".flv";
    char out[2048];
    return Lumora::playurl_rewrite(stream.c_str(), out, sizeof out) == 0 ? out : "";
  }

  // The collector's reports of one kind ("cycle", "peer", "peer_out",
  // "single", ...), oldest first.
  std::vector<std::string> reports(const std::string& kind) const {
    std::vector<std::string> list;
    std::ifstream in(reports_path_);
    std::string line;
    const std::string path = "\"path\":\"/o_lumora_mobilesdk_" + kind + "\"";
    while (std::getline(in, line))
      if (line.find(path) != std::string::npos) {
        size_t at = line.find("\"report\":");
        list.push_back(at == std::string::npos ? "" : line.substr(at + 9, line.size() - at - 10));
      }
    return list;
  }

  // The SDK's pulls of the play's stream from the edge (the peers pull
  // another path).
  int edge_pulls() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_with(edge_.log(), "[edge] request ", std::string("/live/") + kStreamName + " ");
  }
  // Lines of the peers' logs (or of peer `i` alone) that hold `text`.
  int peer_lines(const std::string& text, int i = -1) {
    std::lock_guard<std::mutex> hold(lock_);
    int n = 0;
    for (size_t k = 0; k < peers_.size(); ++k)
      if (i < 0 || static_cast<size_t>(i) == k) n += lines_with(peers_[k]->log(), text);
    return n;
  }
  // Configuration requests the tracker got.
  int tracker_requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_with(tracker_.log(), "[tracker] GET /action.server.php");
  }
  std::string peer_log(size_t i) {
    std::lock_guard<std::mutex> hold(lock_);
    return peers_[i]->log();
  }
  std::vector<std::string> peer_logs() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> logs;
    for (auto& p : peers_) logs.push_back(p->log());
    return logs;
  }
  // Ends the peers; their logs stay, with what they print as they stop
  // (the pieces sent of the chunks they still held).
  void stop_peers() {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& p : peers_) p->stop();
  }
  // Every double's log, for a failure message.
  std::string logs() {
    std::lock_guard<std::mutex> hold(lock_);
    std::string all;
    auto add = [&](const std::string& name, const LabProcess& p) { all += "--- " + name + "\n" + p.log(); };
    add("edge", edge_);
    add("seeds", seeds_);
    add("rendezvous", rendezvous_);
    for (size_t i = 0; i < peers_.size(); ++i) add("peer " + std::to_string(i + 1), *peers_[i]);
    return all;
  }

  const std::string& dir() const { return dir_; }
  std::string failed;

 private:
  std::vector<LabProcess*> all() {
    std::vector<LabProcess*> list = {&collector_, &seeds_, &httpdns_, &edge_, &tracker_, &rendezvous_};
    for (auto& p : peers_) list.push_back(p.get());
    return list;
  }
  void stop_reading() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  void fail(const std::string& what) { failed = what; }

  std::string dir_, reports_path_;
  LabProcess collector_, seeds_, httpdns_, edge_, tracker_, rendezvous_;
  std::vector<std::unique_ptr<LabProcess>> peers_;
  std::mutex lock_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
};

}  // namespace lumora::e2e
