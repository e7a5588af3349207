// scripts/lab as a user runs it: the whole lab comes up on the addresses of
// the default deployment settings (the ones compiled into this test), every
// double answers there, the tracker's answer is one the SDK takes whole and
// that points it back at the lab, a second lab on the same addresses is
// refused, and SIGINT ends every process the script started, grandchildren
// (the origin's ffmpeg) included.
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <map>

#include "e2e/e2e_support.h"
#include "e2e/piped_child.h"
#include "sdk/buffer.h"
#include "tools/lab_wire.h"

namespace lumora {
namespace {

using e2e::ms_since;
using e2e::PipedChild;
using e2e::raw_get;
using e2e::Steady;

const std::string kScript = std::string(LUMORA_SOURCE_DIR) + "/scripts/lab";

// 127.A.B.C from the pid, apart from the ranges of the other lab tests.
std::string own_edge(unsigned salt) {
  unsigned pid = static_cast<unsigned>(getpid()) ^ salt;
  return "127." + std::to_string(192 + ((pid >> 16) & 63)) + "." + std::to_string((pid >> 8) & 255) + "." +
         std::to_string(pid & 255);
}

// Runs until `text` is in its output, or it ends, or limit_ms pass.
bool wait_output(PipedChild& p, const std::string& text, int limit_ms) {
  auto t0 = Steady::now();
  while (p.check() && p.out().find(text) == std::string::npos && ms_since(t0) < limit_ms) usleep(50000);
  return p.out().find(text) != std::string::npos;
}
bool wait_end(PipedChild& p, int limit_ms) {
  auto t0 = Steady::now();
  while (p.check() && ms_since(t0) < limit_ms) usleep(50000);
  return !p.check();
}

// A process as /proc shows it: its parent and its start time (which tells
// it from a later process given the same pid).
struct ProcEntry {
  pid_t ppid = 0;
  unsigned long long start = 0;
  std::string comm;
};
bool read_proc(pid_t pid, ProcEntry* e) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return false;
  e->comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  for (int i = 3; rest >> field; ++i) {  // field 3 is the state
    if (i == 4) e->ppid = atoi(field.c_str());
    if (i == 22) {
      e->start = strtoull(field.c_str(), nullptr, 10);
      return true;
    }
  }
  return false;
}
// Every live descendant of `root`.
std::map<pid_t, ProcEntry> descendants(pid_t root) {
  std::map<pid_t, ProcEntry> all, out;
  DIR* d = opendir("/proc");
  while (dirent* ent = d ? readdir(d) : nullptr) {
    pid_t pid = atoi(ent->d_name);
    ProcEntry e;
    if (pid > 0 && read_proc(pid, &e)) all[pid] = e;
  }
  if (d) closedir(d);
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, e] : all)
      if ((e.ppid == root || out.count(e.ppid)) && !out.count(pid)) grew = out.emplace(pid, e).second;
  }
  return out;
}
bool still_there(pid_t pid, const ProcEntry& was) {
  ProcEntry now;
  return read_proc(pid, &now) && now.start == was.start;
}

