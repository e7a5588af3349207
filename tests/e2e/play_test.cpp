// Real players through the SDK: the single phase from the edge, the flv
// phase from the origin, the fall-back to the origin on every orvo failure
// while the player's one response goes on, and the end of the player's
// connection when the origin fails.
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"

namespace lumora::e2e {
namespace {

constexpr const char kResponseHead[] =
    "HTTP/1.0 200 OK\r\nServer:LumoraSDK\r\nConnection:close\r\nCache-Control:no-cache\r\n"
    "Accept-Ranges:none\r\nContent-Type:video/x-flv\r\n\r\n";
constexpr unsigned char kFlvHeader[13] = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};

struct FlvTag {
  int type = 0;
  uint32_t timestamp = 0;
  std::string body;
};

// Complete tags of an FLV body after its 13-byte header.
std::vector<FlvTag> tags_of(const std::string& flv) {
  std::vector<FlvTag> tags;
  size_t at = 13;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(flv[i]); };
  while (at + 11 <= flv.size()) {
    uint32_t size = byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    if (at + 11 + size + 4 > flv.size()) break;
    FlvTag t;
    t.type = byte(at) & 0x1f;
    t.timestamp = static_cast<uint32_t>(byte(at + 7)) << 24 | byte(at + 4) << 16 | byte(at + 5) << 8 | byte(at + 6);
    t.body = flv.substr(at + 11, size);
    tags.push_back(t);
    at += 11 + size + 4;
  }
  return tags;
}

bool is_avc_key_frame(const FlvTag& t) {
  return t.type == 9 && t.body.size() > 1 && (static_cast<uint8_t>(t.body[0]) >> 4) == 1 && t.body[1] == 1;
}
bool is_sequence_header(const FlvTag& t) {
  return (t.type == 9 || t.type == 8) && t.body.size() > 1 && t.body[1] == 0;
}

#define ASSERT_LAB_UP(lab) ASSERT_TRUE((lab).failed.empty()) << "lab double failed: " << (lab).failed[0]

// A player that decodes and one that lists packets, on the same loopback URL
// at once. Both stop after a number of frames or packets, never after a
// stream time: a switch of source may move the timeline forwards.
struct TwoPlayers {
  PlayerProcess decoder, prober;
  int packets = 0;
  void start(const std::string& url, int frames, int packet_count) {
    packets = packet_count;
    ASSERT_TRUE(decoder.start(ffmpeg_decode(url, frames)));
    ASSERT_TRUE(prober.start(ffprobe_packets(url, packet_count)));
  }
  void wait(int limit_ms) {
    EXPECT_TRUE(decoder.wait(limit_ms)) << "ffmpeg did not end";
    EXPECT_TRUE(prober.wait(limit_ms)) << "ffprobe did not end";
  }
  // ffmpeg decoded at least `frames` frames and reported no error.
  void expect_decoded(long frames) {
    EXPECT_EQ(decoder.status(), 0) << decoder.err();
    EXPECT_EQ(decoder.err(), "");
    EXPECT_GE(frames_decoded(decoder.out()), frames);
  }
  // ffprobe got all its packets (the response went on that long), no
  // timestamp went backwards and the first video packet is a key frame.
  void expect_packets() {
    EXPECT_EQ(prober.err(), "");
    std::vector<Packet> p = parse_packets(prober.out());
    ASSERT_FALSE(p.empty());
    EXPECT_GE(p.size(), static_cast<size_t>(packets));
    EXPECT_GT(video_packets(p), static_cast<size_t>(packets) / 4);
    EXPECT_EQ(backwards_dts(p), "");
    for (const Packet& k : p)
      if (k.type == "video") {
        EXPECT_TRUE(k.key) << "the first video packet is not a key frame";
        break;
      }
  }
};

