// The fan-out that the lab's edge and origin share, in process over
// loopback sockets: every way a connection ends and the one log line it
// gets, the backlog past which a client is dropped (exactly at the limit it
// is kept), the trickle's bound and order, and that only a connection still
// in its request has its input read.
#include "lab_fanout.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace lab {
namespace {

using State = FanoutClient::State;

struct LineClient : FanoutClient {
  std::string request;
};

// A protocol of one line: the request is whatever comes up to '\n'.
class LineHandler : public Fanout::Handler {
 public:
  std::unique_ptr<FanoutClient> new_client() override { return std::make_unique<LineClient>(); }
  void on_connect(FanoutClient* c) override {
    last = static_cast<LineClient*>(c);
    ++connects;
  }
  void on_request_input(FanoutClient* c) override {
    auto* l = static_cast<LineClient*>(c);
    evbuffer* in = bufferevent_get_input(c->bev);
    std::string bytes(evbuffer_get_length(in), '\0');
    evbuffer_remove(in, bytes.data(), bytes.size());
    l->request += bytes;
    if (l->request.find('\n') != std::string::npos) c->state = State::kStreaming;
  }
  void write_drip(FanoutClient* c, char byte) override {
    dripped += byte;  // one call, one byte
    fanout->write(c, &byte, 1);
  }

  Fanout* fanout = nullptr;
  LineClient* last = nullptr;  // the latest accepted record; valid until a reap
  int connects = 0;
  std::string dripped;
};

// The client's end of one connection.
struct Peer {
  int fd = -1;
  std::string received;
  bool eof = false;  // the end of the stream, or a reset

