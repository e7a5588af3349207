// What a real play counts and reports: get_flux grows by each period's CDN
// bytes at the period close and by the unfinished period's at the play's
// end (also with two plays at once) while the P2P counter stays 0, and the
// report collector receives the play-start, cycle and tracker-query records
// with their members in order and in format.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/e2e_support.h"

namespace lumora::e2e {
namespace {

#define ASSERT_LAB_UP(lab) ASSERT_TRUE((lab).failed.empty()) << "lab double failed: " << (lab).failed[0]

long long member(const std::string& report, const std::string& key) {
  size_t at = report.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : atoll(report.c_str() + at + key.size() + 3);
}
bool has_url(const std::string& report, const std::string& url) {
  return report.find("\"u\":\"" + url + "\"") != std::string::npos;
}

// get_flux sampled while players run: every value it went through.
struct FluxSamples {
  std::vector<unsigned long long> cdn;
  bool p2p_nonzero = false;
  void take() {
    unsigned long long c = 0, p = 0;
    Lumora::get_flux(c, p);
    if (p != 0) p2p_nonzero = true;
    if (cdn.empty() || cdn.back() != c) cdn.push_back(c);
  }
};

// Runs the players to their end, sampling get_flux every 20 ms, then waits
// until the SDK has destroyed their controllers and the posts have landed.
FluxSamples play_and_sample(E2eLab& lab, std::vector<PlayerProcess*> players, int n_plays) {
  FluxSamples s;
  s.take();
  auto t0 = Steady::now();
  for (;;) {
    bool any = false;
    for (PlayerProcess* p : players) any |= p->check();
    s.take();
    if (!any || ms_since(t0) > 40000) break;
    usleep(20000);
  }
  for (PlayerProcess* p : players) p->stop();
  EXPECT_TRUE(lab.log.wait_for("play stream stop.\n", 5000, n_plays));
  usleep(500000);
  s.take();
  return s;
}

TEST(E2eFlux, GrowsByEachPeriodsCdnBytesAtThePeriodCloseAndTheRestAtTheEnd) {
  LabOptions o;
  o.upload_interval = 2;
  E2eLab lab;
  lab.start(o);
  ASSERT_LAB_UP(lab);
  std::string stream = lab.stream_url("flux");
  PlayerProcess decoder;
  ASSERT_TRUE(decoder.start(ffmpeg_decode(lab.local_url(stream), 175)));
  FluxSamples s = play_and_sample(lab, {&decoder}, 1);
  EXPECT_EQ(decoder.status(), 0) << decoder.err();

  // While the play runs the counter only ever holds the sum of the periods
  // closed so far, in the order of the cycle records: nothing is counted
  // between period closes. At the end the unfinished period's bytes follow
  // (possibly within one sample of the last close).
  std::vector<unsigned long long> closed = {0};
  for (const std::string& r : lab.reports("/o_lumora_mobilesdk_cycle"))
    if (member(r, "dc") > 0) closed.push_back(closed.back() + static_cast<unsigned long long>(member(r, "dc")));
  ASSERT_GE(closed.size(), 3u) << "a 7 s play has at least two 2 s periods with bytes";
  ASSERT_GE(s.cdn.size(), 2u);
  size_t next = 0;
  for (size_t i = 0; i + 1 < s.cdn.size(); ++i) {
    while (next < closed.size() && closed[next] < s.cdn[i]) ++next;
    ASSERT_LT(next, closed.size()) << "sample " << i << " is past every period's sum: " << s.cdn[i];
    EXPECT_EQ(s.cdn[i], closed[next]) << "sample " << i << " is not the sum of the periods closed";
  }
  EXPECT_GE(s.cdn.back(), closed.back());
  EXPECT_EQ(s.cdn.front(), 0u);
  EXPECT_FALSE(s.p2p_nonzero);
}

TEST(E2eFlux, TwoPlaysAtOnceBothCount) {
  LabOptions o;
  o.upload_interval = 2;
  E2eLab lab;
  lab.start(o);
  ASSERT_LAB_UP(lab);
  std::string a = lab.stream_url("flux-a"), b = lab.stream_url("flux-b");
  PlayerProcess pa, pb;
  ASSERT_TRUE(pa.start(ffmpeg_decode(lab.local_url(a), 150)));
  ASSERT_TRUE(pb.start(ffmpeg_decode(lab.local_url(b), 150)));
  FluxSamples s = play_and_sample(lab, {&pa, &pb}, 2);

  unsigned long long sum_a = 0, sum_b = 0;
  for (const std::string& r : lab.reports("/o_lumora_mobilesdk_cycle")) {
    if (has_url(r, a)) sum_a += static_cast<unsigned long long>(member(r, "dc"));
    if (has_url(r, b)) sum_b += static_cast<unsigned long long>(member(r, "dc"));
  }
  EXPECT_GT(sum_a, 100000u);
  EXPECT_GT(sum_b, 100000u);
  // The periods' bytes and, at the plays' ends, those of their unfinished periods.
  EXPECT_GT(s.cdn.back(), sum_a + sum_b);
  EXPECT_FALSE(s.p2p_nonzero);
}

std::string escaped(const std::string& text) {
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, kSpecial, R"(\$&)");
}

// A record's pattern: the common members, then each key with its format.
std::string pattern(const std::string& url, const std::vector<std::pair<std::string, std::string>>& members) {
  std::string p = R"(\{"v":"5\.0\.2","pi":"e2e-uuid","u":")" + escaped(url) + "\"";
  for (const auto& [key, format] : members) p += ",\"" + key + "\":" + format;
  return p + R"(\})";
}

