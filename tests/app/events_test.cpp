// The host's event callback over real plays from the lab's doubles, the SDK
// in this process: what a host sees of a play from the edge and of one that
// falls back to the origin, the ended play in lumora_get_stats, the calls
// the callback may and may not make, and that setting the callback again
// waits for a running one and stops the events.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "e2e/e2e_support.h"
#include "lumora/lumora_c.h"

namespace lumora::e2e {
namespace {

#define ASSERT_LAB_UP(lab) ASSERT_TRUE((lab).failed.empty()) << "lab double failed: " << (lab).failed[0]

constexpr int kLimitMs = 30000;  // any single wait (a limit only to fail)

// One event as the callback saw it, its texts copied.
struct Seen {
  size_t size = 0;
  int32_t type = 0;
  uint64_t play_id = 0;
  int32_t source = 0, from_phase = 0, to_phase = 0;
  bool has_url = false, has_reason = false, has_peer = false;
  std::string url, reason, peer_id, peer_type;
  bool has_stats = false;
  lumora_play_stats stats{};
  lumora_play_delivery delivery{};
  std::thread::id thread;
  // PLAY_ENDED: what lumora_get_stats said from inside the callback.
  int stats_rc = 1;
  bool in_ended = false;
  // What lumora_set_event_callback said from inside the callback.
  int set_rc = 1;
};

// The events, under a lock; the test waits on a condition.
class EventLog {
 public:
  static void on_event(const lumora_event* e, void* user) { static_cast<EventLog*>(user)->add(*e); }

  bool wait_for(const std::function<bool(const std::vector<Seen>&)>& done, int limit_ms = kLimitMs) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(limit_ms), [&] { return done(events_); });
  }
  std::vector<Seen> events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }

 private:
  void add(const lumora_event& e) {
    Seen s;
    s.size = e.size;
    s.type = e.type;
    s.play_id = e.play_id;
    s.source = e.source;
    s.from_phase = e.from_phase;
    s.to_phase = e.to_phase;
    if ((s.has_url = e.url != nullptr)) s.url = e.url;
    if ((s.has_reason = e.reason != nullptr)) s.reason = e.reason;
    if ((s.has_peer = e.peer_id != nullptr)) {
      s.peer_id = e.peer_id;
      s.peer_type = e.peer_type ? e.peer_type : "(null)";
    }
    if ((s.has_stats = e.stats != nullptr && e.delivery != nullptr)) {
      s.stats = *e.stats;
      s.delivery = *e.delivery;
    }
    s.thread = std::this_thread::get_id();
    if (e.type == LUMORA_EVENT_PLAY_ENDED) {
      // Allowed inside: the statistics, which hold the play among the ended
      // already. Refused: setting the callback. Ignored: release.
      lumora_stats all{};
      all.size = sizeof all;
      s.stats_rc = lumora_get_stats(&all, sizeof all);
      for (uint32_t i = 0; i < all.ended_count; ++i) s.in_ended |= all.ended[i].id == e.play_id;
      s.set_rc = lumora_set_event_callback(nullptr, nullptr);
      lumora_release();
    }
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(std::move(s));
    changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Seen> events_;
};

bool play_ended(const std::vector<Seen>& events) {
  for (const Seen& s : events)
    if (s.type == LUMORA_EVENT_PLAY_ENDED) return true;
  return false;
}

// The events of one play, in order.
std::vector<Seen> of_play(const std::vector<Seen>& events, uint64_t id) {
  std::vector<Seen> out;
  for (const Seen& s : events)
    if (s.play_id == id) out.push_back(s);
  return out;
}

lumora_stats stats_now() {
  lumora_stats s{};
  s.size = sizeof s;
  EXPECT_EQ(lumora_get_stats(&s, sizeof s), 0);
  return s;
}

class Events : public ::testing::Test {
 protected:
  void TearDown() override { lumora_set_event_callback(nullptr, nullptr); }
  EventLog log_;
};