  ~Peer() {
    if (fd >= 0) close(fd);
  }
  void read_available() {
    char buf[65536];
    while (fd >= 0 && !eof) {
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        received.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) eof = true;
      return;
    }
  }
  bool send_text(const std::string& text) {
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
};

class LabFanout : public testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStdout();
    capturing_ = true;
    base_ = event_base_new();
    ASSERT_NE(base_, nullptr);
    fanout_ = std::make_unique<Fanout>("fan", "closed after its last byte", &handler_);
    handler_.fanout = fanout_.get();
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(fanout_->listen(base_, any), 0);
    ASSERT_NE(fanout_->port(), 0);
  }
  void TearDown() override {
    fanout_.reset();
    if (base_) event_base_free(base_);
    // What the fan-out logged holds the failure messages printed meanwhile.
    if (HasFailure()) fprintf(stderr, "%s", log().c_str());
    log();
  }

  // Everything printed since SetUp; ends the capture.
  const std::string& log() {
    if (capturing_) {
      fflush(stdout);
      log_ = testing::internal::GetCapturedStdout();
      capturing_ = false;
    }
    return log_;
  }

  // Runs the loop in slices of 5 ms, reading what reaches `peer`, until
  // done() or 10 s.
  bool run_until(Peer* peer, const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (peer) peer->read_available();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      timeval slice = {0, 5000};
      event_base_loopexit(base_, &slice);
      event_base_dispatch(base_);
    }
  }

  // Connects `peer` and runs the loop until the fan-out has its record.
  LineClient* connect_peer(Peer* peer) {
    int before = handler_.connects;
    peer->fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(fanout_->port());
    EXPECT_EQ(connect(peer->fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_TRUE(run_until(peer, [&] { return handler_.connects > before; }));
    return handler_.last;
  }

  // A connected peer whose request has been read: the record streams.
  LineClient* streaming_peer(Peer* peer) {
    LineClient* c = connect_peer(peer);
    EXPECT_TRUE(peer->send_text("GET /stream\n"));
    EXPECT_TRUE(run_until(peer, [&] { return c->state == State::kStreaming; }));
    return c;
  }

  size_t times_logged(const std::string& line) {
    size_t n = 0;
    for (size_t at = log().find(line); at != std::string::npos; at = log().find(line, at + 1)) ++n;
    return n;
  }

  event_base* base_ = nullptr;
  LineHandler handler_;
  std::unique_ptr<Fanout> fanout_;

 private:
  bool capturing_ = false;
  std::string log_;
};

// --- how a connection ends ---

struct Ending {
  const char* name;
  std::function<void(Fanout&, FanoutClient*, Peer*)> act;
  State after_act;  // before the loop runs again; kDead: the socket is already gone
  size_t bytes;     // what the client gets before its end
  const char* why;  // the reason logged
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

std::string bytes_of(size_t n) { return std::string(n, 'x'); }

const Ending kEndings[] = {
    {"ClientCloses", [](Fanout&, FanoutClient*, Peer* p) { shutdown(p->fd, SHUT_WR); }, State::kStreaming, 0,
     "closed by the client"},
    {"NothingPendingIsClosedAtOnce", [](Fanout& f, FanoutClient* c, Peer*) { f.close_after_flush(c); },
     State::kDead, 0, "closed after its last byte"},
    {"PendingOutputGoesOutFirst",
     [](Fanout& f, FanoutClient* c, Peer*) {
       std::string mib = bytes_of(1u << 20);
       f.send(c, mib.data(), mib.size());
       f.close_after_flush(c);
     },
     State::kClosing, 1u << 20, "closed after its last byte"},
    {"BacklogExactlyAtTheLimitIsKept",
     [](Fanout& f, FanoutClient* c, Peer*) {
       std::string mib = bytes_of(1u << 20);
       for (size_t i = 0; i < Fanout::kSlowClientLimit >> 20; ++i) f.send(c, mib.data(), mib.size());
       EXPECT_NE(c->state, State::kDead) << "at the limit, not past it";
       f.close_after_flush(c);
     },
     State::kClosing, Fanout::kSlowClientLimit, "closed after its last byte"},
    {"BacklogPastTheLimitIsDropped",
     [](Fanout& f, FanoutClient* c, Peer*) {
       std::string mib = bytes_of(1u << 20);
       for (size_t i = 0; i < Fanout::kSlowClientLimit >> 20; ++i) f.send(c, mib.data(), mib.size());
       f.send(c, "x", 1);
     },
     State::kDead, 0, "too slow, dropped"},
};

class LabFanoutEnding : public LabFanout, public testing::WithParamInterface<Ending> {};

TEST_P(LabFanoutEnding, LogsItsReasonOnceAndTheRecordGoesAtTheNextAccept) {
  const Ending& e = GetParam();
  Peer peer;
  FanoutClient* c = streaming_peer(&peer);
  ASSERT_NE(c, nullptr);
  const std::string line = "[fan] " + c->peer + ": " + e.why + "\n";

  e.act(*fanout_, c, &peer);
  EXPECT_EQ(static_cast<int>(c->state), static_cast<int>(e.after_act));
  EXPECT_EQ(c->bev == nullptr, e.after_act == State::kDead);
  ASSERT_TRUE(run_until(&peer, [&] { return c->state == State::kDead && peer.eof; }))
      << "state " << static_cast<int>(c->state) << ", " << peer.received.size() << " bytes, eof " << peer.eof;
  EXPECT_EQ(c->bev, nullptr);
  EXPECT_EQ(peer.received.size(), e.bytes);
  EXPECT_EQ(peer.received.find_first_not_of('x'), std::string::npos);

  // A second client: its accept forgets the dead record.
  EXPECT_EQ(fanout_->size(), 1u);
  Peer next;
  ASSERT_NE(connect_peer(&next), nullptr);
  EXPECT_EQ(fanout_->size(), 1u);
  EXPECT_EQ(times_logged(line), 1u) << log();
  EXPECT_EQ(times_logged("[fan] "), 1u) << log();
}

INSTANTIATE_TEST_SUITE_P(Lab, LabFanoutEnding, testing::ValuesIn(kEndings),
                         [](const testing::TestParamInfo<Ending>& i) { return i.param.name; });

// --- the trickle ---

TEST_F(LabFanout, TrickleKeepsWholePiecesUpToItsBoundAndNothingReachesTheSocket) {
  Peer peer;
  FanoutClient* c = streaming_peer(&peer);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(fanout_->start_trickle(c, 600000));  // no tick within the test
  const size_t limit = Fanout::kTrickleLimit;
  const struct {
    size_t piece;
    size_t kept_after;  // bytes waiting for the ticks
  } kSteps[] = {
      {limit - 10, limit - 10},
      {11, limit - 10},  // would pass the bound: left out whole
      {10, limit},       // fills it exactly
      {1, limit},
  };
  for (const auto& s : kSteps) {
    std::string piece = bytes_of(s.piece);
    fanout_->send(c, piece.data(), piece.size());
    EXPECT_EQ(c->drip.size(), s.kept_after) << "after a piece of " << s.piece;
  }
  EXPECT_EQ(evbuffer_get_length(bufferevent_get_output(c->bev)), 0u);
}

TEST_F(LabFanout, TrickleSendsTheWaitingBytesInOrderOnePerTickAndKeepsTheConnection) {
  constexpr long kTickMs = 5;
  Peer peer;
  FanoutClient* c = streaming_peer(&peer);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(fanout_->keep_for_trickle(c, "-", 1)) << "not trickling yet";
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(fanout_->start_trickle(c, kTickMs, "P"));
  fanout_->send(c, "ab", 2);
  fanout_->send(c, "cd", 2);
  ASSERT_TRUE(run_until(&peer, [&] { return peer.received.size() >= 5; })) << peer.received;
  // Five bytes take five ticks: the first comes one tick after the start.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4 * kTickMs));
  EXPECT_EQ(peer.received, "Pabcd");
  EXPECT_EQ(handler_.dripped, "Pabcd") << "through the double's own framing";
  // Once the waiting bytes are out, the ticks write nothing and the
  // connection stays open.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  run_until(&peer, [&] { return std::chrono::steady_clock::now() > until; });
  EXPECT_EQ(peer.received, "Pabcd");
  EXPECT_FALSE(peer.eof);
  EXPECT_EQ(c->state, State::kStreaming);
}

// --- the request ---

TEST_F(LabFanout, InputIsReadOnlyWhileTheRequestIsIncomplete) {
  Peer peer;
  LineClient* c = connect_peer(&peer);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(peer.send_text("GET"));
  ASSERT_TRUE(run_until(&peer, [&] { return c->request == "GET"; }));
  EXPECT_EQ(c->state, State::kRequest);
  ASSERT_TRUE(peer.send_text(" /x\n"));
  ASSERT_TRUE(run_until(&peer, [&] { return c->state == State::kStreaming; }));
  // Bytes after the request, then the end: the end is seen after the bytes
  // before it, so by then they have been discarded unread.
  ASSERT_TRUE(peer.send_text("more"));
  shutdown(peer.fd, SHUT_WR);
  ASSERT_TRUE(run_until(&peer, [&] { return c->state == State::kDead; }));
  EXPECT_EQ(c->request, "GET /x\n");
}

}  // namespace
}  // namespace lab
