// The UDP endpoint and the context's datagram handling on 127.0.0.1.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "support/loopback_pair.h"
#include "rtmfp/src/connection.h"
#include "sdk/platform.h"
#include "support/rtmfp_config.h"

namespace rtmfp_test {
namespace {

struct Inbox : IOnRecvCallback {
  std::vector<std::string> datagrams;
  int on_recv(const char*, uint8_t* data, size_t length) override {
    datagrams.emplace_back(reinterpret_cast<const char*>(data), length);
    return 0;
  }
};

// A connection whose socket can be made to look blocked.
class BlockableConnection : public Connection {
 public:
  using Connection::Connection;
  bool blocked = false;
  int failures = 0;  // sends that fail with a socket error (not would-block)

 protected:
  long raw_send(const char* ip, int port, const uint8_t* data, size_t length, int* err) override {
    if (blocked) {
      *err = EWOULDBLOCK;
      return -1;
    }
    if (failures > 0) {
      --failures;
      *err = EBADF;
      return -1;
    }
    return Connection::raw_send(ip, port, data, length, err);
  }
};

int port_of(const Connection& c) {
  char ip[40];
  int port = 0;
  EXPECT_EQ(c.local_address(ip, sizeof ip, &port), 0);
  return port;
}

class RtmfpConnection : public LoopbackTest {};

// Datagrams given while the socket is blocked wait in the queue and leave in
// the order they were given, also behind a later datagram.
TEST_F(RtmfpConnection, QueueKeepsOrderWhileSocketBlocked) {
  Inbox inbox;
  Connection receiver(base_, &inbox);
  ASSERT_EQ(receiver.bind("127.0.0.1", 0), 0);
  ASSERT_EQ(receiver.start(), 0);
  Inbox unused;
  BlockableConnection sender(base_, &unused);
  ASSERT_EQ(sender.bind("127.0.0.1", 0), 0);
  ASSERT_EQ(sender.start(), 0);
  int port = port_of(receiver);
  sender.blocked = true;
  for (const char* text : {"one", "two", "three"})
    ASSERT_EQ(sender.send_to("127.0.0.1", port, reinterpret_cast<const uint8_t*>(text), std::strlen(text)), 0);
  EXPECT_EQ(sender.pending_count(), 3u);
  sender.blocked = false;
  ASSERT_EQ(sender.send_to("127.0.0.1", port, reinterpret_cast<const uint8_t*>("four"), 4), 0);
  ASSERT_TRUE(run_until([&] { return inbox.datagrams.size() == 4; }));
  EXPECT_EQ(inbox.datagrams, (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(sender.pending_count(), 0u);
}

// A socket error rebuilds the socket on the same port; queued datagrams
// survive and still leave in order.
TEST_F(RtmfpConnection, SocketErrorRebuildsSocketAndKeepsQueue) {
  Inbox inbox;
  Connection receiver(base_, &inbox);
  ASSERT_EQ(receiver.bind("127.0.0.1", 0), 0);
  ASSERT_EQ(receiver.start(), 0);
  Inbox unused;
  BlockableConnection sender(base_, &unused);
  ASSERT_EQ(sender.bind("127.0.0.1", 0), 0);
  ASSERT_EQ(sender.start(), 0);
  int port = port_of(receiver);
  int own_port = port_of(sender);
  auto send = [&](const char* text) {
    return sender.send_to("127.0.0.1", port, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
  };
  sender.failures = 1;
  EXPECT_EQ(send("lost"), -EBADF);  // a direct send that failed is reported
  EXPECT_GE(sender.socket(), 0);
  EXPECT_EQ(port_of(sender), own_port);

  sender.blocked = true;
  ASSERT_EQ(send("one"), 0);
  ASSERT_EQ(send("two"), 0);
  sender.blocked = false;
  sender.failures = 1;  // the head fails hard once: rebuild, keep both
  ASSERT_EQ(send("three"), 0);
  EXPECT_EQ(port_of(sender), own_port);
  ASSERT_TRUE(run_until([&] { return inbox.datagrams.size() == 3; }));
  EXPECT_EQ(inbox.datagrams, (std::vector<std::string>{"one", "two", "three"}));
}

// Three datagrams in a row filling 90 % of the receive buffer double it;
// eleven empty datagrams end a receive run with the warning line.
TEST_F(RtmfpConnection, ReceiveBufferGrowthAndEmptyDatagrams) {
  Inbox inbox;
  Connection receiver(base_, &inbox, 1000);
  ASSERT_EQ(receiver.bind("127.0.0.1", 0), 0);
  ASSERT_EQ(receiver.start(), 0);
  int fd = lumora::platform::udp_socket();
  sockaddr_in to = lumora::platform::loopback_address(static_cast<uint16_t>(port_of(receiver)));
  std::vector<uint8_t> big(950, 7);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(sendto(fd, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 950);
  ASSERT_TRUE(run_until([&] { return inbox.datagrams.size() == 3; }));
  EXPECT_EQ(receiver.recv_buffer_size(), 2000u);

  for (int i = 0; i < 11; ++i) ASSERT_EQ(sendto(fd, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  usleep(20000);
  testing::internal::CaptureStdout();
  event_base_loop(base_, EVLOOP_NONBLOCK | EVLOOP_ONCE);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("recv 0 bytes 10 times, you need check it"), std::string::npos);
  EXPECT_EQ(inbox.datagrams.size(), 3u);  // the run ended before "x"
  ASSERT_TRUE(run_until([&] { return inbox.datagrams.size() == 4; }));
  lumora::platform::close_socket(fd);
}

// Bind needs "ip:port" with a decimal port; without one no socket opens.
TEST_F(RtmfpConnection, BindAddressForms) {
  struct Case {
    const char* address;
    int expected;
  };
  for (const Case& c : {Case{"0.0.0.0", -1}, Case{"127.0.0.1:", -1}, Case{"127.0.0.1:x", -1},
                        Case{"127.0.0.1:70000", -1}, Case{"", -1}, Case{"127.0.0.1:0", 0}}) {
    Context context;
    context.set_event_base(base_);
    context.impl()->set_timer(&timer_);
    context.set_config(test_config());
    testing::internal::CaptureStdout();
    int rc = context.bind(c.address);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.expected) << c.address;
    if (c.expected < 0) {
      EXPECT_NE(out.find(std::string("address error:") + c.address), std::string::npos) << c.address;
      EXPECT_EQ(context.impl()->get_connection(), nullptr);
    } else {
      EXPECT_EQ(std::string(context.local_address()).rfind("127.0.0.1:", 0), 0u);
      EXPECT_EQ(context.peer_id().size(), 64u);
    }
  }
}

class RtmfpContext : public LoopbackTest {};

// Session ids count up and are never reused; closing an unknown id only logs.
TEST_F(RtmfpContext, SessionIds) {
  Endpoint& a = new_endpoint();
  uint32_t first = a.impl()->create_session()->id();
  EXPECT_EQ(a.impl()->create_session()->id(), first + 1);
  a.impl()->close_session(first);
  EXPECT_EQ(a.impl()->create_session()->id(), first + 2);
  testing::internal::CaptureStdout();
  a.impl()->close_session(99);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("can not find sessionid:99"), std::string::npos);
  EXPECT_EQ(a.impl()->session_count(), 2u);
}

// Datagrams that cannot be used are dropped with their line and change
// nothing.
TEST_F(RtmfpContext, UnusableDatagramsAreDropped) {
  Endpoint& a = new_endpoint();
  SessionImpl* s = a.impl()->create_session();
  struct Case {
    std::vector<uint8_t> datagram;
    const char* line;
  };
  std::vector<uint8_t> five = {1, 2, 3, 4, 5};
  std::vector<uint8_t> for_session1(5, 0);
  for_session1[3] = static_cast<uint8_t>(s->id());  // id 1 after zero extension
  std::vector<uint8_t> garbage(48, 0xA5);
  protocol::scramble_session_id(garbage.data(), garbage.size(), 0);
  std::vector<uint8_t> seven = frame({0x0B, 0, 1, 0x01, 0, 0}, test_default_key(), 7);
  std::vector<uint8_t> overlong = frame({0x0B, 0, 1, 0x01, 0x00, 0x40, 'h', 'i'}, test_default_key(), 0);
  const uint64_t received_before = a.impl()->bytes_received();
  uint64_t dropped_bytes = 0;
  for (const Case& c : {Case{{}, "check error"}, Case{five, "Error: session id wrong!"}, Case{for_session1, "check error"},
                        Case{garbage, "check error"}, Case{seven, "Error: session id wrong!"},
                        Case{overlong, "decoder type and length error"}}) {
    std::vector<uint8_t> d = c.datagram;
    testing::internal::CaptureStdout();
    EXPECT_EQ(a.impl()->on_recv("127.0.0.1:9", d.data(), d.size()), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.line), std::string::npos) << c.line << "\n" << out;
    dropped_bytes += c.datagram.size();
  }
  // Dropped datagrams still count as received: the play's byte classes
  // account for them as overhead.
  EXPECT_EQ(a.impl()->bytes_received() - received_before, dropped_bytes);
  EXPECT_EQ(a.impl()->session_count(), 1u);
  EXPECT_TRUE(a.tap.sent.empty());
}

// The chunk loop stops quietly at 0xFF padding and drops the rest of a
// datagram after a chunk a handler refuses.
TEST_F(RtmfpContext, ChunkLoopEndsAtPaddingAndRefusal) {
  Endpoint& a = new_endpoint();
  Endpoint& b = new_endpoint();
  std::vector<uint8_t> id = b.peer_id();
  auto ihello = [&](const std::vector<uint8_t>& epd) {
    uint8_t body[128];
    binary::BinaryWriter w(body, sizeof body);
    uint8_t tag[16] = {1};
    protocol::encode_ihello_chunk(w, protocol::kEpdPeerId, protocol::Bytes(epd), protocol::Bytes(tag, 16));
    std::vector<uint8_t> c = {protocol::kChunkTypeIHello, 0, static_cast<uint8_t>(w.position())};
    c.insert(c.end(), body, body + w.position());
    return c;
  };
  std::vector<uint8_t> good = ihello(id);
  std::vector<uint8_t> wrong_id = id;
  wrong_id[5] ^= 0xFF;
  std::vector<uint8_t> bad = ihello(wrong_id);

  // good, then padding bytes: one RHello, no error line.
  std::vector<uint8_t> plain = {0x0B, 0, 1};
  plain.insert(plain.end(), good.begin(), good.end());
  plain.insert(plain.end(), 20, 0xFF);
  std::vector<uint8_t> d = frame(plain, test_default_key(), 0);
  testing::internal::CaptureStdout();
  b.impl()->on_recv(a.address().c_str(), d.data(), d.size());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("decoder type and length error"), std::string::npos);
  EXPECT_EQ(b.tap.sent.size(), 1u);

  // refused (foreign peer id), then good: nothing answered.
  plain = {0x0B, 0, 1};
  plain.insert(plain.end(), bad.begin(), bad.end());
  plain.insert(plain.end(), good.begin(), good.end());
  d = frame(plain, test_default_key(), 0);
  b.impl()->on_recv(a.address().c_str(), d.data(), d.size());
  EXPECT_EQ(b.tap.sent.size(), 1u);
}

}  // namespace
}  // namespace rtmfp_test