TEST(E2ePlay, SinglePhaseFromTheEdgeDecodesFromTheKeyFrame) {
  E2eLab lab;
  lab.start({});
  ASSERT_LAB_UP(lab);
  std::string url = lab.local_url(lab.stream_url("single"));
  ASSERT_NE(url, "");
  TwoPlayers players;
  players.start(url, 125, 340);  // 5 s of stream
  RawResponse raw = raw_get(url, 4000, 400000);
  players.wait(30000);
  players.expect_decoded(125);
  players.expect_packets();

  // The bytes as the SDK wrote them: the response head, the FLV header, the
  // metadata and both sequence headers, then the key frame the edge announced.
  ASSERT_GT(raw.bytes.size(), sizeof kResponseHead - 1 + 13);
  ASSERT_EQ(raw.bytes.substr(0, sizeof kResponseHead - 1), kResponseHead);
  std::string flv = raw.bytes.substr(sizeof kResponseHead - 1);
  EXPECT_EQ(flv.substr(0, 13), std::string(reinterpret_cast<const char*>(kFlvHeader), 13));
  std::vector<FlvTag> tags = tags_of(flv);
  ASSERT_GT(tags.size(), 10u);
  EXPECT_EQ(tags[0].type, 18);
  EXPECT_TRUE(tags[1].type == 9 && is_sequence_header(tags[1]));
  EXPECT_TRUE(tags[2].type == 8 && is_sequence_header(tags[2]));
  EXPECT_TRUE(is_avc_key_frame(tags[3])) << "first media tag: type " << tags[3].type;
  uint32_t last[32] = {};
  for (size_t i = 3; i < tags.size(); ++i) {
    EXPECT_GE(tags[i].timestamp, last[tags[i].type]) << "tag " << i << " goes backwards";
    last[tags[i].type] = tags[i].timestamp;
  }

  EXPECT_EQ(lab.log.count("enter single phase.\n"), 3);  // ffmpeg, ffprobe, the raw reader
  EXPECT_EQ(lab.log.count("enter flv phase.\n"), 0);
  EXPECT_EQ(lab.origin.count("[origin] GET "), 1) << "only the edge's own pull";
  EXPECT_EQ(lab.edge.count("response 200 to"), 3);
}

struct FlvCase {
  const char* name;
  bool flv_only;
  const char* host;
  const char* reason_key;  // the cdn_reason counter that gets the bytes
};

void PrintTo(const FlvCase& c, std::ostream* os) { *os << c.name; }

class E2eFlvPhase : public testing::TestWithParam<FlvCase> {};

// The number after "key": in a report's text, or -1.
long long member(const std::string& report, const std::string& key) {
  size_t at = report.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : atoll(report.c_str() + at + key.size() + 3);
}

TEST_P(E2eFlvPhase, RelaysTheOriginUnderItsCdnReason) {
  const FlvCase& c = GetParam();
  LabOptions o;
  o.flv_only = c.flv_only;
  o.upload_interval = 2;
  E2eLab lab;
  lab.start(o);
  ASSERT_LAB_UP(lab);
  std::string stream = lab.stream_url("flv", c.host);
  std::string url = lab.local_url(stream);
  ASSERT_NE(url, "");
  TwoPlayers players;
  players.start(url, 125, 340);
  players.wait(30000);
  players.expect_decoded(125);
  players.expect_packets();

  EXPECT_EQ(lab.log.count("enter flv phase.\n"), 2);
  EXPECT_EQ(lab.log.count("enter single phase.\n"), 0);
  EXPECT_EQ(lab.edge.count("[edge] request"), 0);
  EXPECT_EQ(lab.origin.count("[origin] GET /live/flv.flv"), 2);
  // Every CDN byte of every period is counted under the case's reason.
  ASSERT_TRUE(lab.log.wait_for("play stream stop.\n", 5000, 2));
  usleep(300000);
  long long bytes = 0;
  for (const std::string& r : lab.reports("/o_lumora_mobilesdk_cycle")) {
    EXPECT_EQ(member(r, c.reason_key), member(r, "dc")) << r;
    bytes += member(r, "dc");
  }
  EXPECT_GT(bytes, 100000);
}

INSTANTIATE_TEST_SUITE_P(, E2eFlvPhase,
                         testing::Values(FlvCase{"HttpFlvOnly", true, "live.lumora.test", "dc0"},
                                         FlvCase{"OutsideDomainList", false, "other.lumora.test", "dc9"}),
                         [](const testing::TestParamInfo<FlvCase>& i) { return i.param.name; });

struct OrvoFault {
  const char* name;
  std::vector<std::string> edge_args;
};

