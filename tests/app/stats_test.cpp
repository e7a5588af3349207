// lumora_get_stats and get_flux during and after real plays: the lab's
// doubles, the SDK in this process and ffmpeg (or raw readers) as players.
#include <gtest/gtest.h>

#include <cstring>

#include "e2e/e2e_support.h"
#include "lumora/lumora_c.h"

namespace lumora::e2e {
namespace {

#define ASSERT_LAB_UP(lab) ASSERT_TRUE((lab).failed.empty()) << "lab double failed: " << (lab).failed[0]

lumora_stats stats_now() {
  lumora_stats s;
  memset(&s, 0xee, sizeof s);
  s.size = sizeof s;
  EXPECT_EQ(lumora_get_stats(&s, sizeof s), 0);
  EXPECT_EQ(s.size, sizeof s);
  return s;
}

// The entry of the play whose player opened `url`, when listed.
bool find_play(const lumora_stats& s, const std::string& url, lumora_play_stats* out) {
  for (uint32_t i = 0; i < s.play_count; ++i)
    if (url == s.plays[i].url) {
      *out = s.plays[i];
      return true;
    }
  return false;
}

// Every distinct snapshot of one play while `player` runs; `delivery`, when
// given, gets the play's last delivery entry.
std::vector<lumora_play_stats> sample_play(PlayerProcess& player, const std::string& url, int limit_ms,
                                           lumora_play_delivery* delivery = nullptr) {
  std::vector<lumora_play_stats> seen;
  auto t0 = Steady::now();
  while (player.check() && ms_since(t0) < limit_ms) {
    lumora_stats s = stats_now();
    lumora_play_stats p;
    if (find_play(s, url, &p) && (seen.empty() || seen.back().age_ms != p.age_ms)) {
      seen.push_back(p);
      for (uint32_t i = 0; delivery && i < s.play_count; ++i)
        if (s.delivery[i].id == p.id) *delivery = s.delivery[i];
    }
    usleep(20000);
  }
  return seen;
}

unsigned long long flux_cdn() {
  unsigned long long cdn = 0, p2p = 0;
  Lumora::get_flux(cdn, p2p);
  return cdn;
}

// A 5 s play from the edge, shorter than one statistics period: its entry
// shows the live phase, source, bytes and frame rate, it leaves the list
// when the play ends, and its bytes reach get_flux then, without a cycle
// report.
TEST(GetStats, APlayFromTheEdgeLiveAndItsBytesInGetFluxAfterItsEnd) {
  LabOptions o;
  o.upload_interval = 30;
  E2eLab lab;
  lab.start(o);
  ASSERT_LAB_UP(lab);
  lumora_stats idle = stats_now();
  EXPECT_EQ(idle.plays_alive, 0u);
  EXPECT_EQ(idle.play_count, 0u);
  EXPECT_EQ(flux_cdn(), 0u);

  std::string url = lab.local_url(lab.stream_url("stats"));
  ASSERT_NE(url, "");
  PlayerProcess decoder;
  ASSERT_TRUE(decoder.start(ffmpeg_decode(url, 125)));
  lumora_play_delivery delivery{};
  std::vector<lumora_play_stats> seen = sample_play(decoder, url, 30000, &delivery);
  ASSERT_TRUE(decoder.wait(5000));
  EXPECT_EQ(decoder.status(), 0) << decoder.err();
  ASSERT_GE(seen.size(), 5u) << "a 5 s play is published every 200 ms";
  // The delivery entry of the same play: the player was written to, and
  // nothing came from peers.
  EXPECT_EQ(delivery.id, seen.back().id);
  EXPECT_GT(delivery.longest_gap_ms, 0u);
  EXPECT_EQ(delivery.peer_useful_bytes + delivery.peer_duplicate_bytes + delivery.peer_late_bytes +
                delivery.peer_test_bytes + delivery.peer_overhead_bytes + delivery.rescue_bytes,
            0u);

  const lumora_play_stats& last = seen.back();
  EXPECT_GE(last.id, 1u);
  EXPECT_EQ(last.phase, LUMORA_PHASE_SINGLE);
  EXPECT_EQ(last.source, LUMORA_SOURCE_EDGE);
  EXPECT_EQ(last.last_error, LUMORA_ERROR_NONE);
  EXPECT_EQ(last.errors, 0u);
  EXPECT_EQ(last.p2p_bytes, 0u);
  EXPECT_EQ(last.peers_in_test + last.peers_in_use, 0u);
  // The lab's stream has 25 frames a second.
  EXPECT_GT(last.fps, 20.0);
  EXPECT_LT(last.fps, 30.0);
  EXPECT_GT(last.player_bytes, 100000u);
  // The bytes grow between period closes (none happens in this play).
  EXPECT_GT(last.cdn_bytes, seen[seen.size() / 2].cdn_bytes);
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].id, last.id);
    EXPECT_GE(seen[i].cdn_bytes, seen[i - 1].cdn_bytes);
    EXPECT_GT(seen[i].age_ms, seen[i - 1].age_ms);
  }

  ASSERT_TRUE(lab.log.wait_for("play stream stop.\n", 5000));
  lumora_stats after = stats_now();
  EXPECT_EQ(after.plays_alive, 0u);
  EXPECT_EQ(after.play_count, 0u);
  EXPECT_GE(flux_cdn(), last.cdn_bytes);
  EXPECT_EQ(after.cdn_bytes, flux_cdn());
  usleep(300000);
  EXPECT_TRUE(lab.reports("/o_lumora_mobilesdk_cycle").empty());
}

