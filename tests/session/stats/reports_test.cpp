// Statistics upload: each record's text byte for byte, escaping and the
// 2047-character cut, then every report posted to the lab's collector with
// its endpoint and log lines, and a post that fails.
#include "session/stats/reports.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/lab_process.h"
#include "sdk/config.h"
#include "sdk/event.h"
#include "sdk/worker_loop.h"
#include "sdk/log.h"
#include "sdk/traffic_counters.h"
#include "support/test_http_server.h"
#include "support/worker_loop_test.h"

namespace lumora {
namespace {

using test::run_until;

// Holds no quote, backslash or control character, so it stands in the expected texts just as it is
// in the record; the escaping case uses a URL of its own.
const std::string kUrl = "http://live.lumora.test/app/s.flv";
// The members that open a record, up to and including the comma before its own first member. It
// matches only while config().uuid is "lab-uuid-1" and the record's stream_url is kUrl, so a case
// that changes either spells out the whole text.
const std::string kCommon = "{\"v\":\"5.0.2\",\"pi\":\"lab-uuid-1\",\"u\":\"" + kUrl + "\",";

// The three times and created_s are fixed so that the expected texts can be worked out by hand: a
// cycle built at 1065 reports 1065 - 1000 = 65 as "pt".
ReportRecord play_record() {
  ReportRecord r;
  r.stream_url = kUrl;
  r.orvo_server_ip = "127.0.0.2";
  r.orvo_resolve_ms = 3;
  r.orvo_connect_ms = 5;
  r.orvo_response_ms = 12;
  r.created_s = 1000;
  return r;
}

// A peer of type 1, which the records name "skj"; type 0 gives "bkj". The byte count is above
// 4294967295, so it would come out wrong if it passed through 32 bits on its way to the text.
PeerReport peer() {
  PeerReport p;
  p.peer_id = "8a1f";
  p.hostname = "viewer-7";
  p.peer_ip = "127.0.0.9";
  p.peer_port = 12350;
  p.type = 1;
  p.connect_ms = 87;
  p.connect_wall_s = 2000;
  p.out_reason = PeerOutReason::kSpeed;
  p.bytes = 5000000000ull;
  p.rendezvous_ip = "127.0.0.8";
  p.rendezvous_port = 1935;
  return p;
}

class ReportText : public ::testing::Test {
 protected:
  // The configuration is shared by the whole process and some cases change it, so each case starts
  // again from the defaults. The uuid is set after the reset, which would otherwise undo it.
  void SetUp() override {
    config_reset_defaults();
    config().uuid = "lab-uuid-1";
  }
};

TEST_F(ReportText, PlayStartAndPiEmptyBeforeTheFirstConfiguration) {
  // With no uuid the "pi" member stays in the record as an empty string; it is not left out.
  config().uuid.clear();
  EXPECT_EQ(build_play_start(play_record()),
            "{\"v\":\"5.0.2\",\"pi\":\"\",\"u\":\"" + kUrl + "\",\"hdt\":3,\"ct\":5,\"rt\":12,\"xi\":\"127.0.0.2\"}");
}

TEST_F(ReportText, CycleListsPeriodTotalsSharesAndConnectionsInOrder) {
  ReportRecord r = play_record();
  TrafficStats& t = r.traffic;
  t.period.cdn_bytes = 1000;
  // Gives the reasons the values 1 to 10, which must come out as "dc0" to "dc9": a member written
  // from the wrong index shows up as a wrong number.
  for (int i = 0; i < kCdnReasonCount; ++i) t.period.cdn_reason_bytes[i] = static_cast<uint32_t>(i + 1);
  t.period.bkj_bytes = 200;
  t.period.skj_bytes = 300;
  // Needs more than 32 bits, unlike the period's figure, so "dca" also checks the width the
  // running total is printed with.
  t.total.cdn_bytes = 5000000000ull;
  t.total.bkj_bytes = 400;
  t.total.skj_bytes = 600;
  t.period.waste_bytes = 77;
  t.total.waste_bytes = 7777;
  t.period.test_bytes = 11;
  t.period.missing_requests = 2;
  t.fps_avg = 2.5;
  t.period.offered_chunks = 9;
  t.period.pieces_received = 8;
  t.period.useful_pieces = 6;
  t.total.offered_chunks = 90;
  t.total.pieces_received = 80;
  t.total.useful_pieces = 60;
  // The shares are set by hand and do not follow from the byte counts above: 200 of 1500 period
  // bytes would be 13.33, not 12.5. The builder has to print the stored values, with two decimals,
  // and work nothing out itself.
  t.bkj_share = 12.5;
  t.skj_share = 37.5;
  t.p2p_share = 50;
  // The period counters become 1 to 10 and the totals 10 to 100, so "bcs" to "mmcf" must carry the
  // first set and "bcsa" to "mmcfa" the second, in the same order.
  for (int i = 0; i < kConnCounterCount; ++i) {
    t.period.connections[i] = static_cast<uint32_t>(i + 1);
    t.total.connections[i] = static_cast<uint32_t>((i + 1) * 10);
  }
  EXPECT_EQ(build_cycle(r, 1065),
            kCommon +
                "\"pt\":65,\"dc\":1000,\"dc0\":1,\"dc1\":2,\"dc2\":3,\"dc3\":4,\"dc4\":5,\"dc5\":6,\"dc6\":7,"
                "\"dc7\":8,\"dc8\":9,\"dc9\":10,\"db\":200,\"ds\":300,\"df\":0,\"dca\":5000000000,\"dba\":400,"
                "\"dsa\":600,\"wb\":77,\"wba\":7777,\"ol\":11,\"mc\":2,\"fpsa\":2.50,\"rcc\":9,\"rpc\":8,\"upc\":6,"
                "\"rcca\":90,\"rpca\":80,\"upca\":60,\"abr\":12.50,\"asr\":37.50,\"apr\":50.00,"
                "\"bcs\":1,\"bcf\":2,\"boc\":3,\"bou\":4,\"scs\":5,\"scf\":6,\"soc\":7,\"sou\":8,\"mmcs\":9,"
                "\"mmcf\":10,\"bcsa\":10,\"bcfa\":20,\"boca\":30,\"boua\":40,\"scsa\":50,\"scfa\":60,\"soca\":70,"
                "\"soua\":80,\"mmcsa\":90,\"mmcfa\":100}");
}

TEST_F(ReportText, TrackerQueryPeerConnectPeerOutAndMultiExit) {
  ReportRecord r = play_record();
  EXPECT_EQ(build_tracker_query(r, 2, 3, 42, "127.0.0.1", 8991, 0),
            kCommon + "\"addr\":\"127.0.0.1:8991\",\"fr\":0,\"fqt\":42,\"rb\":2,\"rs\":3}");
  // A failed query still has its time reported: the result goes out as -1 in "fr", with 5001 in
  // "fqt" and both peer counts 0.
  EXPECT_EQ(build_tracker_query(r, 0, 0, 5001, "127.0.0.1", 8991, -1),
            kCommon + "\"addr\":\"127.0.0.1:8991\",\"fr\":-1,\"fqt\":5001,\"rb\":0,\"rs\":0}");

  PeerReport p = peer();
  // Result 0 gives "ncr" 0, and the peer's connect_ms of 87 is written as "nct".
  EXPECT_EQ(build_peer_connect(r, p, 0),
            kCommon + "\"ncr\":0,\"pid\":\"8a1f\",\"phn\":\"viewer-7\",\"padr\":\"127.0.0.9:12350\",\"pt\":\"skj\","
                      "\"nct\":87,\"ncrc\":0,\"madr\":\"127.0.0.8:1935\"}");
  p.type = 0;
  // A result of -1 is written as "ncr" 1, and "nct" becomes 0 although p.connect_ms still holds
  // 87: a connection that failed has no connect time to report.
  EXPECT_EQ(build_peer_connect(r, p, -1),
            kCommon + "\"ncr\":1,\"pid\":\"8a1f\",\"phn\":\"viewer-7\",\"padr\":\"127.0.0.9:12350\",\"pt\":\"bkj\","
                      "\"nct\":0,\"ncrc\":0,\"madr\":\"127.0.0.8:1935\"}");

  p.out_reason = PeerOutReason::kFarSideClosed;
  // "tm" is the time since the connection was made, 2031 - 2000 = 31, and kFarSideClosed is
  // written as 2.
  EXPECT_EQ(build_peer_out(r, p, 2031),
            kCommon + "\"pid\":\"8a1f\",\"phn\":\"viewer-7\",\"pt\":\"bkj\",\"paddr\":\"127.0.0.9:12350\","
                      "\"maddr\":\"127.0.0.8:1935\",\"tm\":31,\"rea\":2,\"byt\":5000000000}");

  // The multi-exit reason is a quoted string, the peer-out reason a number.
  EXPECT_EQ(build_multi_exit(r, 3000, MultiExitReason::kNoPeerLeft, 3120), kCommon + "\"mt\":120,\"rea\":\"1\"}");
}

TEST_F(ReportText, StringValuesAreEscapedOrdinaryOnesUnchanged) {
  ReportRecord r = play_record();
  r.stream_url = "http://h/a\"b\\c\n.flv";
  config().uuid = "id\"1";
  PeerReport p = peer();
  p.hostname = "evil\",\"x\":\"1";
  p.peer_id = "\x01";
  // The uuid and the URL are both escaped: the quote, the backslash and the newline each become a
  // two-character sequence. Start and end are both 0, so "mt" is 0.
  EXPECT_EQ(build_multi_exit(r, 0, MultiExitReason::kFrameRateLow, 0), "{\"v\":\"5.0.2\",\"pi\":\"id\\\"1\",\"u\":\"http://h/a\\\"b\\\\c\\n.flv\","
                                          "\"mt\":0,\"rea\":\"0\"}");
  std::string text = build_peer_out(r, p, 2000);
  EXPECT_NE(text.find("\"pid\":\"\\u0001\",\"phn\":\"evil\\\",\\\"x\\\":\\\"1\","), std::string::npos) << text;
}

TEST_F(ReportText, TextLongerThan2047CharactersIsCut) {
  ReportRecord r = play_record();
  // The URL alone is 24 + 3000 + 4 = 3028 characters, so the cut falls inside its run of 'a' and
  // the members after it are lost, closing brace included.
  r.stream_url = "http://live.lumora.test/" + std::string(3000, 'a') + ".flv";
  std::string text = build_play_start(r);
  EXPECT_EQ(text.size(), 2047u);
  const std::string prefix = "{\"v\":\"5.0.2\",\"pi\":\"lab-uuid-1\",\"u\":\"http://live.lumora.test/aaa";
  EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
  EXPECT_EQ(text.back(), 'a');
  // Just below the limit nothing is cut.
  r.stream_url = "h";
  size_t base = build_play_start(r).size();
  // The run of 'b' replaces the single "h", hence the + 1. Here base is 79, so 1969 characters go
  // in and the text is 79 - 1 + 1969 = 2047 long: exactly at the limit, with its closing brace
  // still there.
  r.stream_url = std::string(2047 - base + 1, 'b');
  EXPECT_EQ(build_play_start(r).size(), 2047u);
  EXPECT_EQ(build_play_start(r).back(), '}');
}

// --- posting ---

// No session of the HTTP client is left on the loop.
bool loop_idle() { return event_base_get_num_events(global_loop()->base, EVENT_BASE_COUNT_ADDED) == 0; }

// A file that cannot be opened gives an empty list, so a missing output file shows up in the
// callers' check of the line count.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ReportPost : public ::testing::Test {
 protected:
  void SetUp() override {
    // The posts run on the global loop, so it has to exist before a case sends anything.
    ASSERT_EQ(global_loop_create_standalone(), 0);
    config_reset_defaults();
    config().uuid = "lab-uuid-1";
    // The process id in the name keeps test processes that run side by side from sharing one
    // output file.
    out_ = testing::TempDir() + "reports_" + std::to_string(getpid()) + ".jsonl";
    std::remove(out_.c_str());
    ASSERT_TRUE(collector_.start("collector", "127.0.0.1", {"--out", out_}));
    // The port is read only after the collector has started, and the upload addresses below are
    // built from it.
    base_ = "http://127.0.0.1:" + std::to_string(collector_.port);
    Config& c = config();
    c.upload_play_start_url = base_ + "/o_lumora_mobilesdk_firstbuffer";
    c.upload_cycle_url = base_ + "/o_lumora_mobilesdk_cycle";
    c.upload_ftracker_url = base_ + "/o_lumora_mobilesdk_ftracker";
    c.upload_peer_url = base_ + "/o_lumora_mobilesdk_peer";
    c.upload_peer_out_url = base_ + "/o_lumora_mobilesdk_peer_out";
    c.upload_single_url = base_ + "/o_lumora_mobilesdk_single";
    // The cases look for DEBUG, STATE and ERROR lines, so all three are switched on; exchange()
    // hands back the former mask for TearDown to restore.
    saved_mask_ = log_mask.exchange(kLogBitDebug | kLogBitState | kLogBitError);
  }
  void TearDown() override {
    log_mask = saved_mask_;
    collector_.stop();
    std::remove(out_.c_str());
  }

