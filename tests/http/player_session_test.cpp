// The local player session over real loopback sockets: the test owns a
// listener on 127.0.0.1:0 whose watcher runs the SDK's accept handler, and
// drives the worker loop on its own thread in short slices.
#include "http/player_session.h"

#include <event2/event.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "http/test_controller.h"
#include "sdk/config.h"
#include "app/sdk_context.h"
#include "sdk/log.h"

namespace lumora {
namespace {

using test::controller_record;
using test::phase;
using test::test_controller;
using clock_type = std::chrono::steady_clock;

// Use an index to follow a record across requests. A reference into this vector can dangle once a
// later request adds a record and the storage moves.
std::vector<controller_record>& records() { return test_controller::records(); }

// Measured on the steady clock, so a change of wall time cannot upset the time-out checks;
// fractions of a millisecond are cut off.
int64_t ms_since(clock_type::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
}

// Players and SDK share one thread, so the SDK handles a connection, a request or a time-out only
// while pump runs the loop. Player sockets must therefore never block. The one exception is
// connect, which the kernel completes from the listen backlog before the accept handler has run.
class PlayerSession : public ::testing::Test {
 protected:
  // The loop has to exist before io_start can register the listener on it. Settings go back to
  // defaults before cdn.example is added, so a value changed by one test does not reach the next.
  void SetUp() override {
    ASSERT_EQ(global_loop_create_standalone(), 0);
    config_reset_defaults();
    config().domain_list = {"cdn.example"};
    test_controller::install();
    // The refusal and time-out tests search the captured output for log lines, so both kinds must
    // be switched on here.
    log_mask = LOG_BIT_DEBUG | LOG_BIT_ERROR;

    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listen_fd_, 0);
    // Zeroed, so the port is 0 and bind picks a free one; getsockname below overwrites addr with
    // the port really chosen.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listen_fd_, 16), 0);
    ASSERT_EQ(getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    fcntl(listen_fd_, F_SETFL, O_NONBLOCK);
    io_init(&listener_, listen_fd_, nullptr, accept_handler, 1);
    io_start(global_loop(), &listener_);
  }

  void TearDown() override {
    // The watcher is stopped before its descriptor is closed. Otherwise the loop would keep
    // watching a number that the system may hand out again.
    io_stop(global_loop(), &listener_);
    for (int fd : clients_) close(fd);
    close(listen_fd_);
    log_mask = 0;
  }

  // Runs the loop for about ms milliseconds.
  static void pump(int ms) {
    // Splits the time into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    // The exit timer must be armed before dispatch, which would otherwise go on running for as
    // long as the listener is registered.
    event_base_loopexit(global_loop()->base, &tv);
    event_base_dispatch(global_loop()->base);
  }

  // Runs the loop until pred() holds or ms pass; the last pred().
  static bool run_until(const std::function<bool()>& pred, int ms) {
    auto t0 = clock_type::now();
    // The predicate is tested before the loop runs, so a condition that already holds costs no
    // time. Many callers read or write sockets inside it; at the deadline it runs once more, so it
    // must tolerate that extra call.
    while (!pred()) {
      if (ms_since(t0) > ms) return pred();
      pump(5);
    }
    return true;
  }

  // A connected, non-blocking player socket.
  int connect_player(int rcvbuf = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    // The receive buffer is set before connect because the TCP handshake already advertises a
    // window based on it. A small one makes the SDK's sends hit a full socket soon.
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Set only after connect, which would otherwise return before the connection is made and fail
    // the check above.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    // TearDown closes what is listed here. A test that closes a player itself must also erase it,
    // or the number would be closed twice.
    clients_.push_back(fd);
    return fd;
  }

  // Sends everything, letting the loop run while the socket is full; stops
  // early when the SDK has closed the connection.
  static void send_text(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
      // would end the whole test program.
      ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Only the loop on this same thread can empty the socket, so retrying without running it
        // would spin forever.
        pump(2);
      } else {
        return;
      }
    }
  }

