// The player writer over a real loopback connection: the response head and
// the FLV file header once, tags as they are, the player going away, and a
// player falling behind the stream.
#include "session/play/player_writer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/byte_io.h"
#include "sdk/config.h"
#include "sdk/log.h"
#include "sdk/settings.h"
#include "support/log_capture.h"
#include "support/player_socket.h"
#include "support/worker_loop_test.h"

namespace lumora {
namespace {

using namespace test;

const std::string kHead =
    "HTTP/1.0 200 OK\r\nServer:LumoraSDK\r\nConnection:close\r\nCache-Control:no-cache\r\n"
    "Accept-Ranges:none\r\nContent-Type:video/x-flv\r\n\r\n";
const std::string kFileHeader("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13);

struct GoneCounter : PlayerEvents {
  void on_player_gone() override { ++gone; }
  int gone = 0;
};

// The first owner takes nothing: the test hands the connection on once the
// request has been read.
struct NoOwner : PlayerConnectionOwner {
  void on_request(PlayerConnection&, const HeaderMap&) override { ++requests; }
  void on_closed(PlayerConnection&) override { ++closed; }
  int requests = 0;
  int closed = 0;
};

// One video tag: header, 3 data bytes, previous-tag size.
std::vector<uint8_t> video_tag() {
  return {9, 0, 0, 3, 0, 0, 40, 0, 0, 0, 0, 0x17, 0x01, 0x00, 0, 0, 0, 14};
}

// A whole video tag of `data_size` bytes at `timestamp`, as the parser
// hands it over.
std::unique_ptr<FlvTagParser> video_tag_at(uint32_t timestamp, uint32_t data_size) {
  std::vector<uint8_t> bytes(FlvTagParser::kFramingSize + data_size, 0x5A);
  bytes[0] = FlvTagParser::kTypeVideo;
  write_u24_be(&bytes[1], data_size);
  flv_write_timestamp(&bytes[4], timestamp);
  write_u24_be(&bytes[8], 0);
  write_u32_be(&bytes[bytes.size() - FlvTagParser::kPrevSizeSize], FlvTagParser::kHeaderSize + data_size);
  auto tag = std::make_unique<FlvTagParser>();
  bool complete = false;
  EXPECT_EQ(tag->feed(bytes.data(), bytes.size(), &complete), static_cast<int>(bytes.size()));
  EXPECT_TRUE(complete);
  return tag;
}

class PlayerWriterTest : public WorkerLoopTest {
 protected:
  PlayerWriterTest() : WorkerLoopTest(kLogBitError) {}
  void SetUp() override {
    saved_settings_ = settings_for_test();
    ASSERT_NO_FATAL_FAILURE(WorkerLoopTest::SetUp());
    writer_ = open_writer(&player_, events_);
  }
  void TearDown() override {
    writer_.reset();
    WorkerLoopTest::TearDown();
    settings_for_test() = saved_settings_;
  }

  // A writer on a new loopback connection whose request has been read (so
  // no head time-out runs); the player's socket in *player. Non-zero buffer
  // sizes are asked of the player's receive side and the writer's send side.
  std::unique_ptr<PlayerWriter> open_writer(int* player, PlayerEvents& events, int rcvbuf = 0, int sndbuf = 0) {
    int accepted = -1;
    *player = listener_.connect_and_accept(&accepted, rcvbuf);
    EXPECT_GE(accepted, 0);
    if (sndbuf > 0) setsockopt(accepted, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    auto c = PlayerConnection::adopt(accepted, &first_owner_);
    EXPECT_NE(c, nullptr);
    if (!c) return nullptr;
    c->start();
    int before = first_owner_.requests;
    send_text(*player, "GET /cdn.example/a.flv HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(run_until([&] { return first_owner_.requests > before; }, 2000));
    return std::make_unique<PlayerWriter>(std::move(c), events);
  }

  Settings saved_settings_;

  LoopbackListener listener_;
  NoOwner first_owner_;
  GoneCounter events_;
  int player_ = -1;
  std::unique_ptr<PlayerWriter> writer_;
};

TEST_F(PlayerWriterTest, HeadersOnceThenTagsAsTheyAre) {
  FlvTagParser tag;
  std::vector<uint8_t> bytes = video_tag();
  bool complete = false;
  ASSERT_EQ(tag.feed(bytes.data(), bytes.size(), &complete), static_cast<int>(bytes.size()));
  ASSERT_TRUE(complete);

  EXPECT_FALSE(writer_->headers_sent());
  ASSERT_EQ(writer_->send_headers(), 0);
  ASSERT_EQ(writer_->send_headers(), 0);  // a second call adds nothing
  EXPECT_TRUE(writer_->headers_sent());
  ASSERT_EQ(writer_->queue_tag(tag), 0);
  ASSERT_EQ(writer_->flush(), 0);

  const std::string want = kHead + kFileHeader + std::string(bytes.begin(), bytes.end());
  std::string got;
  EXPECT_TRUE(run_until([&] { return (got += read_some(player_)).size() >= want.size(); }, 2000));
  EXPECT_EQ(got, want);
  EXPECT_EQ(writer_->bytes_sent(), want.size());
}

TEST_F(PlayerWriterTest, PlayerGoingAwayReachesTheControllerOnce) {
  listener_.drop_player(player_);
  EXPECT_TRUE(run_until([&] { return events_.gone > 0; }, 2000));
  pump(50);
  EXPECT_EQ(events_.gone, 1);
  EXPECT_EQ(first_owner_.closed, 0);
  EXPECT_TRUE(writer_->closed());
  const uint8_t b = 0;
  EXPECT_EQ(writer_->queue(&b, 1), -1);
  EXPECT_EQ(writer_->send_headers(), -1);
  EXPECT_EQ(writer_->flush(), -1);
}

// Two players of one stream: one reads a tenth of what is written, the
// other all of it. The slow one is dropped once its backlog passes a bound;
// the other gets every byte, in order, for as long again.
TEST_F(PlayerWriterTest, APlayerFallingBehindIsDroppedAndTheOtherPlaysOn) {
  struct Row {
    const char* bound;
    uint32_t backlog_bytes;
    uint32_t backlog_seconds;
    uint32_t tag_data;  // bytes of data per tag; tags are 40 ms apart
    const char* line;
  };
  const Row rows[] = {
      {"bytes", 256 * 1024, 1000, 16 * 1024, " bytes waiting, dropped.\n"},
      {"seconds", 64u << 20, 2, 1024, " ms of stream waiting, dropped.\n"},
  };
  for (const Row& k : rows) {
    SCOPED_TRACE(k.bound);
    settings_for_test().player_backlog_bytes = k.backlog_bytes;
    settings_for_test().player_backlog_seconds = k.backlog_seconds;
    GoneCounter slow_events, good_events;
    int slow_fd = -1, good_fd = -1;
    // Small kernel buffers on the slow path, so the backlog builds up in
    // the writer soon.
    std::unique_ptr<PlayerWriter> slow = open_writer(&slow_fd, slow_events, 4096, 8192);
    std::unique_ptr<PlayerWriter> good = open_writer(&good_fd, good_events);
    ASSERT_TRUE(slow && good);
    ASSERT_EQ(slow->send_headers(), 0);
    ASSERT_EQ(good->send_headers(), 0);
    std::string want = kHead + kFileHeader;
    std::string got;
    uint32_t ts = 0;
    // Writes one tag to the good player (and to the slow one while it is
    // open) and lets each player read.
    auto round = [&] {
      std::unique_ptr<FlvTagParser> tag = video_tag_at(ts, k.tag_data);
      ts += 40;
      ASSERT_EQ(good->queue_tag(*tag), 0);
      ASSERT_EQ(good->flush(), 0);
      want.append(reinterpret_cast<const char*>(tag->tag()), tag->total_size());
      if (!slow->closed() && slow->queue_tag(*tag) == 0) slow->flush();
      pump(1);
      got += read_some(good_fd);
      read_some(slow_fd, nullptr, k.tag_data / 10);
    };
    int rounds = 0;
    std::string log = logged_while([&] {
      for (; rounds < 3000 && !slow->closed(); ++rounds) round();
    });
    ASSERT_TRUE(slow->closed()) << rounds << " tags written";
    EXPECT_NE(log.find("player too slow, "), std::string::npos) << log;
    EXPECT_NE(log.find(k.line), std::string::npos) << log;
    EXPECT_EQ(slow->flush(), -1);
    EXPECT_EQ(slow_events.gone, 0);  // the caller heard it from the -1

    for (int n = 0; n < rounds + 60; ++n) round();
    EXPECT_TRUE(run_until([&] { return (got += read_some(good_fd)).size() >= want.size(); }, 5000));
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_FALSE(good->closed());
    EXPECT_EQ(good_events.gone, 0);
  }
}

}  // namespace
}  // namespace lumora
