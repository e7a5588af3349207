// The player service over real loopback sockets: the test's listener
// watcher runs the service's accept handler, and a fake factory makes plays
// that only hold their connection.
#include "app/player_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sdk/config.h"
#include "sdk/log.h"
#include "sdk/settings.h"
#include "support/log_capture.h"
#include "support/player_socket.h"
#include "support/worker_loop_test.h"

namespace lumora {
namespace {

using namespace test;

// What the test sees of one play after it is gone.
struct PlayRecord {
  std::string url;
  std::string local_url;
  int begun = 0;
  bool closed = false;
  bool destroyed = false;
  // Compared by address only. It dangles once destroyed is true, because the play owned the
  // connection.
  PlayerConnection* connection = nullptr;
};

// Holds its connection like the writer does, and ends when the player goes.
class FakePlay : public PlayController, private PlayerConnectionOwner {
 public:
  FakePlay(PlayRecord& record, std::unique_ptr<PlayerConnection> c, PlayOwner& owner, bool end_in_begin)
      : record_(record), connection_(std::move(c)), owner_(owner), end_in_begin_(end_in_begin) {
    connection_->set_owner(this);
    record_.connection = connection_.get();
  }
  ~FakePlay() override { record_.destroyed = true; }
  void fill_stats(PlaySnapshot*) const override {}
  void begin() override {
    ++record_.begun;
    if (end_in_begin_) end();
  }
  void close() override {
    record_.closed = true;
    connection_->close();
  }
  int write(const std::string& s) {
    if (connection_->queue(reinterpret_cast<const uint8_t*>(s.data()), s.size()) != 0) return -1;
    return connection_->flush();
  }

 private:
  void end() {
    close();
    owner_.on_play_end(*this);
  }
  void on_request(PlayerConnection&, const HeaderMap&) override {}
  void on_closed(PlayerConnection&) override { end(); }

  PlayRecord& record_;
  std::unique_ptr<PlayerConnection> connection_;
  PlayOwner& owner_;
  bool end_in_begin_;
};

// Adds to records and plays together, so one index names the same play in both. A refused call
// adds to neither, which lets tests read records.size() as the number of plays made.
class FakeFactory : public PlayFactory {
 public:
  std::unique_ptr<PlayController> create(std::string url, const std::string& local_url,
                                         std::unique_ptr<PlayerConnection> player, PlayOwner& owner) override {
    if (refuse) return nullptr;  // the connection goes with the call
    // The record comes before the play because FakePlay binds a reference to it.
    records.push_back(std::make_unique<PlayRecord>());
    records.back()->url = std::move(url);
    records.back()->local_url = local_url;
    auto play = std::make_unique<FakePlay>(*records.back(), std::move(player), owner, end_in_begin);
    // Keeps a raw pointer before ownership leaves with the return value, so that tests can write
    // through the play later.
    plays.push_back(play.get());
    return play;
  }
  // Each record has its own heap allocation, so the references held by earlier plays stay valid
  // when the vector grows.
  std::vector<std::unique_ptr<PlayRecord>> records;
  std::vector<FakePlay*> plays;  // valid while their record is not destroyed
  bool refuse = false;
  bool end_in_begin = false;
};

// Leaves the process no file descriptor: lowers the soft limit to just
// above the lowest free number and fills every number under it. give_back()
// closes them and puts the limit back.
class DescriptorHog {
 public:
  // Covers an assertion that leaves the test early: without it the lowered limit and the filled
  // numbers would last into the teardown and later tests of the process.
  ~DescriptorHog() { give_back(); }
  // True only when the process has really run out. After a false return, held_ still lists what
  // was opened, so give_back() can undo a partial take.
  bool take() {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return false;
    int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (spare < 0) return false;
    held_.push_back(spare);
    rlimit low = saved_;
    // The soft limit is one above the highest number allowed. With spare at 12 it becomes 20, so
    // numbers up to 19 may be used and the loop below makes at most 7 copies. Descriptors already
    // open above the limit keep working.
    low.rlim_cur = static_cast<rlim_t>(spare) + 8;
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) return false;
    lowered_ = true;
    for (;;) {
      // A minimum of 0 picks the lowest free number, so gaps below spare would be filled as well.
      int fd = fcntl(spare, F_DUPFD_CLOEXEC, 0);
      // EMFILE is the state wanted; another error means the table may not be full, and take()
      // reports failure.
      if (fd < 0) return errno == EMFILE;
      held_.push_back(fd);
    }
  }
  void give_back() {
    for (int fd : held_) close(fd);
    // Makes a second call harmless. The destructor runs after an explicit give_back(), and by then
    // the same numbers may belong to new sockets.
    held_.clear();
    // Without a successful lowering there is nothing to undo, and saved_ may never have been
    // filled.
    if (lowered_) setrlimit(RLIMIT_NOFILE, &saved_);
    lowered_ = false;
  }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  std::vector<int> held_;
};

class PlayerServiceTest : public WorkerLoopTest {
 protected:
  PlayerServiceTest() : WorkerLoopTest(kLogBitDebug | kLogBitError) {}
  void SetUp() override {
    saved_settings_ = settings_for_test();
    ASSERT_NO_FATAL_FAILURE(WorkerLoopTest::SetUp());
    service_ = std::make_unique<PlayerService>(factory_);
    io_init(&watcher_, listener_.fd(), service_.get(), PlayerService::accept_handler, 1);
    io_start(global_loop(), &watcher_);
  }
  void TearDown() override {
    io_stop(global_loop(), &watcher_);
    service_.reset();
    WorkerLoopTest::TearDown();
    settings_for_test() = saved_settings_;
  }

