// The player writer over a real loopback connection: the response head and
// the FLV file header once, tags as they are, and the player going away.
#include "session/player_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/player_socket.h"
#include "sdk/config.h"
#include "sdk/log.h"

namespace lumora {
namespace {

using lumora_test::pump_until;
using lumora_test::read_some;

struct GoneCounter : PlayerEvents {
  void on_player_gone() override { ++gone; }
  int gone = 0;
};

// The first owner takes nothing: the test hands the connection on at once.
struct NoOwner : PlayerConnectionOwner {
  void on_request(PlayerConnection&, const header_map&) override {}
  void on_closed(PlayerConnection&) override { ++closed; }
  int closed = 0;
};

// One video tag: header, 3 data bytes, previous-tag size.
std::vector<uint8_t> video_tag() {
  return {9, 0, 0, 3, 0, 0, 40, 0, 0, 0, 0, 0x17, 0x01, 0x00, 0, 0, 0, 14};
}

class PlayerWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(global_loop_create_standalone(), 0);
    config_reset_defaults();
    int accepted = -1;
    player_ = listener_.connect_and_accept(&accepted);
    auto c = PlayerConnection::adopt(accepted, &first_owner_);
    ASSERT_NE(c, nullptr);
    c->start();
    writer_ = std::make_unique<PlayerWriter>(std::move(c), events_);
  }
  void TearDown() override {
    writer_.reset();
    destroy_retired();
  }

  lumora_test::loopback_listener listener_;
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

  const std::string head =
      "HTTP/1.0 200 OK\r\nServer:LumoraSDK\r\nConnection:close\r\nCache-Control:no-cache\r\n"
      "Accept-Ranges:none\r\nContent-Type:video/x-flv\r\n\r\n";
  const std::string file_header("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13);
  const std::string want = head + file_header + std::string(bytes.begin(), bytes.end());
  std::string got;
  EXPECT_TRUE(pump_until([&] { return (got += read_some(player_)).size() >= want.size(); }, 2000));
  EXPECT_EQ(got, want);
  EXPECT_EQ(writer_->bytes_sent(), want.size());
}

TEST_F(PlayerWriterTest, PlayerGoingAwayReachesTheControllerOnce) {
  listener_.drop_player(player_);
  EXPECT_TRUE(pump_until([&] { return events_.gone > 0; }, 2000));
  lumora_test::pump(50);
  EXPECT_EQ(events_.gone, 1);
  EXPECT_EQ(first_owner_.closed, 0);
  EXPECT_TRUE(writer_->closed());
  const uint8_t b = 0;
  EXPECT_EQ(writer_->queue(&b, 1), -1);
  EXPECT_EQ(writer_->send_headers(), -1);
  EXPECT_EQ(writer_->flush(), -1);
}

}  // namespace
}  // namespace lumora
