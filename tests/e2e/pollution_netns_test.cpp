// Peers that spoil what they send, each case in a network namespace of its
// own: a polluting peer (pieces flipped, repair symbols spoilt, symbols
// swapped, random bytes, a consistent fake chunk) beside an honest one or
// alone under test, and peers that send empty or far-ahead pieces beside an
// honest one. The player's frames are checked one by one against the
// stream's own (frame_check.h); each case prints its figures: corrupted
// frames that reached the player, when the bad peer was dropped, whether
// the honest peer stayed in use.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "e2e/frame_check.h"
#include "e2e/p2p_lab.h"
#include "lumora/lumora_c.h"

namespace lumora::e2e {
namespace {

constexpr int kLimitMs = 40000;         // any single wait
constexpr long long kStreamMs = 24000;  // stream time each case plays
constexpr size_t kTailFrames = 50;      // video frames the stream's list gets after the play ended

struct BadPeerCase {
  const char* name;
  std::vector<std::string> fault;
  bool honest_beside;  // an honest peer too; else the bad one alone (under test)
  bool caught;         // the SDK can tell: 0 corrupted frames and the peer dropped
};
void PrintTo(const BadPeerCase& c, std::ostream* os) { *os << c.name; }

class E2eBadPeer : public ::testing::TestWithParam<BadPeerCase> {
 protected:
  // The host's events tell which peers the play dropped and why (a banned
  // peer has no reason of its own in the reports).
  void SetUp() override { ASSERT_EQ(lumora_set_event_callback(&E2eBadPeer::on_event, this), LUMORA_OK); }
  static void on_event(const lumora_event* e, void* user) {
    if (e->type != LUMORA_EVENT_PEER_DROPPED || e->peer_id == nullptr) return;
    auto* self = static_cast<E2eBadPeer*>(user);
    std::lock_guard<std::mutex> hold(self->events_lock_);
    self->drops_.emplace_back(e->peer_id, e->reason ? e->reason : "");
  }
  // The reason the peer was dropped with, "" while it was not.
  std::string drop_reason(const std::string& id) {
    std::lock_guard<std::mutex> hold(events_lock_);
    for (const auto& d : drops_)
      if (d.first == id) return d.second.empty() ? "(none)" : d.second;
    return "";
  }
  void TearDown() override {
    lumora_set_event_callback(nullptr, nullptr);
    if (HasFailure()) {
      std::string all = lab_.logs();
      // The frame list is long and of no use in a failure message.
      std::string shown;
      for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        if (all.compare(at, 11, "[peer] tag ") != 0) shown.append(all, at, end + 1 - at);
        at = end + 1;
      }
      printf("%s--- peer_out\n", shown.c_str());
      for (const std::string& r : lab_.reports("peer_out")) printf("%s\n", r.c_str());
    }
  }
  static lumora_stats stats_now() {
    lumora_stats s{};
    s.size = sizeof s;
    if (lumora_get_stats(&s, sizeof s) != 0) s.play_count = 0;
    return s;
  }
  std::string peer_id(size_t i) {
    std::string log = lab_.peer_log(i);
    size_t at = log.find("peer id ");
    return at == std::string::npos ? "" : log.substr(at + 8, log.find('\n', at) - at - 8);
  }
  size_t peer_outs(const std::string& id) {
    size_t n = 0;
    for (const std::string& r : lab_.reports("peer_out")) n += r.find("\"pid\":\"" + id + "\"") != std::string::npos;
    return n;
  }