// The edge closes each pull after 8 chunks (about 2 s): the play goes on
// from the origin, and its entry says so and names the edge's failure.
TEST(GetStats, AFallBackToTheOriginShowsTheEdgesFailure) {
  LabOptions o;
  o.edge_faults = {"--close-after", "8"};
  E2eLab lab;
  lab.start(o);
  ASSERT_LAB_UP(lab);
  std::string url = lab.local_url(lab.stream_url("fallback"));
  ASSERT_NE(url, "");
  PlayerProcess decoder;
  ASSERT_TRUE(decoder.start(ffmpeg_decode(url, 175)));
  std::vector<lumora_play_stats> seen = sample_play(decoder, url, 30000);
  ASSERT_TRUE(decoder.wait(5000));
  EXPECT_EQ(decoder.status(), 0) << decoder.err();
  ASSERT_FALSE(seen.empty());
  // The phases in the order they were published (the first snapshot is
  // taken before the play begins).
  std::vector<int32_t> phases;
  for (const lumora_play_stats& p : seen)
    if (p.phase != LUMORA_PHASE_NONE && (phases.empty() || phases.back() != p.phase)) phases.push_back(p.phase);
  EXPECT_EQ(phases, (std::vector<int32_t>{LUMORA_PHASE_SINGLE, LUMORA_PHASE_FLV}));
  const lumora_play_stats& last = seen.back();
  EXPECT_EQ(last.phase, LUMORA_PHASE_FLV);
  EXPECT_EQ(last.source, LUMORA_SOURCE_ORIGIN);
  EXPECT_EQ(last.last_error, LUMORA_ERROR_EDGE);
  EXPECT_EQ(last.errors, 1u);
  EXPECT_GT(last.last_error_ms, 0u);
  EXPECT_LT(last.last_error_ms, last.age_ms);
  EXPECT_EQ(lab.log.count("orvo pull stream failed.\n"), 1);
}

// More plays than the struct lists: all are counted, the oldest 16 listed
// in the order they started, each under the URL its player opened.
TEST(GetStats, PlaysPastTheListAreCountedNotListed) {
  E2eLab lab;
  lab.start({});
  ASSERT_LAB_UP(lab);
  const int n = LUMORA_STATS_MAX_PLAYS + 2;
  std::vector<std::string> urls;
  std::vector<int> players;
  for (int i = 0; i < n; ++i) {
    urls.push_back(lab.local_url(lab.stream_url("many" + std::to_string(i))));
    bool connected = false;
    players.push_back(open_get(urls.back(), &connected));
    ASSERT_TRUE(connected);
    // One at a time, so that the order of the plays is the order here.
    auto t0 = Steady::now();
    while (stats_now().plays_alive != static_cast<uint32_t>(i + 1) && ms_since(t0) < 5000) usleep(5000);
  }
  lumora_stats s = stats_now();
  EXPECT_EQ(s.plays_alive, static_cast<uint32_t>(n));
  ASSERT_EQ(s.play_count, static_cast<uint32_t>(LUMORA_STATS_MAX_PLAYS));
  for (int i = 0; i < LUMORA_STATS_MAX_PLAYS; ++i) {
    EXPECT_EQ(s.plays[i].url, urls[static_cast<size_t>(i)]);
    if (i > 0) {
      EXPECT_GT(s.plays[i].id, s.plays[i - 1].id);
    }
  }
  // The first player leaves: the next one moves up into the list.
  close(players[0]);
  auto t0 = Steady::now();
  while (stats_now().plays_alive != static_cast<uint32_t>(n - 1) && ms_since(t0) < 5000) usleep(5000);
  s = stats_now();
  EXPECT_EQ(s.plays_alive, static_cast<uint32_t>(n - 1));
  EXPECT_EQ(std::string(s.plays[0].url), urls[1]);
  EXPECT_EQ(std::string(s.plays[LUMORA_STATS_MAX_PLAYS - 1].url), urls[LUMORA_STATS_MAX_PLAYS]);
  for (size_t i = 1; i < players.size(); ++i) close(players[i]);
  t0 = Steady::now();
  while (stats_now().plays_alive != 0 && ms_since(t0) < 5000) usleep(5000);
  EXPECT_EQ(stats_now().plays_alive, 0u);
}

}  // namespace
}  // namespace lumora::e2e