// A play from the edge as a host sees it: started with its URL, none to
// single, ended with its final figures (the same as lumora_get_stats keeps
// among the ended plays), all on the worker thread; inside the callback the
// statistics work, setting the callback is refused and release is ignored.
TEST_F(Events, APlayFromTheEdgeStartsEntersSingleAndEndsWithItsFigures) {
  E2eLab lab;
  lab.start({});
  ASSERT_LAB_UP(lab);
  ASSERT_EQ(lumora_set_event_callback(EventLog::on_event, &log_), LUMORA_OK);
  std::string url = lab.local_url(lab.stream_url("events"));
  ASSERT_NE(url, "");
  RawResponse r = raw_get(url, kLimitMs, 300000);
  ASSERT_GE(r.bytes.size(), 300000u);
  ASSERT_TRUE(log_.wait_for(play_ended));

  std::vector<Seen> all = log_.events();
  ASSERT_FALSE(all.empty());
  const uint64_t id = all[0].play_id;
  std::vector<Seen> play = of_play(all, id);
  EXPECT_EQ(play.size(), all.size()) << "events of another play";
  ASSERT_EQ(play.size(), 3u);
  for (const Seen& s : play) {
    EXPECT_EQ(s.size, sizeof(lumora_event));
    EXPECT_NE(s.thread, std::this_thread::get_id());
    EXPECT_EQ(s.thread, play[0].thread) << "events from more than one thread";
    EXPECT_FALSE(s.has_peer);
  }
  EXPECT_EQ(play[0].type, LUMORA_EVENT_PLAY_STARTED);
  EXPECT_EQ(play[0].url, url);
  EXPECT_FALSE(play[0].has_reason);
  EXPECT_EQ(play[1].type, LUMORA_EVENT_PHASE_CHANGED);
  EXPECT_EQ(play[1].from_phase, LUMORA_PHASE_NONE);
  EXPECT_EQ(play[1].to_phase, LUMORA_PHASE_SINGLE);
  EXPECT_EQ(play[1].reason, "begin listed");
  EXPECT_FALSE(play[1].has_url);

  const Seen& end = play[2];
  EXPECT_EQ(end.type, LUMORA_EVENT_PLAY_ENDED);
  EXPECT_EQ(end.reason, "player gone");
  ASSERT_TRUE(end.has_stats);
  EXPECT_EQ(end.stats.id, id);
  EXPECT_EQ(end.delivery.id, id);
  EXPECT_EQ(std::string(end.stats.url), url);
  EXPECT_EQ(end.stats.phase, LUMORA_PHASE_SINGLE);
  EXPECT_EQ(end.stats.errors, 0u);
  EXPECT_GE(end.stats.player_bytes, 300000u);
  EXPECT_GE(end.stats.cdn_bytes, end.stats.player_bytes / 2);
  EXPECT_GT(end.delivery.longest_gap_ms, 0u);
  EXPECT_EQ(end.stats_rc, LUMORA_OK);
  EXPECT_TRUE(end.in_ended) << "the play is among the ended ones while its end is told";
  EXPECT_EQ(end.set_rc, LUMORA_ERR_IN_CALLBACK);

  // The ended play in the statistics, with the figures of the event.
  lumora_stats s = stats_now();
  EXPECT_EQ(s.plays_alive, 0u);
  ASSERT_EQ(s.ended_count, 1u);
  EXPECT_EQ(s.reserved, 0u);
  EXPECT_EQ(s.ended[0].id, id);
  EXPECT_EQ(std::string(s.ended[0].url), url);
  EXPECT_EQ(s.ended[0].player_bytes, end.stats.player_bytes);
  EXPECT_EQ(s.ended[0].cdn_bytes, end.stats.cdn_bytes);
  EXPECT_EQ(s.ended[0].age_ms, end.stats.age_ms);
  EXPECT_EQ(s.ended_delivery[0].id, id);
  EXPECT_EQ(s.ended_delivery[0].longest_gap_ms, end.delivery.longest_gap_ms);

  // The refused set changed nothing and the release inside was ignored:
  // the SDK still runs and a second play is told too.
  r = raw_get(url, kLimitMs, 100000);
  ASSERT_GE(r.bytes.size(), 100000u);
  ASSERT_TRUE(log_.wait_for([&](const std::vector<Seen>& events) {
    size_t ends = 0;
    for (const Seen& e : events) ends += e.type == LUMORA_EVENT_PLAY_ENDED;
    return ends == 2;
  }));
  char out[2048];
  EXPECT_EQ(lumora_playurl_rewrite(lab.stream_url("events").c_str(), out, sizeof out), LUMORA_OK);
}

