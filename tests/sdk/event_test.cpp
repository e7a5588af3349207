/*
 * Drives timers, notifiers and a Connection on a real libevent loop with loopback sockets, and
 * checks the clock helpers. Each LoopTest gets a fresh Loop; it starts an object on it, runs the
 * loop, then reads what the callback recorded. The callbacks are plain functions, so they find
 * their counter or Result through user_data or owner, which must be set before anything is
 * started. Connection tests call wait_for_connect after connect, because the outcome can arrive
 * inside connect or later from the loop.
 */
#include "sdk/event.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "sdk/connection.h"
#include "sdk/platform.h"

namespace lumora {
namespace {

struct LoopTest : ::testing::Test {
  Loop loop;
  void SetUp() override { ASSERT_EQ(loop_create(&loop), 0); }
  // Runs after the test body has returned, so a test's own timers, notifiers and connections are
  // destroyed while the base still exists.
  void TearDown() override { event_base_free(loop.base); }
};

int count_timer(Loop*, Timer* t, int events) {
  EXPECT_EQ(events, kEventTimeout);
  ++*static_cast<int*>(t->user_data);
  return 0;
}

TEST_F(LoopTest, TimerFiresOnceAfterItsInterval) {
  int fired = 0;
  {
    Timer t;
    timer_init(&t, &fired, count_timer);
    auto start = std::chrono::steady_clock::now();
    timer_start(&loop, &t, 1500);
    EXPECT_TRUE(timer_pending(&t));
    loop_run(&loop);  // returns once nothing is registered
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(fired, 1);
    // A conversion that lost the whole second or the fraction of 1500 ms would wait 500 or 1000 ms
    // and miss this bound. There is no upper bound, so a loaded machine that wakes late still
    // passes.
    EXPECT_GE(waited, std::chrono::milliseconds(1499));
    EXPECT_FALSE(timer_pending(&t));
  }
}

TEST_F(LoopTest, RestartingAPendingTimerMovesItsExpiry) {
  int fired = 0;
  Timer t;
  timer_init(&t, &fired, count_timer);
  timer_start(&loop, &t, 50);
  // Replaces the 50 ms expiry rather than adding a second one: were the first still registered
  // after the stop, loop_run would wait for it and fired would be 1.
  timer_start(&loop, &t, 0);
  timer_stop(&loop, &t);
  timer_stop(&loop, &t);  // stopping twice is harmless
  loop_run(&loop);
  EXPECT_EQ(fired, 0);
}

int count_notify(Loop*, Notifier* n, int events) {
  EXPECT_EQ(events, kEventNotify);
  ++*static_cast<int*>(n->user_data);
  return 0;
}

TEST_F(LoopTest, SignalsBeforeTheLoopRunsGiveOneCallback) {
  int calls = 0;
  Notifier n;
  ASSERT_EQ(notifier_init(&n, &calls, count_notify), 0);
  notifier_start(&loop, &n);
  for (int i = 0; i < 3; ++i) notifier_signal(&loop, &n);
  event_base_loop(loop.base, EVLOOP_ONCE);
  EXPECT_EQ(calls, 1);
  char byte;
  EXPECT_EQ(recv(n.pair->read_end, &byte, 1, 0), -1);  // drained

  // A signal while stopped waits in the socket until the next start.
  notifier_stop(&loop, &n);
  notifier_signal(&loop, &n);
  EXPECT_EQ(event_base_loop(loop.base, EVLOOP_NONBLOCK), 1);  // nothing registered
  EXPECT_EQ(calls, 1);
  notifier_start(&loop, &n);
  event_base_loop(loop.base, EVLOOP_ONCE);
  EXPECT_EQ(calls, 2);
  notifier_stop(&loop, &n);
}

// --- Connection on loopback ---

struct Result {
  int value = 1;  // 1: callback not called yet
  int calls = 0;
};

void record_connect(Connection* c, int result) {
  auto* r = static_cast<Result*>(c->owner);
  r->value = result;
  ++r->calls;
  // Ends the dispatch in wait_for_connect, which could otherwise go on for as long as the
  // connection has events registered.
  event_base_loopbreak(c->loop->base);
}

// Binding port 0 lets the kernel pick a free port; closing the socket leaves it without a
// listener, so a connect is refused.
uint16_t closed_port() {
  int fd = platform::tcp_socket();
  sockaddr_in a = platform::loopback_address(0);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int listener(int backlog, uint16_t* port) {
  int fd = platform::tcp_socket();
  sockaddr_in a = platform::loopback_address(0);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(fd, backlog), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// The callback may have run inside connect already; otherwise it breaks the loop.
void wait_for_connect(Loop* loop, const Result& r) {
  // libevent ignores a break requested while no loop is running, so a dispatch after a callback
  // made inside connect might have nothing left to end it.
  if (r.calls == 0) event_base_dispatch(loop->base);
}

TEST_F(LoopTest, ConnectToAClosedPortReportsFailure) {
  Result r;
  Connection c(&loop);
  c.owner = &r;
  ASSERT_EQ(c.connect(record_connect, platform::loopback_address(closed_port()), 1000), 0);
  wait_for_connect(&loop, r);
  EXPECT_EQ(r.value, kFailed);
  EXPECT_EQ(r.calls, 1);
}

TEST_F(LoopTest, ConnectToAListenerWithAFullQueueTimesOut) {
  uint16_t port = 0;
  int lfd = listener(0, &port);
  // Fill the accept queue; further SYNs are dropped, so a connect hangs.
  int fillers[3];
  for (int& f : fillers) {
    f = platform::tcp_socket();
    // Connects beyond the queue's room do not complete, so blocking fillers would hang the test
    // here.
    platform::set_nonblocking(f, true);
    sockaddr_in a = platform::loopback_address(port);
    connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  usleep(100 * 1000);
  Result r;
  Connection c(&loop);
  c.owner = &r;
  ASSERT_EQ(c.connect(record_connect, platform::loopback_address(port), 100), 0);
  wait_for_connect(&loop, r);
  EXPECT_EQ(r.value, kTimedOut);
  EXPECT_EQ(r.calls, 1);
  for (int f : fillers) close(f);
  close(lfd);
}

TEST_F(LoopTest, ConnectedSocketSendsReceivesAndSeesThePeerClose) {
  uint16_t port = 0;
  int lfd = listener(4, &port);
  Result r;
  Connection c(&loop);
  c.owner = &r;
  ASSERT_EQ(c.connect(record_connect, platform::loopback_address(port), 1000), 0);
  wait_for_connect(&loop, r);
  ASSERT_EQ(r.value, kOk);
  int server = accept(lfd, nullptr, nullptr);
  ASSERT_GE(server, 0);

  char buf[16];
  EXPECT_EQ(c.recv(buf, sizeof buf), 0);  // idle: would block
  ASSERT_EQ(buffer_push(&c.output, "hello", 5), 0);
  EXPECT_EQ(c.send_from(&c.output, 64), 5);
  EXPECT_EQ(c.output.size, 0u);
  EXPECT_EQ(c.bytes_sent, 5u);
  EXPECT_EQ(read(server, buf, sizeof buf), 5);

  EXPECT_EQ(write(server, "abc", 3), 3);
  usleep(20 * 1000);
  EXPECT_EQ(c.recv_into(&c.input, 1024), 3);
  EXPECT_EQ(c.input.size, 3u);
  EXPECT_EQ(c.bytes_received, 3u);

  close(server);
  usleep(20 * 1000);
  // An ended stream gives -1, unlike the 0 of the idle socket above, so callers can tell "nothing
  // yet" from "gone".
  EXPECT_EQ(c.recv(buf, sizeof buf), -1);
  c.close();
  EXPECT_EQ(c.socket, -1);
  EXPECT_EQ(c.bytes_sent, 0u);
  close(lfd);
}

TEST(Clock, NowMsStartsAtZeroAndAdvances) {
  int64_t first = now_ms();
  EXPECT_LT(first, 1000);
  usleep(30 * 1000);
  EXPECT_GE(now_ms() - first, 29);
  EXPECT_GT(now_s(), 1700000000);
}

}  // namespace
}  // namespace lumora
