// The player connection over real loopback sockets: the test accepts each
// player itself, adopts the accepted socket and drives the worker loop on
// its own thread in short slices.
#include "http/player_connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/config.h"
#include "sdk/log.h"
#include "support/log_capture.h"
#include "support/player_socket.h"
#include "support/worker_loop_test.h"

namespace lumora {
namespace {

using namespace test;

// Records what the connection reports; accepts every request unless told
// to refuse it.
class RecordingOwner : public PlayerConnectionOwner {
 public:
  void on_request(PlayerConnection& c, const HeaderMap& request) override {
    requests.push_back(request);
    if (refuse) c.close();
  }
  void on_closed(PlayerConnection& c) override {
    EXPECT_TRUE(c.closed());
    ++closed_calls;
  }
  std::vector<HeaderMap> requests;
  int closed_calls = 0;
  bool refuse = false;
};

class PlayerConnectionTest : public WorkerLoopTest {
 protected:
  PlayerConnectionTest() : WorkerLoopTest(kLogBitDebug | kLogBitError) {}
  void TearDown() override {
    connections_.clear();
    WorkerLoopTest::TearDown();
  }

  // A started connection and its player's socket.
  PlayerConnection* start_player(int* player, int rcvbuf = 0) {
    int accepted = -1;
    *player = listener_.connect_and_accept(&accepted, rcvbuf);
    EXPECT_GE(accepted, 0);
    auto c = PlayerConnection::adopt(accepted, &owner_);
    EXPECT_NE(c, nullptr);
    c->start();
    connections_.push_back(std::move(c));
    return connections_.back().get();
  }
  // A connection whose request has been accepted.
  PlayerConnection* playing(int* player, int rcvbuf = 0) {
    PlayerConnection* c = start_player(player, rcvbuf);
    size_t before = owner_.requests.size();
    send_text(*player, "GET /cdn.example/a.flv HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(run_until([&] { return owner_.requests.size() > before; }, 2000));
    return c;
  }
  int queue_text(PlayerConnection* c, const std::string& s) {
    return c->queue(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }

  LoopbackListener listener_;
  RecordingOwner owner_;
  std::vector<std::unique_ptr<PlayerConnection>> connections_;
};

TEST_F(PlayerConnectionTest, HeadInPiecesIsReportedOnceTheBlankLineArrives) {
  int fd = -1;
  PlayerConnection* c = start_player(&fd);
  for (const char* piece : {"GET /cdn.exa", "mple/live/s.flv?k=v HTTP/1.1\r\nHost: x\r\n", "Accept: */*\r\n\r"}) {
    send_text(fd, piece);
    pump(50);
    EXPECT_TRUE(owner_.requests.empty()) << "after " << piece;
  }
  send_text(fd, "\n");
  ASSERT_TRUE(run_until([&] { return !owner_.requests.empty(); }, 2000));
  const HeaderMap& r = owner_.requests[0];
  EXPECT_EQ(r.at("httpMethod"), "GET");
  EXPECT_EQ(r.at("httpPath"), "/cdn.example/live/s.flv?k=v");
  EXPECT_EQ(r.at("httpVersion"), "1.1");
  EXPECT_EQ(r.at("Host"), "x");
  EXPECT_EQ(r.at("Accept"), "*/*");

  // Afterwards the connection carries the owner's bytes to the player.
  ASSERT_EQ(queue_text(c, "HTTP/1.0 200 OK\r\n\r\nFLV"), 0);
  EXPECT_EQ(c->queued_bytes(), 22u);
  ASSERT_EQ(c->flush(), 0);
  std::string got;
  EXPECT_TRUE(run_until([&] { return (got += read_some(fd)).size() >= 22; }, 2000));
  EXPECT_EQ(got, "HTTP/1.0 200 OK\r\n\r\nFLV");
  EXPECT_EQ(c->bytes_sent(), 22u);
  EXPECT_EQ(c->queued_bytes(), 0u);
  EXPECT_EQ(owner_.closed_calls, 0);
}

TEST_F(PlayerConnectionTest, BadHeadsCloseTheConnectionWithTheirLogLine) {
  struct Row {
    std::string head;
    const char* line;
  };
  const Row rows[] = {
      {"GET /a.flv HTTP/1.1\r\nno colon here\r\n\r\n", "http session close.\n"},
      {"GET /a.flv HTTP/1.1\r\n" + std::string(PlayerConnection::kMaxRequestHeadBytes + 8192, 'a'), "http request header too long.\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    int before = owner_.closed_calls;
    std::string log = logged_while([&] {
      int fd = -1;
      PlayerConnection* c = start_player(&fd);
      send_text(fd, r.head);
      EXPECT_TRUE(closed_by_peer(fd, 5000));
      EXPECT_TRUE(c->closed());
    });
    EXPECT_NE(log.find(r.line), std::string::npos) << log;
    EXPECT_EQ(owner_.closed_calls, before + 1);
  }
  EXPECT_TRUE(owner_.requests.empty());
}

// A head of exactly `size` bytes, blank line included, padded with fields.
std::string head_of_size(size_t size) {
  std::string head = "GET /cdn.example/a.flv HTTP/1.1\r\n";
  const std::string field = "X-Pad: ";
  while (head.size() + 2 + field.size() + 1000 + 2 + field.size() + 1 + 2 < size)
    head += field + std::string(1000, 'p') + "\r\n";
  head += field + std::string(size - head.size() - field.size() - 4, 'q') + "\r\n\r\n";
  return head;
}

// The cap is on the head, whether it comes at once or in pieces: one byte
// past it is refused before its blank line is read.
TEST_F(PlayerConnectionTest, HeadAtTheCapIsAcceptedAndOneByteMoreRefused) {
  constexpr size_t kCap = PlayerConnection::kMaxRequestHeadBytes;
  static_assert(kCap == 16 * 1024);
  struct Row {
    size_t size;
    bool in_pieces;
    bool accepted;
  } rows[] = {{kCap, false, true}, {kCap, true, true}, {kCap + 1, false, false}, {kCap + 1, true, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.size << (r.in_pieces ? " in pieces" : " at once"));
    const std::string head = head_of_size(r.size);
    ASSERT_EQ(head.size(), r.size);
    const size_t requests = owner_.requests.size();
    const int closed = owner_.closed_calls;
    std::string log = logged_while([&] {
      int fd = -1;
      PlayerConnection* c = start_player(&fd);
      if (r.in_pieces) {
        for (size_t at = 0; at < head.size(); at += 1500) {
          send_text(fd, head.substr(at, 1500));
          pump(2);
        }
      } else {
        send_text(fd, head);
      }
      if (r.accepted) {
        EXPECT_TRUE(run_until([&] { return owner_.requests.size() > requests; }, 5000));
        EXPECT_FALSE(c->closed());
      } else {
        EXPECT_TRUE(closed_by_peer(fd, 5000));
        EXPECT_TRUE(c->closed());
      }
    });
    if (r.accepted) {
      EXPECT_EQ(owner_.closed_calls, closed);
      EXPECT_EQ(owner_.requests.back().count("X-Pad"), 1u);
    } else {
      EXPECT_NE(log.find("http request header too long.\n"), std::string::npos) << log;
      EXPECT_EQ(owner_.closed_calls, closed + 1);
      EXPECT_EQ(owner_.requests.size(), requests);
    }
  }
}

TEST_F(PlayerConnectionTest, RefusingInsideOnRequestClosesWithoutOnClosed) {
  owner_.refuse = true;
  int fd = -1;
  PlayerConnection* c = start_player(&fd);
  send_text(fd, "GET /a.flv HTTP/1.1\r\n\r\nmore bytes after the head");
  EXPECT_TRUE(closed_by_peer(fd, 2000));
  EXPECT_TRUE(c->closed());
  EXPECT_EQ(owner_.requests.size(), 1u);
  pump(50);
  EXPECT_EQ(owner_.closed_calls, 0);
  EXPECT_EQ(c->flush(), -1);
  EXPECT_EQ(queue_text(c, "x"), -1);
}

TEST_F(PlayerConnectionTest, SilenceIsTimedOutOnlyWhileTheHeadIsRead) {
  config().http_recv_timeout = 1;
  int silent = -1, partial = -1, player = -1;
  std::string log = logged_while([&] {
    start_player(&silent);
    start_player(&partial);
    send_text(partial, "GET /cdn.example/a.flv HTTP/1.1\r\n");
    PlayerConnection* c = playing(&player);
    EXPECT_TRUE(closed_by_peer(silent, 4000));
    EXPECT_TRUE(closed_by_peer(partial, 2000));
    // The playing player has stayed silent as long; stray bytes are dropped.
    send_text(player, "\r\n");
    pump(1500);
    EXPECT_FALSE(c->closed());
    ASSERT_EQ(queue_text(c, "still here"), 0);
    ASSERT_EQ(c->flush(), 0);
    std::string got;
    EXPECT_TRUE(run_until([&] { return (got += read_some(player)).size() >= 10; }, 2000));
    EXPECT_EQ(got, "still here");
  });
  size_t first = log.find("http recv timeout.\n");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("http recv timeout.\n", first + 1), std::string::npos) << log;
  EXPECT_EQ(owner_.closed_calls, 2);
}

TEST_F(PlayerConnectionTest, TricklingHeadIsClosedAtTheDeadlineFromItsStart) {
  config().http_recv_timeout = 1;
  int fd = -1;
  PlayerConnection* c = start_player(&fd);
  send_text(fd, "GET /");
  // One byte per slice, each well inside the time-out: only a deadline from
  // the start ends it.
  size_t trickled = 0;
  std::string log = logged_while([&] {
    for (; trickled < 200 && !c->closed(); ++trickled) {
      send_text(fd, "a");
      pump(50);
    }
  });
  EXPECT_TRUE(c->closed()) << trickled << " bytes trickled";
  EXPECT_TRUE(closed_by_peer(fd, 2000));
  EXPECT_NE(log.find("http recv timeout.\n"), std::string::npos) << log;
  EXPECT_EQ(owner_.closed_calls, 1);
  EXPECT_TRUE(owner_.requests.empty());
}

TEST_F(PlayerConnectionTest, PlayingPlayersBytesAreDrainedInSlices) {
  int fd = -1;
  PlayerConnection* c = playing(&fd);
  // Far more than one slice: all of it is read and dropped over several
  // loop turns, and the connection keeps working.
  std::string junk(1 << 20, 'j');
  send_text(fd, junk);
  pump(200);
  EXPECT_FALSE(c->closed());
  EXPECT_EQ(owner_.requests.size(), 1u);
  ASSERT_EQ(queue_text(c, "ok"), 0);
  ASSERT_EQ(c->flush(), 0);
  std::string got;
  EXPECT_TRUE(run_until([&] { return (got += read_some(fd)).size() >= 2; }, 2000));
  EXPECT_EQ(got, "ok");
}

TEST_F(PlayerConnectionTest, StalledPlayerIsDroppedAfterTheSendTimeout) {
  config().send_timeout = 1;
  int fd = -1;
  PlayerConnection* c = playing(&fd, 4096);  // a player that never reads
  int failures = 0;
  std::string log = logged_while([&] {
    // The owner keeps writing, as a live stream does; the send time-out
    // must still fire once the socket stops taking bytes.
    run_until(
        [&] {
          if (owner_.closed_calls > 0) return true;
          if (queue_text(c, std::string(16384, 's')) != 0 || c->flush() != 0) ++failures;
          return false;
        },
        10000);
  });
  EXPECT_EQ(owner_.closed_calls, 1);
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(c->closed());
  EXPECT_NE(log.find("http send timeout.\n"), std::string::npos) << log;
}

TEST_F(PlayerConnectionTest, SlowPlayerGetsEveryByteInOrderPastTheSendTimeout) {
  config().send_timeout = 1;
  int fd = -1;
  PlayerConnection* c = playing(&fd, 4096);
  uint64_t sent = 0;
  std::string got;
  auto t0 = std::chrono::steady_clock::now();
  // Writes outpace reads, so the connection keeps hitting a full socket,
  // but the player keeps taking bytes for three times the time-out.
  run_until(
      [&] {
        std::string block = pattern_block(sent, 32768);
        if (c->closed() || queue_text(c, block) != 0 || c->flush() != 0) return true;
        sent += block.size();
        got += read_some(fd, nullptr, 16384);
        return std::chrono::steady_clock::now() - t0 > std::chrono::seconds(3);
      },
      6000);
  ASSERT_FALSE(c->closed());
  EXPECT_GT(sent, got.size());  // the connection really had to queue
  EXPECT_TRUE(run_until([&] { return (got += read_some(fd)).size() >= sent; }, 20000));
  ASSERT_EQ(got.size(), sent);
  EXPECT_TRUE(got == pattern_block(0, sent));
  EXPECT_EQ(c->bytes_sent(), sent);
  EXPECT_EQ(owner_.closed_calls, 0);
}

TEST_F(PlayerConnectionTest, PlayerGoingAwayIsReportedFromTheLoop) {
  int fd = -1;
  PlayerConnection* c = playing(&fd);
  std::string log = logged_while([&] {
    listener_.drop_player(fd);
    EXPECT_TRUE(run_until([&] { return owner_.closed_calls > 0; }, 2000));
  });
  EXPECT_TRUE(c->closed());
  EXPECT_EQ(owner_.closed_calls, 1);
  EXPECT_NE(log.find("http socket recv failed.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("http session close.\n"), std::string::npos) << log;
}

TEST_F(PlayerConnectionTest, FlushAfterAResetReturnsMinusOneWithoutOnClosed) {
  int fd = -1;
  PlayerConnection* c = playing(&fd);
  listener_.drop_player(fd, true);
  // The loop has not seen the reset; the owner's next flush finds it.
  int result = 0;
  std::string log = logged_while([&] {
    for (int n = 0; n < 4 && result == 0; ++n) {
      ASSERT_EQ(queue_text(c, "tag bytes"), 0);
      result = c->flush();
    }
  });
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(c->closed());
  EXPECT_NE(log.find("http socket send failed.\n"), std::string::npos) << log;
  pump(50);  // nothing is left registered for the closed connection
  EXPECT_EQ(owner_.closed_calls, 0);
  c->close();  // idempotent
}

}  // namespace
}  // namespace lumora