const std::string kU = "[0-9]+";           // %u, %llu
const std::string kD = "-?[0-9]+";         // %d
const std::string kF2 = "-?[0-9]+\\.[0-9]{2}";  // %.2f

TEST(E2eReports, PlayStartCycleAndTrackerQueryRecordsCarryEveryMemberInItsFormat) {
  LabOptions o;
  o.upload_interval = 2;
  o.check_peer_list_interval = 2;
  E2eLab lab;
  lab.start(o);
  ASSERT_LAB_UP(lab);
  std::string stream = lab.stream_url("reports");
  PlayerProcess decoder;
  ASSERT_TRUE(decoder.start(ffmpeg_decode(lab.local_url(stream), 175)));
  play_and_sample(lab, {&decoder}, 1);

  std::vector<std::string> start = lab.reports("/o_lumora_mobilesdk_firstbuffer");
  ASSERT_EQ(start.size(), 1u) << "one play-start record per play";
  EXPECT_TRUE(std::regex_match(
      start[0], std::regex(pattern(stream, {{"hdt", kU}, {"ct", kU}, {"rt", kU}, {"xi", "\"" + escaped(lab.ip) + "\""}}))))
      << start[0];

  std::vector<std::pair<std::string, std::string>> cycle = {{"pt", kU}};
  for (const char* k : {"dc", "dc0", "dc1", "dc2", "dc3", "dc4", "dc5", "dc6", "dc7", "dc8", "dc9", "db", "ds"})
    cycle.push_back({k, kU});
  cycle.push_back({"df", "0"});
  for (const char* k : {"dca", "dba", "dsa", "wb", "wba", "ol", "mc"}) cycle.push_back({k, kU});
  cycle.push_back({"fpsa", kF2});
  for (const char* k : {"rcc", "rpc", "upc", "rcca", "rpca", "upca"}) cycle.push_back({k, kU});
  for (const char* k : {"abr", "asr", "apr"}) cycle.push_back({k, kF2});
  for (const char* k : {"bcs", "bcf", "boc", "bou", "scs", "scf", "soc", "sou", "mmcs", "mmcf", "bcsa", "bcfa",
                        "boca", "boua", "scsa", "scfa", "soca", "soua", "mmcsa", "mmcfa"})
    cycle.push_back({k, kU});
  const std::regex cycle_re(pattern(stream, cycle));
  std::vector<std::string> cycles = lab.reports("/o_lumora_mobilesdk_cycle");
  ASSERT_GE(cycles.size(), 2u);
  long long last_pt = 0, dca = 0;
  for (const std::string& r : cycles) {
    EXPECT_TRUE(std::regex_match(r, cycle_re)) << r;
    EXPECT_GT(member(r, "pt"), last_pt) << r;
    last_pt = member(r, "pt");
    long long by_reason = 0;
    for (int i = 0; i <= 9; ++i) by_reason += member(r, "dc" + std::to_string(i));
    EXPECT_EQ(by_reason, member(r, "dc")) << r;
    dca += member(r, "dc");
    EXPECT_EQ(member(r, "dca"), dca) << "the total is the sum of the periods: " << r;
  }

  std::vector<std::string> queries = lab.reports("/o_lumora_mobilesdk_ftracker");
  ASSERT_GE(queries.size(), 1u) << "the check-peer-list timer asks the seed tracker every 2 s";
  const std::regex query_re(pattern(stream, {{"addr", "\"127\\.0\\.0\\.1:" + std::to_string(lab.seeds.port) + "\""},
                                             {"fr", "0"},
                                             {"fqt", kU},
                                             {"rb", "0"},
                                             {"rs", "0"}}));
  for (const std::string& r : queries) EXPECT_TRUE(std::regex_match(r, query_re)) << r;
}

}  // namespace
}  // namespace lumora::e2e