  P2pLab lab_;
  PipedPlayer player_;
  std::mutex events_lock_;
  std::vector<std::pair<std::string, std::string>> drops_;
};

TEST_P(E2eBadPeer, WhatReachesThePlayer) {
  const BadPeerCase& c = GetParam();
  std::vector<std::string> bad = c.fault;
  for (const char* a : {"--mix", "--log-tags"}) bad.push_back(a);
  P2pOptions o;
  o.peers.push_back({"bkj", bad});
  if (c.honest_beside) o.peers.push_back({"bkj", {"--mix"}});
  lab_.start(o);
  ASSERT_EQ(lab_.failed, "") << "double did not start";
  const std::string bad_id = peer_id(0), honest_id = c.honest_beside ? peer_id(1) : "";
  ASSERT_NE(bad_id, "");
  std::string url = lab_.local_url();
  ASSERT_NE(url, "");
  ASSERT_TRUE(player_.start(url));
  const auto t0 = Steady::now();

  // kStreamMs of stream; on the way, when the bad peer is dropped and
  // whether the play went to the peers.
  int dropped_ms = -1, multi_ms = -1;
  // A stall is a figure too: the case goes on to the frame check.
  const bool went_on = wait_until(
      [&] {
        if (dropped_ms < 0 && !drop_reason(bad_id).empty()) dropped_ms = ms_since(t0);
        lumora_stats s = stats_now();
        if (multi_ms < 0 && s.play_count > 0 && s.plays[0].phase == LUMORA_PHASE_MULTI) multi_ms = ms_since(t0);
        return player_.last_video_ts() >= kStreamMs;
      },
      kLimitMs);
  EXPECT_TRUE(went_on) << "the stream stopped at " << player_.last_video_ts() << " ms";
  lumora_stats end = stats_now();
  EXPECT_EQ(end.play_count, 1u) << "the play ended";
  if (end.play_count == 0) end.plays[0] = {}, end.delivery[0] = {};
  const bool honest_dropped = c.honest_beside && !drop_reason(honest_id).empty();
  const bool honest_in_use = c.honest_beside && end.plays[0].phase == LUMORA_PHASE_MULTI &&
                             end.plays[0].peers_in_use >= 1 && !honest_dropped;
  ASSERT_TRUE(player_.finish(20000)) << "ffmpeg did not end";

  // The stream's list goes on past the player's last frame.
  const size_t listed = stream_frames(lab_.peer_log(0)).video;
  ASSERT_TRUE(wait_until([&] { return stream_frames(lab_.peer_log(0)).video >= listed + kTailFrames; }, kLimitMs));
  const FrameCheck f = check_frames(player_.tags(), stream_frames(lab_.peer_log(0)));
  const int fakes = lab_.peer_lines("served fake", 0);

  const std::string bad_reason = drop_reason(bad_id);
  printf("[figures] %s: stream to %lld ms; corrupted frames %zu of %zu checked (%zu before the list); bad peer dropped %s%s%s; "
         "multi %s, at the end phase %d with %u peers in use; honest peer %s; longest gap %u ms, gaps over 500 ms %u; "
         "p2p %llu B, cdn %llu B%s\n",
         c.name, player_.last_video_ts(), f.corrupted, f.checked, f.before_list,
         dropped_ms < 0 ? "never" : ("at " + std::to_string(dropped_ms) + " ms").c_str(),
         bad_reason.empty() ? "" : " as ", bad_reason.c_str(), multi_ms < 0 ? "never" : ("at " + std::to_string(multi_ms) + " ms").c_str(), end.plays[0].phase,
         end.plays[0].peers_in_use,
         !c.honest_beside ? "none" : honest_in_use ? "kept in use" : honest_dropped ? "dropped" : "not in use",
         end.delivery[0].longest_gap_ms, end.delivery[0].gaps_over_500ms,
         static_cast<unsigned long long>(end.plays[0].p2p_bytes),
         static_cast<unsigned long long>(end.plays[0].cdn_bytes), fakes ? " (fake chunks served)" : "");
  RecordProperty("corrupted_frames", static_cast<int>(f.corrupted));
  RecordProperty("dropped_ms", dropped_ms);

  EXPECT_GT(f.checked, static_cast<size_t>(kStreamMs / kFrameMs)) << "frames checked";
  EXPECT_EQ(f.before_list, 0u) << "frames before the stream's list";
  if (c.caught) {
    EXPECT_EQ(f.corrupted, 0u) << "first: " << f.first_corrupted;
    EXPECT_GE(dropped_ms, 0) << "the bad peer was never dropped";
  }
  if (c.honest_beside) {
    EXPECT_FALSE(honest_dropped) << "the honest peer was dropped";
    EXPECT_TRUE(honest_in_use) << "the play is not with the honest peer at the end";
  }
}

BadPeerCase pollute(const char* name, const char* mode, bool honest_beside, bool caught = true) {
  return {name, {"--pollute", mode}, honest_beside, caught};
}

INSTANTIATE_TEST_SUITE_P(
    Pollution, E2eBadPeer,
    ::testing::Values(pollute("FlipBesideHonest", "flip", true), pollute("RepairBesideHonest", "repair", true),
                      pollute("SwapBesideHonest", "swap", true), pollute("RandomBesideHonest", "random", true),
                      pollute("FakeBesideHonest", "fake", true), pollute("FlipAlone", "flip", false),
                      pollute("RepairAlone", "repair", false), pollute("SwapAlone", "swap", false),
                      pollute("RandomAlone", "random", false),
                      // Consistent with itself: without a signature of the
                      // source nothing tells it apart; measured, not judged.
                      pollute("FakeAlone", "fake", false, false)),
    [](const auto& p) { return std::string(p.param.name); });

// Peers that seem busy and send nothing of use: the play keeps to the
// honest peer and the player gets every frame once, in time.
class E2eHollowPeer : public E2eBadPeer {};

TEST_P(E2eHollowPeer, ThePlayNeverWaitsForIt) {
  const BadPeerCase& c = GetParam();
  P2pOptions o;
  std::vector<std::string> bad = c.fault;
  bad.push_back("--log-tags");
  o.peers = {{"bkj", bad}, {"bkj", {"--mix"}}};
  lab_.start(o);
  ASSERT_EQ(lab_.failed, "") << "double did not start";
  const std::string honest_id = peer_id(1);
  std::string url = lab_.local_url();
  ASSERT_NE(url, "");
  ASSERT_TRUE(player_.start(url));
  const auto t0 = Steady::now();
  const std::string bad_id = peer_id(0);
  int dropped_ms = -1, multi_ms = -1;
  // A stall is a figure too: the case goes on to the frame check.
  const bool went_on = wait_until(
      [&] {
        if (dropped_ms < 0 && !drop_reason(bad_id).empty()) dropped_ms = ms_since(t0);
        lumora_stats s = stats_now();
        if (multi_ms < 0 && s.play_count > 0 && s.plays[0].phase == LUMORA_PHASE_MULTI) multi_ms = ms_since(t0);
        return player_.last_video_ts() >= kStreamMs;
      },
      kLimitMs);
  EXPECT_TRUE(went_on) << "the stream stopped at " << player_.last_video_ts() << " ms";
  lumora_stats end = stats_now();
  EXPECT_EQ(end.play_count, 1u) << "the play ended";
  if (end.play_count == 0) end.plays[0] = {}, end.delivery[0] = {};
  ASSERT_TRUE(player_.finish(20000)) << "ffmpeg did not end";
  std::vector<TagSeen> tags = player_.tags();
  printf("[figures] %s: stream to %lld ms; multi %s; bad peer dropped %s; honest peer %s; longest wait between video frames %d ms "
         "(SDK: longest gap %u ms, gaps over 500 ms %u); p2p %llu B, cdn %llu B\n",
         c.name, player_.last_video_ts(), multi_ms < 0 ? "never" : ("at " + std::to_string(multi_ms) + " ms").c_str(),
         dropped_ms < 0 ? "never" : ("at " + std::to_string(dropped_ms) + " ms").c_str(),
         peer_outs(honest_id) > 0 ? "dropped" : "kept", longest_frame_gap(tags), end.delivery[0].longest_gap_ms,
         end.delivery[0].gaps_over_500ms, static_cast<unsigned long long>(end.plays[0].p2p_bytes),
         static_cast<unsigned long long>(end.plays[0].cdn_bytes));

  EXPECT_EQ(peer_outs(honest_id), 0u) << "the honest peer was dropped";
  EXPECT_EQ(end.plays[0].phase, LUMORA_PHASE_MULTI) << "the play left the peers";
  EXPECT_GT(end.plays[0].p2p_bytes, 0u);
  // Every frame once, in order, and none of them spoilt.
  EXPECT_EQ(timestamps_back(tags, true), "");
  VideoSteps v = video_continuity(tags);
  EXPECT_EQ(v.first_fault, "") << v.lost << " frame times lost, " << v.repeated << " repeated";
  EXPECT_EQ(player_.decoder_status(), 0) << player_.decoder_errors();
  const size_t listed = stream_frames(lab_.peer_log(0)).video;
  ASSERT_TRUE(wait_until([&] { return stream_frames(lab_.peer_log(0)).video >= listed + kTailFrames; }, kLimitMs));
  const FrameCheck f = check_frames(tags, stream_frames(lab_.peer_log(0)));
  EXPECT_EQ(f.corrupted, 0u) << "first: " << f.first_corrupted;
  EXPECT_EQ(f.before_list, 0u);
}

INSTANTIATE_TEST_SUITE_P(Hollow, E2eHollowPeer,
                         ::testing::Values(BadPeerCase{"EmptyPieces", {"--empty-pieces"}, true, true},
                                           BadPeerCase{"FarAheadJunk", {"--far-ahead-junk"}, true, true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace lumora::e2e
