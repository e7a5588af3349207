// Plays that go from the edge to serving peers and back, through
// liblumora.so, each case in a network namespace of its own with the lab on
// its fixed addresses. A player (ffmpeg, fed by a reader that keeps every
// tag) plays the SDK's loopback URL while the peers misbehave one way per
// case; the case waits for what the doubles, the collector and get_flux show
// (with limits only to fail) and then looks at every frame the player got.
#include <gtest/gtest.h>

#include "e2e/p2p_lab.h"
#include "lumora/lumora_c.h"

namespace lumora::e2e {
namespace {

constexpr int kLimitMs = 40000;        // any single wait
constexpr long long kGoesOnMs = 4000;  // stream time the player must get after an event

class P2pPlay : public ::testing::Test {
 protected:
  void start(const P2pOptions& o) {
    lab_.start(o);
    ASSERT_EQ(lab_.failed, "") << "double did not start\n" << lab_.logs();
    std::string url = lab_.local_url();
    ASSERT_NE(url, "");
    ASSERT_TRUE(player_.start(url));
  }
  void TearDown() override {
    if (HasFailure())
      printf("%s--- reports\n%s\nlongest wait between video frames %d ms\n", lab_.logs().c_str(), all_reports().c_str(),
             longest_frame_gap(player_.tags()));
  }
  std::string all_reports() {
    std::string all;
    for (const char* kind : {"peer", "peer_out", "single", "cycle"})
      for (const std::string& r : lab_.reports(kind)) all += std::string(kind) + " " + r + "\n";
    return all;
  }

  // The player gets `ms` more stream time (video) from now on.
  bool goes_on(long long ms) {
    long long from = player_.last_video_ts();
    return wait_until([&] { return player_.video_ms_since(from) >= ms; }, kLimitMs);
  }
  // The play as the statistics show it (the only one of the process).
  static lumora_stats stats_now() {
    lumora_stats s{};
    s.size = sizeof s;
    if (lumora_get_stats(&s, sizeof s) != 0) s.play_count = 0;
    return s;
  }
  static lumora_play_stats play_now() {
    lumora_stats s = stats_now();
    return s.play_count > 0 ? s.plays[0] : lumora_play_stats{};
  }
  // The play entered multi and the peers carry it: the edge is gone.
  bool multi_entered() {
    return wait_until(
        [&] {
          lumora_play_stats p = play_now();
          return p.phase == LUMORA_PHASE_MULTI && p.source == LUMORA_SOURCE_PEERS;
        },
        kLimitMs);
  }
  // Cycle reports: waits for `n` more.
  bool periods(size_t n) {
    size_t from = lab_.reports("cycle").size();
    return wait_until([&] { return lab_.reports("cycle").size() >= from + n; }, kLimitMs);
  }
  // The play stays on the edge: the stream goes on, the CDN counter grows,
  // it is not in multi and never left it, the edge is pulled once.
  void stays_on_the_cdn() {
    unsigned long long cdn0, p2p0, cdn1, p2p1;
    Lumora::get_flux(cdn0, p2p0);
    ASSERT_TRUE(goes_on(kGoesOnMs));
    ASSERT_TRUE(periods(2));
    Lumora::get_flux(cdn1, p2p1);
    EXPECT_GT(cdn1, cdn0);
    EXPECT_NE(play_now().phase, LUMORA_PHASE_MULTI) << "the play entered multi";
    EXPECT_EQ(lab_.reports("single").size(), 0u) << "the play left multi";
    EXPECT_EQ(lab_.edge_pulls(), 1);
  }
  // Ends the play; ffmpeg decoded every frame the player got, without error.
  void decoder_took_every_frame() {
    ASSERT_TRUE(player_.finish(20000)) << "ffmpeg did not end";
    EXPECT_EQ(player_.decoder_status(), 0) << player_.decoder_errors();
    EXPECT_EQ(player_.decoder_errors(), "");
    EXPECT_EQ(player_.decoded_frames(), static_cast<long>(video_continuity(player_.tags()).frames));
  }
  // Every frame of the stream reached the player once, in order: video
  // timestamps one frame time apart, audio rising.
  void frames_continuous() {
    std::vector<TagSeen> tags = player_.tags();
    EXPECT_EQ(timestamps_back(tags, true), "");
    VideoSteps v = video_continuity(tags);
    EXPECT_EQ(v.first_fault, "") << v.lost << " frame times lost, " << v.repeated << " repeated";
    ASSERT_GT(v.frames, 0u);
    EXPECT_EQ(static_cast<long long>(v.frames), (v.last_ts - v.first_ts) / kFrameMs + 1)
        << "frames against stream time";
  }