void PrintTo(const OrvoFault& f, std::ostream* os) { *os << f.name; }

class E2eOrvoFailure : public testing::TestWithParam<OrvoFault> {};

// The edge fails each play after a few seconds; both players keep their one
// response, now fed from the origin, and no timestamp goes backwards.
TEST_P(E2eOrvoFailure, FallsBackToTheOriginWithinTheSameResponse) {
  LabOptions o;
  o.edge_faults = GetParam().edge_args;
  o.orvo_recv_timeout = 2;
  E2eLab lab;
  lab.start(o);
  ASSERT_LAB_UP(lab);
  std::string url = lab.local_url(lab.stream_url("fault"));
  ASSERT_NE(url, "");
  TwoPlayers players;
  // 8 s of stream; the edge fails after 8 chunks, about 2 s.
  players.start(url, 200, 540);
  players.wait(40000);
  players.expect_decoded(200);
  players.expect_packets();

  EXPECT_EQ(lab.log.count("enter single phase.\n"), 2);
  EXPECT_EQ(lab.log.count("orvo pull stream failed.\n"), 2);
  EXPECT_EQ(lab.log.count("enter flv phase.\n"), 2);
  EXPECT_EQ(lab.origin.count("[origin] GET /live/fault.flv"), 2);
}

INSTANTIATE_TEST_SUITE_P(, E2eOrvoFailure,
                         testing::Values(OrvoFault{"ClosePackage", {"--close-after", "8"}},
                                         OrvoFault{"DroppedConnection", {"--drop-after", "8"}},
                                         OrvoFault{"Refusal", {"--refuse", "503"}},
                                         OrvoFault{"StallPastRecvTimeout", {"--stall-after", "8"}},
                                         OrvoFault{"BadPackage", {"--garbage-after", "8"}}),
                         [](const testing::TestParamInfo<OrvoFault>& i) { return i.param.name; });

struct OriginFault {
  const char* name;
  std::vector<std::string> origin_args;
  bool origin_gone;  // the origin is stopped before the play
  bool failure;      // a failure of the pull, not a body the origin ended
};

void PrintTo(const OriginFault& f, std::ostream* os) { *os << f.name; }

class E2eOriginFailure : public testing::TestWithParam<OriginFault> {};

// In the flv phase there is no other source: the player's connection ends.
TEST_P(E2eOriginFailure, EndsThePlayersConnection) {
  const OriginFault& f = GetParam();
  LabOptions o;
  o.flv_only = true;
  o.with_edge = false;
  o.http_recv_timeout = 2;
  o.origin_faults = f.origin_args;
  E2eLab lab;
  lab.start(o);
  ASSERT_LAB_UP(lab);
  std::string url = lab.local_url(lab.stream_url("gone"));
  ASSERT_NE(url, "");
  if (f.origin_gone) lab.origin.stop();
  PlayerProcess decoder;
  ASSERT_TRUE(decoder.start(ffmpeg_decode(url, 100000)));  // far more than the origin gives
  auto t0 = Steady::now();
  RawResponse raw = raw_get(url, 20000);
  EXPECT_TRUE(raw.connected);
  EXPECT_TRUE(raw.eof) << "the SDK kept the player's connection open";
  EXPECT_LT(ms_since(t0), 20000);
  if (!raw.bytes.empty()) {
    EXPECT_EQ(raw.bytes.substr(0, sizeof kResponseHead - 1), kResponseHead);
  }
  EXPECT_TRUE(decoder.wait(20000)) << "ffmpeg still plays";
  EXPECT_TRUE(lab.log.wait_for("play stream stop.\n", 5000, 2));
  if (f.failure) {
    EXPECT_EQ(lab.log.count("http pull flv stream failed.\n"), 2);
  }
}

INSTANTIATE_TEST_SUITE_P(, E2eOriginFailure,
                         testing::Values(OriginFault{"BodyEnds", {"--end-after", "300000"}, false, false},
                                         OriginFault{"BodyStalls", {"--stall-after", "300000"}, false, true},
                                         OriginFault{"OriginGone", {}, true, true}),
                         [](const testing::TestParamInfo<OriginFault>& i) { return i.param.name; });

}  // namespace
}  // namespace lumora::e2e