  // A player whose request became a play: its socket; the play is the last.
  int playing(const std::string& path, int rcvbuf = 0) {
    size_t before = factory_.records.size();
    int fd = listener_.connect_player(rcvbuf);
    send_text(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(run_until([&] { return factory_.records.size() > before; }, 2000));
    return fd;
  }

  Settings saved_settings_;
  LoopbackListener listener_;
  FakeFactory factory_;
  std::unique_ptr<PlayerService> service_;
  IoWatcher watcher_;
};

TEST_F(PlayerServiceTest, AnFlvGetBecomesAPlayWithTheConnectionAndTheUrl) {
  int fd = -1;
  std::string log = logged_while([&] { fd = playing("/cdn.example/live/s.flv?k=v"); });
  EXPECT_NE(log.find("new http connection.\n"), std::string::npos) << log;
  ASSERT_EQ(factory_.records.size(), 1u);
  const PlayRecord& r = *factory_.records[0];
  EXPECT_EQ(r.url, "http://cdn.example/live/s.flv?k=v");
  // The URL the player opened: the port it connected to, the same path.
  EXPECT_EQ(r.local_url, "http://127.0.0.1:" + std::to_string(listener_.port()) + "/cdn.example/live/s.flv?k=v");
  EXPECT_EQ(r.begun, 1);
  EXPECT_EQ(service_->play_count(), 1u);
  EXPECT_EQ(service_->waiting_count(), 0u);

  ASSERT_EQ(factory_.plays[0]->write("HTTP/1.0 200 OK\r\n\r\nFLV"), 0);
  std::string got;
  EXPECT_TRUE(run_until([&] { return (got += read_some(fd)).size() >= 22; }, 2000));
  EXPECT_EQ(got, "HTTP/1.0 200 OK\r\n\r\nFLV");
}

TEST_F(PlayerServiceTest, RefusedRequestsAreClosedWithTheirLogLine) {
  struct Row {
    const char* request;
    const char* line;
  };
  const Row rows[] = {
      {"POST /cdn.example/a.flv HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "support http GET method only.\n"},
      {"HEAD /cdn.example/a.flv HTTP/1.1\r\n\r\n", "support http GET method only.\n"},
      {"get /cdn.example/a.flv HTTP/1.1\r\n\r\n", "support http GET method only.\n"},
      {"HTTP/1.1 200 OK\r\n\r\n", "support http GET method only.\n"},
      {"GET /cdn.example/live/stream HTTP/1.1\r\n\r\n", "request is not flv url.\n"},
      {"GET /cdn.example/live/a.mp4?x=flv HTTP/1.1\r\n\r\n", "request is not flv url.\n"},
      // A head that does not parse is closed without a line of its own.
      {"GET /cdn.example/a.flv HTTP/1.1\r\nno colon here\r\n\r\n", "http session close.\n"},
  };
  for (const Row& c : rows) {
    SCOPED_TRACE(c.request);
    std::string log = logged_while([&] {
      int fd = listener_.connect_player();
      send_text(fd, c.request);
      EXPECT_TRUE(closed_by_peer(fd, 2000));
    });
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(service_->waiting_count(), 0u);
  }
  EXPECT_TRUE(factory_.records.empty());
  // ".flv" in the query string alone is enough.
  playing("/cdn.example/live/s?fmt=.flv");
  ASSERT_EQ(factory_.records.size(), 1u);
  EXPECT_EQ(factory_.records[0]->url, "http://cdn.example/live/s?fmt=.flv");
}

TEST_F(PlayerServiceTest, NoPlayFromTheFactoryClosesTheConnection) {
  factory_.refuse = true;
  std::string log = logged_while([&] {
    int fd = listener_.connect_player();
    send_text(fd, "GET /cdn.example/a.flv HTTP/1.1\r\n\r\n");
    // The fake destroys the connection by returning null, and that alone must reach the player as
    // a close.
    EXPECT_TRUE(closed_by_peer(fd, 2000));
  });
  EXPECT_NE(log.find("create play stream ctx failed.\n"), std::string::npos) << log;
  EXPECT_EQ(service_->play_count(), 0u);
  EXPECT_EQ(service_->waiting_count(), 0u);
}

TEST_F(PlayerServiceTest, APlayerGoingAwayEndsOnlyItsPlay) {
  int a = playing("/cdn.example/same.flv");
  int b = playing("/cdn.example/same.flv");
  ASSERT_EQ(factory_.records.size(), 2u);
  EXPECT_NE(factory_.records[0]->connection, factory_.records[1]->connection);
  listener_.drop_player(a);
  EXPECT_TRUE(run_until([&] { return factory_.records[0]->destroyed; }, 2000));
  EXPECT_TRUE(factory_.records[0]->closed);
  EXPECT_EQ(service_->play_count(), 1u);
  EXPECT_FALSE(factory_.records[1]->closed);
  ASSERT_EQ(factory_.plays[1]->write("to b"), 0);
  std::string got;
  EXPECT_TRUE(run_until([&] { return (got += read_some(b)).size() >= 4; }, 2000));
  EXPECT_EQ(got, "to b");
}

TEST_F(PlayerServiceTest, APlayEndingInsideBeginIsRetired) {
  factory_.end_in_begin = true;
  int fd = playing("/cdn.example/a.flv");
  EXPECT_TRUE(closed_by_peer(fd, 2000));
  EXPECT_EQ(service_->play_count(), 0u);
  EXPECT_TRUE(run_until([&] { return factory_.records[0]->destroyed; }, 2000));
  EXPECT_EQ(factory_.records[0]->begun, 1);
}

TEST_F(PlayerServiceTest, ASilentPlayerIsDroppedAfterTheHeadTimeout) {
  config().http_recv_timeout = 1;
  std::string log = logged_while([&] {
    int silent = listener_.connect_player();
    EXPECT_TRUE(run_until([&] { return service_->waiting_count() == 1; }, 2000));
    EXPECT_TRUE(closed_by_peer(silent, 4000));
  });
  EXPECT_NE(log.find("http recv timeout.\n"), std::string::npos) << log;
  EXPECT_EQ(service_->waiting_count(), 0u);
  EXPECT_TRUE(factory_.records.empty());
}

TEST_F(PlayerServiceTest, BytesFromAPlayingPlayerAreDropped) {
  config().http_recv_timeout = 1;
  int fd = playing("/cdn.example/a.flv");
  send_text(fd, std::string(300000, 'j'));
  pump(1500);  // past the head's time-out too
  EXPECT_FALSE(factory_.records[0]->closed);
  ASSERT_EQ(factory_.plays[0]->write("still here"), 0);
  std::string got;
  EXPECT_TRUE(run_until([&] { return (got += read_some(fd)).size() >= 10; }, 2000));
  EXPECT_EQ(got, "still here");
}

TEST_F(PlayerServiceTest, OutOfDescriptorsPausesAcceptsAndServesThePlayersConnected) {
  int a = playing("/cdn.example/a.flv");
  DescriptorHog hog;
  uint64_t calls = 0;
  int64_t elapsed_ms = 0;
  std::string log = logged_while([&] {
    int late = listener_.connect_player();  // queued on the listener
    ASSERT_GE(late, 0);
    ASSERT_TRUE(hog.take());
    uint64_t before = service_->accept_calls();
    auto t0 = std::chrono::steady_clock::now();
    pump(500);
    elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    calls = service_->accept_calls() - before;
    EXPECT_EQ(service_->waiting_count(), 0u);
    // The player already connected is still served.
    ASSERT_EQ(factory_.plays[0]->write("served"), 0);
    std::string got;
    EXPECT_TRUE(run_until([&] { return (got += read_some(a)).size() >= 6; }, 2000));
    EXPECT_EQ(got, "served");
    // Once descriptors are free again, the late player is taken and played.
    hog.give_back();
    send_text(late, "GET /cdn.example/late.flv HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(run_until([&] { return factory_.records.size() == 2; }, 2000));
  });
  EXPECT_GE(calls, 1u);
  // One try per pause (100 ms), not a spin on a readable listener; the
  // bound allows twice that rate.
  EXPECT_LE(calls, static_cast<uint64_t>(3 + elapsed_ms / 50)) << calls << " calls in " << elapsed_ms << " ms";
  EXPECT_EQ(count_of(log, "accept failed, out of file descriptors, pausing accepts.\n"), 1u) << log;
  EXPECT_EQ(count_of(log, "accept failed.\n"), 0u) << log;
  ASSERT_EQ(factory_.records.size(), 2u);
  EXPECT_EQ(factory_.records[1]->url, "http://cdn.example/late.flv");
  EXPECT_FALSE(factory_.records[0]->closed);
  EXPECT_FALSE(service_->accepts_paused());
}

TEST_F(PlayerServiceTest, ConnectionsPastTheBoundAreClosedAtOnce) {
  settings_for_test().max_player_connections = 2;
  int playing_fd = playing("/cdn.example/a.flv");
  int waiting_fd = listener_.connect_player();
  ASSERT_TRUE(run_until([&] { return service_->waiting_count() == 1; }, 2000));
  std::string log = logged_while([&] {
    int third = listener_.connect_player();
    EXPECT_TRUE(closed_by_peer(third, 2000));  // well before the head's time-out
  });
  EXPECT_NE(log.find("too many player connections, 2 open, refused.\n"), std::string::npos) << log;
  EXPECT_EQ(service_->waiting_count(), 1u);
  EXPECT_EQ(service_->play_count(), 1u);

  // The two open before are unaffected: one plays on, the other's request
  // becomes a play.
  ASSERT_EQ(factory_.plays[0]->write("on"), 0);
  std::string got;
  EXPECT_TRUE(run_until([&] { return (got += read_some(playing_fd)).size() >= 2; }, 2000));
  EXPECT_EQ(got, "on");
  send_text(waiting_fd, "GET /cdn.example/b.flv HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(run_until([&] { return factory_.records.size() == 2; }, 2000));
  EXPECT_FALSE(factory_.records[0]->closed);

  // A connection going frees its place.
  listener_.drop_player(playing_fd);
  EXPECT_TRUE(run_until([&] { return factory_.records[0]->destroyed; }, 2000));
  playing("/cdn.example/c.flv");
  EXPECT_EQ(factory_.records.size(), 3u);
}

TEST_F(PlayerServiceTest, PlayersPastThePlayBoundAreRefusedBeforeTheFactory) {
  settings_for_test().max_plays = 2;
  int first = playing("/cdn.example/a.flv");
  playing("/cdn.example/b.flv");
  std::string log = logged_while([&] {
    int third = listener_.connect_player();
    send_text(third, "GET /cdn.example/c.flv HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(closed_by_peer(third, 2000));
  });
  EXPECT_NE(log.find("too many plays, 2 alive, player refused.\n"), std::string::npos) << log;
  EXPECT_EQ(factory_.records.size(), 2u);
  EXPECT_EQ(service_->play_count(), 2u);
  EXPECT_EQ(service_->waiting_count(), 0u);
  EXPECT_FALSE(factory_.records[0]->closed);
  EXPECT_FALSE(factory_.records[1]->closed);

  // A play ending makes room for the next player.
  listener_.drop_player(first);
  EXPECT_TRUE(run_until([&] { return factory_.records[0]->destroyed; }, 2000));
  playing("/cdn.example/d.flv");
  ASSERT_EQ(factory_.records.size(), 3u);
  EXPECT_EQ(factory_.records[2]->url, "http://cdn.example/d.flv");
}

}  // namespace
}  // namespace lumora