  P2pLab lab_;
  PipedPlayer player_;
};

P2pOptions with_peers(std::vector<PeerSetup> peers) {
  P2pOptions o;
  o.peers = std::move(peers);
  return o;
}
// Peers send a random mix of source and repair symbols, each its own: few
// pieces of one chunk from two peers are the same.
PeerSetup bkj(std::vector<std::string> args = {}) {
  args.push_back("--mix");
  return {"bkj", std::move(args)};
}
PeerSetup skj(std::vector<std::string> args = {}) {
  args.push_back("--mix");
  return {"skj", std::move(args)};
}

// Reports of one kind whose member `key` is `value`.
size_t reports_with(const std::vector<std::string>& reports, const std::string& key, long long value) {
  size_t n = 0;
  for (const std::string& r : reports) n += report_member(r, key) == value;
  return n;
}

// Pieces per chunk the SDK asked of each peer in its latest
// CommandFInterested, added up over the peers.
int pieces_asked(P2pLab& lab, size_t peers) {
  int sum = 0;
  for (size_t i = 0; i < peers; ++i) {
    std::string log = lab.peer_log(i);
    size_t at = log.rfind("[peer] interested from ");
    if (at == std::string::npos) continue;
    at = log.find(": ", at);
    sum += atoi(log.c_str() + at + 2);
  }
  return sum;
}

// Healthy peers: multi after the test cycle, and it lasts; the CDN brings
// nothing but what a late chunk may have to be fetched for, the P2P counter
// grows; no frame lost or repeated at the switch.
TEST_F(P2pPlay, HealthyPeersCarryTheStream) {
  ASSERT_NO_FATAL_FAILURE(start(with_peers({bkj(), bkj(), skj()})));
  ASSERT_TRUE(multi_entered());
  ASSERT_TRUE(periods(2));  // one whole period in multi
  unsigned long long cdn0, p2p0, cdn1, p2p1;
  Lumora::get_flux(cdn0, p2p0);
  const lumora_stats s0 = stats_now();
  ASSERT_TRUE(goes_on(kGoesOnMs));
  ASSERT_TRUE(periods(2));
  Lumora::get_flux(cdn1, p2p1);
  const lumora_stats s1 = stats_now();
  ASSERT_EQ(s0.play_count + s1.play_count, 2u);
  EXPECT_EQ(s1.plays[0].cdn_bytes - s1.delivery[0].rescue_bytes, s0.plays[0].cdn_bytes - s0.delivery[0].rescue_bytes)
      << "CDN bytes in multi";
  EXPECT_GT(p2p1, p2p0);
  EXPECT_EQ(lab_.reports("single").size(), 0u) << "the play left multi";
  if (s1.delivery[0].rescue_bytes == 0) {
    EXPECT_EQ(lab_.edge_pulls(), 1) << "the play went back to the edge";
  }
  ASSERT_NO_FATAL_FAILURE(decoder_took_every_frame());
  frames_continuous();
}

// The built-in test cycle (8 one-second samples) outlasts the receive
// time-out (5 s): a peer under test, whose chunks the edge has given the
// play already, must not be taken for one that sends nothing usable.
TEST_F(P2pPlay, HealthyPeersPassTheBuiltInTestCycle) {
  P2pOptions o = with_peers({bkj(), bkj()});
  o.settings = {{"orvo_recv_timeout", "5"}, {"rtmfp_peer_test_cycle", "8"}, {"rtmfp_peer_cps_last_cnt", "2"}};
  ASSERT_NO_FATAL_FAILURE(start(o));
  EXPECT_TRUE(multi_entered());
  EXPECT_EQ(lab_.reports("peer_out").size(), 0u) << "peers dropped";
}

// Peers that cannot keep up with the stream, or that serve another
// source: each is dropped after its test (the peer-out report gives the
// reason) and the play never leaves the CDN.
struct RefusedCase {
  const char* name;
  std::vector<std::string> fault;
  int reason;  // "rea" of the peer-out report
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
class P2pRefused : public P2pPlay, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(P2pRefused, PeersAreDroppedAndThePlayStaysOnTheCdn) {
  const RefusedCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(with_peers({bkj(c.fault), bkj(c.fault)})));
  ASSERT_TRUE(wait_until([&] { return reports_with(lab_.reports("peer_out"), "rea", c.reason) >= 2; }, kLimitMs));
  ASSERT_NO_FATAL_FAILURE(stays_on_the_cdn());
  ASSERT_NO_FATAL_FAILURE(decoder_took_every_frame());
  frames_continuous();
}
INSTANTIATE_TEST_SUITE_P(P2p, P2pRefused,
                         ::testing::Values(RefusedCase{"TooSlow", {"--rate-cap", "1"}, 0},
                                           RefusedCase{"WrongUid", {"--wrong-uid"}, 1}),
                         [](const auto& p) { return std::string(p.param.name); });

// No rendezvous server: registration fails, no peer is ever tried, the
// play stays on the CDN.
TEST_F(P2pPlay, RendezvousDownKeepsThePlayOnTheCdn) {
  P2pOptions o = with_peers({bkj(), bkj()});
  o.rendezvous = false;
  ASSERT_NO_FATAL_FAILURE(start(o));
  ASSERT_TRUE(wait_until([&] { return reports_with(lab_.reports("cycle"), "mmcf", 1) >= 1; }, kLimitMs));
  ASSERT_NO_FATAL_FAILURE(stays_on_the_cdn());
  EXPECT_EQ(lab_.peer_lines("[peer] client "), 0) << "a peer was tried";
  ASSERT_NO_FATAL_FAILURE(decoder_took_every_frame());
  frames_continuous();
}

// Every peer in use closes its session: the play goes back to the edge
// at the chunk it needs and the stream goes on without a gap.
TEST_F(P2pPlay, AllPeersGoneBackToTheEdge) {
  ASSERT_NO_FATAL_FAILURE(start(with_peers({bkj({"--close-after", "12"}), bkj({"--close-after", "12"})})));
  ASSERT_TRUE(multi_entered());
  ASSERT_TRUE(wait_until([&] { return lab_.reports("single").size() >= 1; }, kLimitMs));
  EXPECT_EQ(report_member(lab_.reports("single")[0], "rea"), 1) << "multi left for another reason";
  ASSERT_TRUE(wait_until([&] { return lab_.edge_pulls() >= 2; }, kLimitMs));
  ASSERT_TRUE(goes_on(kGoesOnMs));
  ASSERT_NO_FATAL_FAILURE(decoder_took_every_frame());
  frames_continuous();
}

// Every peer in use sends CommandOssSwitch: each is dropped as one that
// serves another source, and with the last the play goes back to the edge
// at the chunk it needs; the stream goes on without a gap.
TEST_F(P2pPlay, PeersThatSwitchSourceAreDroppedAndThePlayGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start(with_peers({bkj({"--oss-switch-after", "12"}), bkj({"--oss-switch-after", "12"})})));
  ASSERT_TRUE(multi_entered());
  ASSERT_TRUE(wait_until([&] { return reports_with(lab_.reports("peer_out"), "rea", 1) >= 2; }, kLimitMs));
  ASSERT_TRUE(wait_until([&] { return lab_.reports("single").size() >= 1; }, kLimitMs));
  EXPECT_EQ(report_member(lab_.reports("single")[0], "rea"), 1) << "multi left for another reason";
  ASSERT_TRUE(wait_until([&] { return lab_.edge_pulls() >= 2; }, kLimitMs));
  ASSERT_TRUE(goes_on(kGoesOnMs));
  ASSERT_NO_FATAL_FAILURE(decoder_took_every_frame());
  frames_continuous();
}

// The peers serve a chunk whose bytes do not parse: nothing of it reaches
// the player, the play goes back to the edge for that same chunk, and
// every frame reaches the player once.
TEST_F(P2pPlay, AnUnplayableChunkFromPeersBackToTheEdge) {
  ASSERT_NO_FATAL_FAILURE(
      start(with_peers({bkj({"--bad-chunk-every", "40"}), bkj({"--bad-chunk-every", "40"})})));
  ASSERT_TRUE(multi_entered());
  ASSERT_TRUE(wait_until([&] { return play_now().phase == LUMORA_PHASE_SINGLE; }, kLimitMs))
      << "the play stayed with the peers";
  EXPECT_GE(lab_.peer_lines(" served unplayable"), 1);
  ASSERT_TRUE(goes_on(kGoesOnMs));
  ASSERT_NO_FATAL_FAILURE(decoder_took_every_frame());
  frames_continuous();
}

// A peer that sends CommandOssSwitch soon after every piece request, and
// that the tracker keeps listing: it is tried kPeerMaxUses (3) times in the
// play and no more, and the play never leaves the edge it started on.
TEST_F(P2pPlay, ASourceSwitchStormIsBounded) {
  ASSERT_NO_FATAL_FAILURE(start(with_peers({bkj({"--oss-switch-after", "2"})})));
  ASSERT_TRUE(wait_until([&] { return reports_with(lab_.reports("peer_out"), "rea", 1) >= 3; }, kLimitMs + 20000));
  // Longer than the retry delay (10 s) after the last use.
  ASSERT_TRUE(goes_on(14000));
  EXPECT_EQ(lab_.peer_lines("[peer] oss switch sent"), 3);
  EXPECT_EQ(reports_with(lab_.reports("peer_out"), "rea", 1), 3u);
  EXPECT_EQ(lab_.edge_pulls(), 1) << "the play left the edge";
  ASSERT_NO_FATAL_FAILURE(decoder_took_every_frame());
  frames_continuous();
}

// Every peer withholds the same chunks: each of them is fetched from the
// edge, the play stays in multi and the player gets every frame once.
TEST_F(P2pPlay, AChunkNoPeerSendsComesFromTheEdge) {
  ASSERT_NO_FATAL_FAILURE(
      start(with_peers({bkj({"--withhold-every", "20"}), bkj({"--withhold-every", "20"})})));
  ASSERT_TRUE(multi_entered());
  const int pulls = lab_.edge_pulls();
  ASSERT_TRUE(wait_until([&] { return lab_.edge_pulls() >= pulls + 2; }, kLimitMs)) << "no chunk from the edge";
  ASSERT_TRUE(goes_on(kGoesOnMs));
  EXPECT_EQ(lab_.reports("single").size(), 0u) << "the play left multi";
  lumora_stats s = stats_now();
  ASSERT_EQ(s.play_count, 1u);
  EXPECT_GT(s.delivery[0].rescue_bytes, 0u);
  EXPECT_EQ(s.plays[0].phase, LUMORA_PHASE_MULTI);
  ASSERT_NO_FATAL_FAILURE(decoder_took_every_frame());
  frames_continuous();
}

// Peers leave out every fifth piece: missing-data requests fill the gaps,
// the redundancy rises, the play stays in multi and loses no frame.
TEST_F(P2pPlay, MissingPiecesAreAskedForAgain) {
  ASSERT_NO_FATAL_FAILURE(start(with_peers({bkj({"--drop-every", "5"}), bkj({"--drop-every", "5"})})));
  ASSERT_TRUE(multi_entered());
  ASSERT_TRUE(wait_until([&] { return lab_.peer_lines("[peer] missdata from ") >= 1; }, kLimitMs));
  ASSERT_TRUE(wait_until([&] { return pieces_asked(lab_, 2) > 32; }, kLimitMs)) << "the redundancy did not rise";
  ASSERT_TRUE(goes_on(kGoesOnMs));
  EXPECT_EQ(lab_.reports("single").size(), 0u) << "the play left multi";
  EXPECT_EQ(play_now().phase, LUMORA_PHASE_MULTI);
  ASSERT_NO_FATAL_FAILURE(decoder_took_every_frame());
  frames_continuous();
}

}  // namespace
}  // namespace lumora::e2e