// The value of `-DNAME=` in the script's output.
std::string printed_setting(const std::string& out, const std::string& name) {
  size_t at = out.find("-D" + name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  return out.substr(at, out.find_first_of(" \n", at) - at);
}

std::string body_of(const e2e::RawResponse& r) {
  size_t at = r.bytes.find("\r\n\r\n");
  return at == std::string::npos ? "" : r.bytes.substr(at + 4);
}

bool refuses(const std::string& host, uint16_t port) {
  lab_wire::TcpClient c;
  return !c.connect_to(host, port);
}

// A lab that a failed check left running is asked to stop like any other
// (SIGTERM); what is left after that is ended by its pid.
struct LabRun {
  ~LabRun() {
    if (!p.check()) return;
    std::map<pid_t, ProcEntry> left = descendants(p.pid());
    p.signal(SIGTERM);
    if (!wait_end(p, 20000)) p.kill_now();
    for (const auto& [pid, e] : left)
      if (still_there(pid, e)) kill(pid, SIGKILL);
  }
  PipedChild p;
};

struct Scratch {
  Scratch() : path("/tmp/lumora-lab-script-" + std::to_string(getpid())) { std::filesystem::remove_all(path); }
  ~Scratch() { std::filesystem::remove_all(path); }
  const std::string path;
};

TEST(LabScript, StartsTheWholeLabAndSigintEndsEveryProcessItStarted) {
  Scratch dir;
  const std::string edge = own_edge(0);
  const std::string stream = "http://check.lumora.test:17580/live/check.flv";
  LabRun run;
  PipedChild& lab = run.p;
  ASSERT_TRUE(lab.start({"bash", kScript, "--lab", LUMORA_LAB_PATH, "--out", dir.path, "--edge-address", edge,
                         "--stream-url", stream},
                        {}));
  ASSERT_TRUE(wait_output(lab, "lab: running", 60000)) << lab.out() << lab.err();
  EXPECT_NE(lab.out().find("stream URL (pass it to Lumora::playurl_rewrite): " + stream + "\n"), std::string::npos)
      << lab.out();

  // The settings it prints are the defaults this build compiled in.
  const Settings& s = settings();
  EXPECT_EQ(printed_setting(lab.out(), "LUMORA_TRACKER_SERVICE"), s.tracker_service);
  EXPECT_EQ(printed_setting(lab.out(), "LUMORA_HTTP_DNS"), s.http_dns);
  EXPECT_EQ(printed_setting(lab.out(), "LUMORA_SEED_TRACKER"), s.seed_tracker);
  EXPECT_EQ(printed_setting(lab.out(), "LUMORA_REPORT_BASE"), s.report_base);
  EXPECT_EQ(printed_setting(lab.out(), "LUMORA_DOMAIN"), s.domain);

  // The tracker's answer is complete and sends the SDK back to the lab.
  std::string answer = body_of(raw_get(config_request_url(), 5000));
  Buffer b;
  buffer_init(&b);
  buffer_push(&b, answer.data(), static_cast<uint32_t>(answer.size()));
  config_reset_defaults();
  EXPECT_EQ(config_apply_answer(&b), 0) << answer;
  buffer_free(&b);
  const Config& c = config();
  EXPECT_EQ(c.http_dns_url, s.http_dns + "/dnsQuery?domain=");
  EXPECT_EQ(c.tracker_url, s.seed_tracker + "/fsdk/getseeds");
  EXPECT_EQ(c.mona_ip_address, s.seed_tracker + "/fsdk/mona-servers?d=" + s.mona_probe_domain);
  EXPECT_EQ(c.upload_cycle_url, s.report_base + "/o_lumora_mobilesdk_cycle");
  EXPECT_EQ(c.domain_list, std::vector<std::string>{s.domain});

  // The other doubles on their default addresses.
  EXPECT_NE(body_of(raw_get(s.http_dns + "/dnsQuery?domain=check.lumora.test", 5000)).find("\"ipList\":[\"" + edge + "\"]"),
            std::string::npos);
  EXPECT_EQ(body_of(raw_get(c.mona_ip_address, 5000)), "127.0.0.1");
  EXPECT_NE(raw_get(s.report_base + "/o_lumora_mobilesdk_cycle", 5000).bytes.find(" 405 "), std::string::npos)
      << "the collector takes POSTs only";

  // The origin serves the stream's path on the stream's port: both tracks decode.
  PipedChild probe;
  ASSERT_TRUE(probe.start({"ffprobe", "-v", "error", "-read_intervals", "%+#60", "-show_entries", "packet=codec_type",
                           "-of", "compact", "http://" + edge + ":17580/live/check.flv"},
                          {}));
  EXPECT_TRUE(wait_end(probe, 20000));
  EXPECT_EQ(probe.status(), 0);
  EXPECT_EQ(probe.err(), "");
  EXPECT_NE(probe.out().find("codec_type=video"), std::string::npos);
  EXPECT_NE(probe.out().find("codec_type=audio"), std::string::npos);
  // The edge answers an orvo request with chunks.
  lab_wire::Capture cap = lab_wire::pull(edge, lab_wire::request_package(0), 5000, 2);
  ASSERT_FALSE(cap.packages.empty());
  EXPECT_EQ(lab_wire::response_code(cap.packages[0]), 200);
  EXPECT_EQ(cap.data_chunks, 2u);

  // Six doubles, and the origin's ffmpeg below them.
  std::map<pid_t, ProcEntry> started = descendants(lab.pid());
  int doubles = 0, ffmpegs = 0;
  for (const auto& [pid, e] : started) {
    doubles += e.ppid == lab.pid() && e.comm == "lumora-lab";
    ffmpegs += e.comm == "ffmpeg";
  }
  EXPECT_EQ(doubles, 6);
  EXPECT_EQ(ffmpegs, 1);

  // A second lab finds the addresses taken, says which, and stops.
  LabRun second_run;
  PipedChild& second = second_run.p;
  ASSERT_TRUE(second.start({"bash", kScript, "--lab", LUMORA_LAB_PATH, "--out", dir.path + "/second",
                            "--edge-address", own_edge(0x5a5a)},
                           {}));
  EXPECT_TRUE(wait_end(second, 30000));
  EXPECT_EQ(second.status(), 1);
  EXPECT_NE(second.err().find("the collector double did not start on " + s.report_base.substr(7)), std::string::npos)
      << second.err();

  lab.signal(SIGINT);
  ASSERT_TRUE(wait_end(lab, 30000)) << "the lab still runs after SIGINT";
  EXPECT_EQ(lab.status(), 0) << lab.err();
  for (const auto& [pid, e] : started) EXPECT_FALSE(still_there(pid, e)) << e.comm << " " << pid << " is left";
  EXPECT_TRUE(refuses("127.0.0.1", static_cast<uint16_t>(atoi(s.tracker_service.c_str() + s.tracker_service.rfind(':') + 1))));
  EXPECT_TRUE(refuses(edge, 3105));
  EXPECT_TRUE(refuses(edge, 17580));
}

}  // namespace
}  // namespace lumora