  // Reads what has arrived (at most max bytes). *closed is set on EOF or reset.
  static std::string read_some(int fd, bool* closed = nullptr, size_t max = SIZE_MAX) {
    std::string got;
    char buf[65536];
    while (got.size() < max) {
      // Never asks for more than is left of max: with max 16384 and 10000 bytes already read, the
      // next recv asks for 6384.
      size_t want = std::min(sizeof buf, max - got.size());
      ssize_t n = recv(fd, buf, want, 0);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      // errno means something only when recv returned a negative value, so the EOF case is tested
      // first. *closed is never set back to false, and a read that stops at max leaves it
      // untouched even if EOF comes next.
      if (closed && (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))) *closed = true;
      break;
    }
    return got;
  }

  // Runs the loop until the SDK closes the player's connection.
  static bool closed_by_sdk(int fd, int ms) {
    bool closed = false;
    return run_until(
        [&] {
          // Bytes that arrive are thrown away, but they must be read, since EOF shows only after
          // the data queued before it.
          read_some(fd, &closed);
          return closed;
        },
        ms);
  }

  // A player whose request was accepted: its socket and its record index.
  int accepted_player(const std::string& path, size_t* index, int rcvbuf = 0) {
    // The count before the request is the index its record will get. If the request is refused,
    // the expectation below fails and *index points one past the end, so callers that go on must
    // check it.
    size_t before = records().size();
    int fd = connect_player(rcvbuf);
    send_text(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(run_until([&] { return records().size() > before; }, 2000));
    *index = before;
    return fd;
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  lm_io_watcher listener_;
  std::vector<int> clients_;
};

// Captures the SDK's log lines written while fn runs.
std::string logged_while(const std::function<void()>& fn) {
  // GoogleTest allows one stdout capture at a time, so calls to this helper cannot be nested. An
  // ASSERT inside fn leaves only fn, and the capture is still ended.
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

// The cuts fall inside the host name, after a complete header line and between the last CR and LF,
// so the head lacks just one byte when the loop ends.
TEST_F(PlayerSession, HeadInPiecesIsParsedOnceTheBlankLineArrives) {
  int fd = connect_player();
  for (const char* piece :
       {"GET /cdn.exa", "mple/live/s.flv?k=v HTTP/1.1\r\nHost: x\r\n", "Accept: */*\r\n\r"}) {
    send_text(fd, piece);
    // Gives the SDK time to read each piece by itself; sent back to back, TCP could join them into
    // one read.
    pump(50);
    EXPECT_TRUE(records().empty()) << "after " << piece;
  }
  send_text(fd, "\n");
  ASSERT_TRUE(run_until([] { return !records().empty(); }, 2000));

  const controller_record& r = records()[0];
  // The first path segment has become the host of the stream URL, and the query string is kept.
  EXPECT_EQ(r.url, "http://cdn.example/live/s.flv?k=v");
  EXPECT_EQ(r.entered, phase::single);
  EXPECT_EQ(r.phase_entries, 1);
  EXPECT_EQ(r.cdn_reason, 0);
  EXPECT_EQ(r.deliver_chunk, &test::test_deliver_chunk);
  EXPECT_EQ(r.write_tag, &test::test_write_tag);
  ASSERT_NE(r.player, nullptr);
  EXPECT_EQ(r.player->state, HTTP_STATE_STREAMING);
  EXPECT_EQ(r.player->context, r.live);
  EXPECT_EQ(r.player->request_map.at("Host"), "x");
  EXPECT_EQ(r.player->request_map.at("Accept"), "*/*");
  EXPECT_EQ(r.player->request_map.at("httpVersion"), "1.1");

  // The session now carries the controller's bytes to the player.
  ASSERT_EQ(r.live->write("HTTP/1.0 200 OK\r\n\r\nFLV"), 0);
  std::string got;
  // 19 bytes of response head plus the 3 of "FLV" make 22. The predicate adds up its reads because
  // TCP may deliver them in parts.
  EXPECT_TRUE(run_until([&] { return (got += read_some(fd)).size() >= 22; }, 2000));
  EXPECT_EQ(got, "HTTP/1.0 200 OK\r\n\r\nFLV");
}

TEST_F(PlayerSession, PhaseAndStreamUrlFollowTheRequestAndTheSettings) {
  struct row {
    std::vector<std::string> domains;
    int flv_only;
    const char* path;
    const char* url;
    phase entered;
    int cdn_reason;
  };
  const row rows[] = {
      {{"cdn.example"}, 0, "/cdn.example/a.flv", "http://cdn.example/a.flv", phase::single, 0},
      {{"cdn.example"}, 1, "/cdn.example/a.flv", "http://cdn.example/a.flv", phase::flv, 0},
      {{"cdn.example"}, 0, "/other.example/a.flv", "http://other.example/a.flv", phase::flv, 9},
      {{}, 0, "/cdn.example/a.flv", "http://cdn.example/a.flv", phase::flv, 9},
      {{"nowhere", "/live/"}, 0, "/x.example/live/a.flv", "http://x.example/live/a.flv",
       phase::single, 0},
      // ".flv" in the query string alone is enough.
      {{"cdn.example"}, 0, "/cdn.example/live/s?fmt=.flv", "http://cdn.example/live/s?fmt=.flv",
       phase::single, 0},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.path);
    config().domain_list = c.domains;
    config().http_flv_only = c.flv_only;
    size_t i = 0;
    accepted_player(c.path, &i);
    // Stops here if the request was refused, because the index would then lie past the end of the
    // records.
    ASSERT_LT(i, records().size());
    EXPECT_EQ(records()[i].url, c.url);
    EXPECT_EQ(records()[i].entered, c.entered);
    EXPECT_EQ(records()[i].cdn_reason, c.cdn_reason);
    EXPECT_FALSE(records()[i].destroyed());
  }
}

TEST_F(PlayerSession, RefusedRequestsAreClosedWithTheirLogLine) {
  struct row {
    const char* request;
    const char* line;
  };
  // The method is compared with its case, so "get" is refused like POST. The URL must contain
  // ".flv" with its dot, which is why "a.mp4?x=flv" fails.
  const row rows[] = {
      {"POST /cdn.example/a.flv HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "support http GET method only.\n"},
      {"HEAD /cdn.example/a.flv HTTP/1.1\r\n\r\n", "support http GET method only.\n"},
      {"get /cdn.example/a.flv HTTP/1.1\r\n\r\n", "support http GET method only.\n"},
      {"HTTP/1.1 200 OK\r\n\r\n", "support http GET method only.\n"},
      {"GET /cdn.example/live/stream HTTP/1.1\r\n\r\n", "request is not flv url.\n"},
      {"GET /cdn.example/live/a.mp4?x=flv HTTP/1.1\r\n\r\n", "request is not flv url.\n"},
      // A head that does not parse is closed without a line of its own.
      {"GET /cdn.example/a.flv HTTP/1.1\r\nno colon here\r\n\r\n", "http session close.\n"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.request);
    std::string log = logged_while([&] {
      int fd = connect_player();
      send_text(fd, c.request);
      EXPECT_TRUE(closed_by_sdk(fd, 2000));
    });
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
  EXPECT_TRUE(records().empty());
}

TEST_F(PlayerSession, RequestIsClosedWhenNoControllerCanBeMade) {
  // Replaces what SetUp installed with an empty value, so the request passes the method and URL
  // checks and fails only at making the controller.
  play_controller_install({});
  std::string log = logged_while([&] {
    int fd = connect_player();
    send_text(fd, "GET /cdn.example/a.flv HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(closed_by_sdk(fd, 2000));
  });
  EXPECT_NE(log.find("create play stream ctx failed.\n"), std::string::npos) << log;
}

TEST_F(PlayerSession, HeadLimitIsAMegabyteWithoutABlankLine) {
  // Just under the limit with its blank line: accepted.
  std::string head = "GET /cdn.example/a.flv HTTP/1.1\r\n";
  // Each pad line adds 7 + 1000 + 2 = 1009 bytes. The 16 spare bytes in the loop condition cover
  // the 11 that pad.size() leaves out: "X-Pad: ", its CRLF and the final CRLF. From a 33-byte
  // request line, 1039 pad lines and the blank line make 1048386 bytes, 190 below the limit of
  // 1048576.
  std::string pad(1000, 'p');
  while (head.size() + pad.size() + 16 < kMaxHeadBytes) head += "X-Pad: " + pad + "\r\n";
  head += "\r\n";
  ASSERT_LE(head.size(), kMaxHeadBytes);
  size_t before = records().size();
  int fd = connect_player();
  send_text(fd, head);
  EXPECT_TRUE(run_until([&] { return records().size() > before; }, 5000));

  // More than 0x100000 bytes and still no blank line: refused.
  std::string log = logged_while([&] {
    int big = connect_player();
    // The SDK may close while this is still being sent; send_text then returns quietly and the
    // close is checked next.
    send_text(big, "GET /cdn.example/a.flv HTTP/1.1\r\n" + std::string(kMaxHeadBytes + 8192, 'a'));
    EXPECT_TRUE(closed_by_sdk(big, 5000));
  });
  EXPECT_NE(log.find("http request header too long.\n"), std::string::npos) << log;
  EXPECT_EQ(records().size(), before + 1);
}

TEST_F(PlayerSession, SilentPlayerIsDroppedAfterTheReceiveTimeout) {
  config().http_recv_timeout = 1;
  auto t0 = clock_type::now();
  bool closed = false;
  std::string log = logged_while([&] {
    int silent = connect_player();
    int partial = connect_player();
    send_text(partial, "GET /cdn.example/a.flv HTTP/1.1\r\n");
    // Both players connected at nearly the same moment, so their time-outs run side by side and
    // the second wait can be short.
    closed = closed_by_sdk(silent, 4000) && closed_by_sdk(partial, 1000);
  });
  EXPECT_TRUE(closed);
  // A little under the one-second setting, to leave room for timer granularity.
  EXPECT_GE(ms_since(t0), 900);
  size_t first = log.find("http recv timeout.\n");
  ASSERT_NE(first, std::string::npos) << log;
  // Searching on from first + 1 finds a second copy of the line, so both the silent and the
  // half-finished player were timed out.
  EXPECT_NE(log.find("http recv timeout.\n", first + 1), std::string::npos) << log;
  EXPECT_TRUE(records().empty());
}

TEST_F(PlayerSession, PlayingPlayerIsNotTimedOutForSilence) {
  config().http_recv_timeout = 1;
  size_t i = 0;
  int fd = accepted_player("/cdn.example/a.flv", &i);
  pump(300);
  send_text(fd, "\r\n");  // stray bytes after the head are only discarded
  // Longer than twice the time-out, so even a receive timer restarted by the stray bytes would
  // have run out by now.
  pump(2500);
  ASSERT_FALSE(records()[i].destroyed());
  ASSERT_EQ(records()[i].live->write("still here"), 0);
  std::string got;
  EXPECT_TRUE(run_until([&] { return (got += read_some(fd)).size() >= 10; }, 2000));
  EXPECT_EQ(got, "still here");
}

// Bytes 0, 1, ... 250, 0, ... so that loss or reordering shows.
std::string pattern_block(uint64_t offset, size_t n) {
  // The pattern depends only on the stream offset, so consecutive blocks join into
  // pattern_block(0, total). A period of 251 does not divide the block sizes used here: losing
  // 32768 bytes shifts the pattern by 138 and shows up in a comparison.
  std::string s(n, '\0');
  for (size_t k = 0; k < n; ++k) s[k] = static_cast<char>((offset + k) % 251);
  return s;
}

TEST_F(PlayerSession, StalledPlayerIsDroppedAfterTheSendTimeout) {
  config().send_timeout = 1;
  size_t i = 0;
  accepted_player("/cdn.example/a.flv", &i, 4096);  // a player that never reads
  auto t0 = clock_type::now();
  int results_other_than_zero = 0;
  std::string log = logged_while([&] {
    // The controller keeps writing, as a live stream does; the send time-out
    // must still fire once the socket stops taking bytes.
    run_until(
        [&] {
          // Checked before live is used, since the time-out may have ended the session during the
          // last loop slice.
          if (records()[i].destroyed()) return true;
          if (records()[i].live->write(std::string(16384, 's')) != 0) ++results_other_than_zero;
          return false;
        },
        10000);
  });
  EXPECT_TRUE(records()[i].destroyed());
  // Writes to a full socket still return 0 because the bytes are queued; the controller learns of
  // the time-out by being destroyed.
  EXPECT_EQ(results_other_than_zero, 0);
  EXPECT_GE(ms_since(t0), 1000);
  EXPECT_NE(log.find("http send timeout.\n"), std::string::npos) << log;
}

TEST_F(PlayerSession, SlowPlayerGetsEveryByteInOrderPastTheSendTimeout) {
  config().send_timeout = 1;
  size_t i = 0;
  int fd = accepted_player("/cdn.example/a.flv", &i, 4096);
  uint64_t sent = 0;
  std::string got;
  auto t0 = clock_type::now();
  // Writes outpace reads, so the session keeps hitting a full socket, but
  // the player keeps taking bytes for three times the time-out.
  run_until(
      [&] {
        if (records()[i].destroyed() || records()[i].live->write(pattern_block(sent, 32768)) != 0)
          return true;
        // Counted only after write returned 0, so sent is exactly what the player must receive.
        sent += 32768;
        // Takes at most half of what each round writes, so the backlog grows: after 10 rounds
        // 327680 bytes are sent and at most 163840 read.
        got += read_some(fd, nullptr, 16384);
        return ms_since(t0) > 3000;
      },
      6000);
  ASSERT_FALSE(records()[i].destroyed());
  EXPECT_GT(sent, got.size());  // the session really had to queue
  EXPECT_TRUE(run_until([&] { return (got += read_some(fd)).size() >= sent; }, 20000));
  ASSERT_EQ(got.size(), sent);
  // Compared inside EXPECT_TRUE so that a mismatch does not print the whole stream.
  EXPECT_TRUE(got == pattern_block(0, sent));
  EXPECT_FALSE(records()[i].destroyed());
}

TEST_F(PlayerSession, TwoPlayersGetTwoSessionsAndDisconnectingDestroysOnlyItsController) {
  size_t a = 0, b = 0;
  int fd_a = accepted_player("/cdn.example/same.flv", &a);
  int fd_b = accepted_player("/cdn.example/same.flv", &b);
  ASSERT_EQ(records().size(), 2u);
  EXPECT_NE(records()[a].player, records()[b].player);
  EXPECT_NE(records()[a].live, records()[b].live);
  EXPECT_EQ(records()[a].url, records()[b].url);

  ASSERT_EQ(records()[a].live->write("to a"), 0);
  ASSERT_EQ(records()[b].live->write("to b"), 0);
  std::string got_a, got_b;
  EXPECT_TRUE(run_until(
      [&] {
        got_a += read_some(fd_a);
        got_b += read_some(fd_b);
        return got_a.size() >= 4 && got_b.size() >= 4;
      },
      2000));
  EXPECT_EQ(got_a, "to a");
  EXPECT_EQ(got_b, "to b");

  std::string log = logged_while([&] {
    close(fd_a);
    // The descriptor is already closed, so TearDown must not close that number again.
    std::erase(clients_, fd_a);
    EXPECT_TRUE(run_until([&] { return records()[a].destroyed(); }, 2000));
  });
  EXPECT_NE(log.find("http socket recv failed.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("http session close.\n"), std::string::npos) << log;
  ASSERT_FALSE(records()[b].destroyed());
  EXPECT_EQ(records()[b].live->write("b again"), 0);
}

TEST_F(PlayerSession, FlushAfterASendFailureReturnsMinusOneAndTheSessionIsGone) {
  size_t i = 0;
  int fd = accepted_player("/cdn.example/a.flv", &i);
  // With a zero linger time close sends a reset. After an ordinary close, the SDK's first send
  // could still succeed.
  linger hard{1, 0};  // close with a reset
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
  std::erase(clients_, fd);
  // Without running the loop the session has not seen the reset; the
  // controller's next write finds it.
  int result = 0;
  std::string log = logged_while([&] {
    // Allows a few tries for the reset to be noticed and stops at the first failure, since live
    // must not be used after that.
    for (int n = 0; n < 4 && result == 0; ++n) result = records()[i].live->write("tag bytes");
  });
  EXPECT_EQ(result, -1);
  // The loop has not run since the reset, so the session was torn down inside the failing write
  // itself.
  EXPECT_TRUE(records()[i].destroyed());
  EXPECT_NE(log.find("http socket send failed.\n"), std::string::npos) << log;
  pump(50);  // nothing is left registered for the dead session
}

TEST_F(PlayerSession, SendFailureInsideThePhaseEntryEndsTheSessionCleanly) {
  int result = 0;
  test_controller::on_enter() = [&](test_controller* ctl) {
    // Shuts the sending side of the SDK's own socket, so the write on the next line fails while
    // the phase entry is still on the stack.
    shutdown(ctl->player_session->connection->socket, SHUT_WR);
    result = ctl->write("HTTP/1.0 200 OK\r\n\r\n");
  };
  int fd = connect_player();
  send_text(fd, "GET /cdn.example/a.flv HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(closed_by_sdk(fd, 2000));
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(records()[0].destroyed());
}

}  // namespace
}  // namespace lumora