  lab_test::LabProcess collector_;
  std::string out_;
  std::string base_;
  unsigned saved_mask_ = 0;
};

TEST_F(ReportPost, EveryReportReachesItsEndpointWithItsLogLines) {
  ReportRecord r = play_record();
  r.created_s = now_s() - 100;
  r.traffic.period.cdn_bytes = 4096;
  PeerReport p = peer();
  p.connect_wall_s = now_s() - 20;
  int64_t multi_start = now_s() - 7;
  int64_t before = now_s();

  testing::internal::CaptureStdout();
  // A return of 0 says only that the post was started. Whether it arrived is settled by the wait
  // below, with the loop running.
  EXPECT_EQ(report_play_start(r), 0);
  EXPECT_EQ(report_cycle(r), 0);
  EXPECT_EQ(report_tracker_query(r, 1, 2, 30, "127.0.0.1", 8991, 0), 0);
  EXPECT_EQ(report_peer_connect(r, p, -1), 0);
  EXPECT_EQ(report_peer_out(r, p), 0);
  EXPECT_EQ(report_multi_exit(r, multi_start, MultiExitReason::kNoBkjPeer), 0);
  // Six POST lines from the collector are not enough: the client may still be finishing its side,
  // and its "upload finish" lines are checked below. An idle loop shows that it is done.
  bool all = run_until([&] { return collector_.count("[collector] POST ") == 6 && loop_idle(); });
  // The capture ends before the first ASSERT. A case that returned with it still on would break
  // the next CaptureStdout, since only one may be active.
  std::string log = testing::internal::GetCapturedStdout();
  int64_t after = now_s();
  ASSERT_TRUE(all) << collector_.log();

  // What each endpoint must have received: the builder's text at the time
  // of posting (the seconds members may have moved on by one).
  struct Expect {
    std::string path, log_line;
    std::set<std::string> bodies;
  };
  std::vector<Expect> expected = {
      {"/o_lumora_mobilesdk_firstbuffer", "[STATE][upload] play start, json[", {build_play_start(r)}},
      {"/o_lumora_mobilesdk_cycle", "[DEBUG][upload] cycle, json[", {build_cycle(r, before), build_cycle(r, after)}},
      {"/o_lumora_mobilesdk_ftracker",
       "[STATE][upload] tracker query ok, json[",
       {build_tracker_query(r, 1, 2, 30, "127.0.0.1", 8991, 0)}},
      {"/o_lumora_mobilesdk_peer", "[STATE][upload] peer connect failed, json[", {build_peer_connect(r, p, -1)}},
      {"/o_lumora_mobilesdk_peer_out",
       "[STATE][upload] peer out, json[",
       {build_peer_out(r, p, before), build_peer_out(r, p, after)}},
      {"/o_lumora_mobilesdk_single",
       "[STATE][upload] mutile exit, json[",
       {build_multi_exit(r, multi_start, MultiExitReason::kNoBkjPeer, before),
        build_multi_exit(r, multi_start, MultiExitReason::kNoBkjPeer, after)}},
  };
  // The posts are under way together, so the file may hold them in another order than they were
  // sent; each expected record is looked up by its path.
  std::vector<std::string> lines = lines_of(out_);
  ASSERT_EQ(lines.size(), 6u);
  for (const Expect& e : expected) {
    std::string head = "{\"path\":\"" + e.path + "\",\"content_type\":\"Application/json\",\"report\":";
    bool found = false;
    for (const std::string& line : lines) {
      if (line.compare(0, head.size(), head) != 0) continue;
      // The collector wraps each body in an object of its own. What follows the head is the body
      // and one closing brace, which the - 1 takes off.
      std::string body = line.substr(head.size(), line.size() - head.size() - 1);
      EXPECT_TRUE(e.bodies.count(body)) << e.path << ": " << body;
      bool logged = false;
      for (const std::string& b : e.bodies) logged |= log.find(e.log_line + b + "].\n") != std::string::npos;
      EXPECT_TRUE(logged) << e.path << "\n" << log;
      found = true;
    }
    EXPECT_TRUE(found) << e.path;
    EXPECT_NE(log.find("[DEBUG]upload finish, [" + base_ + e.path + "].\n"), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("upload failed"), std::string::npos) << log;
}

TEST_F(ReportPost, APeriodCloseReportsThePeriodThenClearsIt) {
  ReportRecord r = play_record();
  r.created_s = now_s();
  // Five video tags over an interval of 2 must give the "fpsa" of 2.50 checked below.
  config().upload_interval = 2;
  r.traffic.add_traffic(3000, false, false, CdnReason::kNotInDomainList);
  // These bytes came from a bkj peer, so the reason passed along must not count: "dc9" stays 3000
  // and "db" takes the 1000. The share is 1000 of 4000 bytes, 25.00.
  r.traffic.add_traffic(1000, true, false, CdnReason::kNotInDomainList);
  for (int i = 0; i < 5; ++i) r.traffic.count_video_tag();
  // This counter is global and may already hold bytes from other cases, so only its growth is
  // compared. It is read after add_traffic, so the 3000 must be added by the close itself; the
  // peer's 1000 is left out.
  uint64_t cdn0 = traffic_cdn_bytes.load();
  testing::internal::CaptureStdout();
  traffic_close_period(&r, 32, 864);
  bool done = run_until([&] { return collector_.count("[collector] POST /o_lumora_mobilesdk_cycle") == 1 && loop_idle(); });
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << log;
  EXPECT_EQ(traffic_cdn_bytes.load(), cdn0 + 3000);
  // The period is cleared while the posted text still shows 3000: the record has to be built
  // before the clearing. The totals stay.
  EXPECT_EQ(r.traffic.period.cdn_bytes, 0u);
  EXPECT_EQ(r.traffic.period.cdn_reason_bytes[9], 0u);
  EXPECT_EQ(r.traffic.total.cdn_bytes, 3000u);
  std::vector<std::string> lines = lines_of(out_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(",\"dc\":3000,\"dc0\":0,"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(",\"dc9\":3000,\"db\":1000,\"ds\":0,\"df\":0,\"dca\":3000,\"dba\":1000,"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(",\"fpsa\":2.50,"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(",\"abr\":25.00,\"asr\":0.00,\"apr\":25.00,"), std::string::npos) << lines[0];
  // The STATE lines of the close come before the report's own line.
  size_t state = log.find("[STATE]orvo chunk: 0,");
  size_t cycle = log.find("[DEBUG][upload] cycle, json[");
  EXPECT_NE(state, std::string::npos) << log;
  EXPECT_NE(cycle, std::string::npos) << log;
  EXPECT_LT(state, cycle) << log;
}

TEST_F(ReportPost, ACutRecordIsPostedAsItIs) {
  ReportRecord r = play_record();
  r.stream_url = "http://live.lumora.test/" + std::string(3000, 'x') + ".flv";
  testing::internal::CaptureStdout();
  report_play_start(r);
  bool done = run_until([&] { return collector_.count("[collector] POST ") == 1 && loop_idle(); });
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done);
  std::vector<std::string> lines = lines_of(out_);
  ASSERT_EQ(lines.size(), 1u);
  // Cut text is no JSON object any more: the collector keeps it as a string.
  std::string head = "{\"path\":\"/o_lumora_mobilesdk_firstbuffer\",\"content_type\":\"Application/json\",\"invalid\":\"";
  ASSERT_EQ(lines[0].compare(0, head.size(), head), 0) << lines[0];
  // Takes off the quote and the brace that close the collector's line, leaving the escaped text
  // alone.
  std::string posted = lines[0].substr(head.size(), lines[0].size() - head.size() - 2);
  std::string built = build_play_start(r);
  std::string escaped;
  // Escaping the quotes is enough here, since neither the URL nor the other values in this record
  // contain a backslash or a control character.
  for (char c : built) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
  EXPECT_EQ(posted, escaped);
}

TEST_F(ReportPost, AFailedPostIsLoggedAndLost) {
  const uint16_t port = test::unused_loopback_port();
  ASSERT_NE(port, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/o_lumora_mobilesdk_cycle";

  testing::internal::CaptureStdout();
  // Nothing listens on the port, yet the call returns 0: the refusal is only found once the loop
  // runs, and then reaches the log rather than the caller.
  EXPECT_EQ(post_report(url, "{\"v\":\"5.0.2\"}"), 0);
  bool idle = run_until(loop_idle);
  // An address that cannot be used fails at once with -1 and needs no turn of the loop, but it
  // logs the same "upload failed" line.
  EXPECT_EQ(post_report("not a url", "{}"), -1);
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(idle);
  EXPECT_NE(log.find("[ERROR]upload failed, [" + url + "].\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("upload finish"), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR]upload failed, [not a url].\n"), std::string::npos) << log;
}

// The answer of a post is not wanted: a collector that answers without end
// has a few KiB read and dropped, then the post is done, quietly.
TEST_F(ReportPost, AnEndlessAnswerIsDroppedAndThePostIsDone) {
  test::TestHttpServer server;
  // The status is 500 and the log must still say "upload finish": the post counts as done whatever
  // the collector answers.
  test::Reply r = test::respond({"HTTP/1.1 500 Busy\r\n\r\n"});
  r.endless = true;
  server.push(r);
  config().http_recv_timeout = 30;  // only the drop may end it
  const std::string url = server.url("/o_lumora_mobilesdk_cycle");
  testing::internal::CaptureStdout();
  EXPECT_EQ(post_report(url, "{\"v\":\"5.0.2\"}"), 0);
  bool done = run_until([] { return running_report_posts() == 0 && loop_idle(); });
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << log;
  EXPECT_NE(log.find("[DEBUG]upload finish, [" + url + "].\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
  ASSERT_EQ(server.requests().size(), 1u);
  // The body must follow the blank line that ends the request header, so the record was sent whole
  // before the answer was dropped.
  EXPECT_NE(server.requests()[0].find("\r\n\r\n{\"v\":\"5.0.2\"}"), std::string::npos);
}

}  // namespace
}  // namespace lumora
