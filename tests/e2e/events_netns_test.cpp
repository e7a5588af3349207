// The host's events of a play that goes to serving peers, through
// liblumora.so in a network namespace of its own (the lab on its fixed
// addresses): the phases from none to multi with their reasons, every peer
// connection that came up dropped by the end, the final figures.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "e2e/p2p_lab.h"
#include "lumora/lumora_c.h"

namespace lumora::e2e {
namespace {

constexpr int kLimitMs = 40000;  // any single wait (a limit only to fail)

struct Seen {
  int32_t type = 0;
  uint64_t play_id = 0;
  int32_t from_phase = 0, to_phase = 0;
  std::string reason, peer_id, peer_type;
  bool has_stats = false;
  lumora_play_stats stats{};
};

class EventLog {
 public:
  static void on_event(const lumora_event* e, void* user) {
    auto* self = static_cast<EventLog*>(user);
    Seen s;
    s.type = e->type;
    s.play_id = e->play_id;
    s.from_phase = e->from_phase;
    s.to_phase = e->to_phase;
    if (e->reason) s.reason = e->reason;
    if (e->peer_id) s.peer_id = e->peer_id;
    if (e->peer_type) s.peer_type = e->peer_type;
    if ((s.has_stats = e->stats != nullptr)) s.stats = *e->stats;
    std::lock_guard<std::mutex> hold(self->lock_);
    self->events_.push_back(std::move(s));
    self->changed_.notify_all();
  }
  bool wait_for(const std::function<bool(const Seen&)>& match) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(kLimitMs), [&] {
      for (const Seen& s : events_)
        if (match(s)) return true;
      return false;
    });
  }
  std::vector<Seen> events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Seen> events_;
};

bool hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

TEST(P2pEvents, APlayToThePeersAndItsPeerConnections) {
  EventLog log;
  // Set before the SDK starts, as a host does.
  ASSERT_EQ(lumora_set_event_callback(EventLog::on_event, &log), LUMORA_OK);
  P2pLab lab;
  P2pOptions o;
  o.peers = {{"bkj", {"--mix"}}, {"bkj", {"--mix"}}, {"skj", {"--mix"}}};
  lab.start(o);
  ASSERT_EQ(lab.failed, "") << "double did not start\n" << lab.logs();
  std::string url = lab.local_url();
  ASSERT_NE(url, "");
  PipedPlayer player;
  ASSERT_TRUE(player.start(url));
  ASSERT_TRUE(log.wait_for([](const Seen& s) {
    return s.type == LUMORA_EVENT_PHASE_CHANGED && s.to_phase == LUMORA_PHASE_MULTI;
  })) << lab.logs();
  ASSERT_TRUE(player.finish(20000));
  ASSERT_TRUE(log.wait_for([](const Seen& s) { return s.type == LUMORA_EVENT_PLAY_ENDED; }));
  lumora_set_event_callback(nullptr, nullptr);

  std::vector<Seen> all = log.events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().type, LUMORA_EVENT_PLAY_STARTED);
  EXPECT_EQ(all.back().type, LUMORA_EVENT_PLAY_ENDED);
  // The phases up to multi, each move with the event that made it.
  std::vector<std::string> moves;
  for (const Seen& s : all) {
    EXPECT_EQ(s.play_id, all.front().play_id);
    if (s.type == LUMORA_EVENT_PHASE_CHANGED)
      moves.push_back(std::to_string(s.from_phase) + ">" + std::to_string(s.to_phase) + " " + s.reason);
  }
  ASSERT_GE(moves.size(), 3u);
  EXPECT_EQ(moves[0], "0>1 begin listed");
  EXPECT_EQ(moves[1], "1>2 multi timer");
  EXPECT_EQ(moves[2], "2>3 multi test passed");

  // Every connection that came up went down by the end of the play, once,
  // after it came up; a peer may come up again after a drop.
  std::map<std::string, int> up;  // peer id: connections up now
  int connected = 0;
  for (const Seen& s : all) {
    if (s.type == LUMORA_EVENT_PEER_CONNECTED) {
      EXPECT_TRUE(hex64(s.peer_id)) << s.peer_id;
      EXPECT_TRUE(s.peer_type == "bkj" || s.peer_type == "skj") << s.peer_type;
      EXPECT_EQ(up[s.peer_id]++, 0) << "connected twice at once: " << s.peer_id;
      ++connected;
    } else if (s.type == LUMORA_EVENT_PEER_DROPPED) {
      EXPECT_EQ(up[s.peer_id]--, 1) << "dropped while not up: " << s.peer_id;
      EXPECT_NE(s.reason, "");
    }
  }
  EXPECT_GE(connected, 1);
  for (const auto& [id, n] : up) EXPECT_EQ(n, 0) << "still up at the end: " << id;

  const Seen& end = all.back();
  ASSERT_TRUE(end.has_stats);
  EXPECT_GT(end.stats.p2p_bytes, 0u);
  lumora_stats s{};
  s.size = sizeof s;
  ASSERT_EQ(lumora_get_stats(&s, sizeof s), LUMORA_OK);
  ASSERT_EQ(s.ended_count, 1u);
  EXPECT_EQ(s.ended[0].id, end.play_id);
  EXPECT_EQ(s.ended[0].p2p_bytes, end.stats.p2p_bytes);
}

}  // namespace
}  // namespace lumora::e2e