// The edge closes each pull after 8 chunks: the edge's failure comes first,
// then the move from single to flv that it caused, with its reason.
TEST_F(Events, TheEdgesFailureThenTheMoveToTheOrigin) {
  LabOptions o;
  o.edge_faults = {"--close-after", "8"};
  E2eLab lab;
  lab.start(o);
  ASSERT_LAB_UP(lab);
  ASSERT_EQ(lumora_set_event_callback(EventLog::on_event, &log_), LUMORA_OK);
  std::string url = lab.local_url(lab.stream_url("fallback"));
  ASSERT_NE(url, "");
  int player = open_get(url);
  ASSERT_GE(player, 0);
  auto moved = [](const std::vector<Seen>& events) {
    for (const Seen& s : events)
      if (s.type == LUMORA_EVENT_PHASE_CHANGED && s.to_phase == LUMORA_PHASE_FLV) return true;
    return false;
  };
  // The player reads on while the play moves.
  std::thread reader([player] {
    char buf[65536];
    while (recv(player, buf, sizeof buf, 0) > 0) {
    }
  });
  bool ok = log_.wait_for(moved);
  shutdown(player, SHUT_RDWR);
  reader.join();
  close(player);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(log_.wait_for(play_ended));

  std::vector<int32_t> types;
  std::vector<Seen> all = log_.events();
  for (const Seen& s : all) types.push_back(s.type);
  ASSERT_EQ(types, (std::vector<int32_t>{LUMORA_EVENT_PLAY_STARTED, LUMORA_EVENT_PHASE_CHANGED,
                                         LUMORA_EVENT_SOURCE_FAILED, LUMORA_EVENT_PHASE_CHANGED,
                                         LUMORA_EVENT_PLAY_ENDED}));
  EXPECT_EQ(all[2].source, LUMORA_SOURCE_EDGE);
  EXPECT_NE(all[2].reason, "");
  EXPECT_EQ(all[3].from_phase, LUMORA_PHASE_SINGLE);
  EXPECT_EQ(all[3].to_phase, LUMORA_PHASE_FLV);
  EXPECT_EQ(all[3].reason, "orvo failed: " + all[2].reason);
  ASSERT_TRUE(all[4].has_stats);
  EXPECT_EQ(all[4].stats.phase, LUMORA_PHASE_FLV);
  EXPECT_EQ(all[4].stats.last_error, LUMORA_ERROR_EDGE);
  EXPECT_EQ(all[4].stats.errors, 1u);
}

// A callback that is running holds up the set that replaces it: when
// set(NULL) returns, the callback has returned, and no call comes after,
// though the play ends and another starts and ends. (While set waits, the
// worker may still hand over the play's next event.)
TEST_F(Events, SetWaitsForTheRunningCallbackAndNullStopsTheEvents) {
  E2eLab lab;
  lab.start({});
  ASSERT_LAB_UP(lab);
  struct Blocking {
    std::mutex lock;
    std::condition_variable cv;
    bool entered = false, let_go = false, set_returned = false;
    int calls = 0, calls_after_set = 0;
    bool returned_before_callback = false;
  } b;
  auto on_event = [](const lumora_event*, void* user) {
    auto* w = static_cast<Blocking*>(user);
    std::unique_lock<std::mutex> hold(w->lock);
    ++w->calls;
    w->calls_after_set += w->set_returned;
    w->entered = true;
    w->cv.notify_all();
    w->cv.wait_for(hold, std::chrono::milliseconds(kLimitMs), [&] { return w->let_go; });
    w->returned_before_callback |= w->set_returned;
  };
  ASSERT_EQ(lumora_set_event_callback(on_event, &b), LUMORA_OK);
  std::string url = lab.local_url(lab.stream_url("blocking"));
  ASSERT_NE(url, "");
  int player = open_get(url);
  ASSERT_GE(player, 0);
  {
    std::unique_lock<std::mutex> hold(b.lock);
    ASSERT_TRUE(b.cv.wait_for(hold, std::chrono::milliseconds(kLimitMs), [&] { return b.entered; }));
  }
  std::thread setter([&] {
    int rc = lumora_set_event_callback(nullptr, nullptr);
    std::lock_guard<std::mutex> hold(b.lock);
    EXPECT_EQ(rc, LUMORA_OK);
    b.set_returned = true;
    b.cv.notify_all();
  });
  {
    // A set that returned while the callback runs would show here.
    std::unique_lock<std::mutex> hold(b.lock);
    EXPECT_FALSE(b.cv.wait_for(hold, std::chrono::milliseconds(300), [&] { return b.set_returned; }));
    b.let_go = true;
    b.cv.notify_all();
  }
  setter.join();
  EXPECT_FALSE(b.returned_before_callback);
  close(player);
  // Another play, from start to end, unheard.
  RawResponse r = raw_get(url, kLimitMs, 100000);
  ASSERT_GE(r.bytes.size(), 100000u);
  auto t0 = Steady::now();
  while (stats_now().ended_count < 2 && ms_since(t0) < kLimitMs) usleep(5000);
  ASSERT_EQ(stats_now().ended_count, 2u);
  std::lock_guard<std::mutex> hold(b.lock);
  EXPECT_GE(b.calls, 1);
  EXPECT_EQ(b.calls_after_set, 0);
}

}  // namespace
}  // namespace lumora::e2e
