// The socket calls of the platform module: what each returns for data, for a
// socket that would block, and for a peer that has gone, on loopback.
#include "sdk/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace lumora {
namespace {

namespace plat = platform;

// Waits until fd has something to report for `events` (data, an error or
// the peer's end); true when it does within 10 s.
bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 10000) == 1;
}

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) plat::close_socket(fd);
    fd = -1;
  }
};

// A TCP connection over loopback: the client end non-blocking, the server
// end from accept_socket.
struct TcpPair : ::testing::Test {
  Fd listener, client, server;

  void SetUp() override {
    listener.fd = plat::tcp_socket();
    ASSERT_GE(listener.fd, 0);
    sockaddr_in addr = plat::loopback_address(0);
    ASSERT_EQ(plat::bind_ipv4(listener.fd, addr), 0);
    ASSERT_EQ(plat::listen_socket(listener.fd, 4), 0);
    ASSERT_EQ(plat::local_address(listener.fd, &addr), 0);
    ASSERT_NE(addr.sin_port, 0);
    ASSERT_EQ(plat::set_nonblocking(listener.fd, true), 0);

    client.fd = plat::tcp_socket();
    ASSERT_GE(client.fd, 0);
    // Blocking: once it returns the connection waits in the listener's queue.
    ASSERT_EQ(plat::connect_socket(client.fd, addr), 0);
    ASSERT_EQ(plat::set_nonblocking(client.fd, true), 0);
    server.fd = plat::accept_socket(listener.fd);
    ASSERT_GE(server.fd, 0);
  }
};

TEST_F(TcpPair, AcceptedSocketIsNonBlockingAndCloseOnExec) {
  EXPECT_NE(fcntl(server.fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(server.fd, F_GETFD) & FD_CLOEXEC, 0);
  // Nothing else is pending.
  EXPECT_EQ(plat::accept_socket(listener.fd), -1);
  EXPECT_TRUE(plat::would_block(plat::last_socket_error()));
}

TEST_F(TcpPair, RecvSomeTellsDataFromWouldBlockFromTheEnd) {
  char buf[16];
  EXPECT_EQ(plat::recv_some(server.fd, buf, sizeof buf), 0);  // nothing yet
  ASSERT_EQ(plat::send_some(client.fd, "abc", 3), 3);
  ASSERT_TRUE(wait_for(server.fd, POLLIN));
  ASSERT_EQ(plat::recv_some(server.fd, buf, sizeof buf), 3);
  EXPECT_EQ(std::memcmp(buf, "abc", 3), 0);
  EXPECT_EQ(plat::recv_some(server.fd, buf, sizeof buf), 0);
  client.reset();
  ASSERT_TRUE(wait_for(server.fd, POLLIN));
  EXPECT_EQ(plat::recv_some(server.fd, buf, sizeof buf), -1);
}

TEST_F(TcpPair, SendSomeFillsUpThenWouldBlock) {
  std::vector<char> block(64 * 1024, 'x');
  long sent = 0;
  int rounds = 0;
  // The peer reads nothing: the buffers fill and the call says so with 0.
  while (rounds < 100000 && (sent = plat::send_some(client.fd, block.data(), block.size())) > 0)
    ++rounds;
  EXPECT_EQ(sent, 0);
  EXPECT_GT(rounds, 0);
}

TEST_F(TcpPair, SendSomeToAGonePeerFailsWithoutASignal) {
  server.reset();  // the peer's reset answers the next send
  ASSERT_EQ(plat::send_some(client.fd, "a", 1), 1);
  ASSERT_TRUE(wait_for(client.fd, 0));  // only an error or hang-up ends the wait
  // The reset, then a broken pipe: -1 each time, and MSG_NOSIGNAL keeps
  // SIGPIPE from ending the test.
  EXPECT_EQ(plat::send_some(client.fd, "b", 1), -1);
  EXPECT_EQ(plat::send_some(client.fd, "c", 1), -1);
  EXPECT_EQ(plat::last_socket_error(), EPIPE);
}

TEST(Platform, BindingATakenPortFails) {
  Fd a, b;
  a.fd = plat::tcp_socket();
  b.fd = plat::tcp_socket();
  sockaddr_in addr = plat::loopback_address(0);
  ASSERT_EQ(plat::bind_ipv4(a.fd, addr), 0);
  ASSERT_EQ(plat::listen_socket(a.fd, 1), 0);
  ASSERT_EQ(plat::local_address(a.fd, &addr), 0);
  EXPECT_EQ(plat::bind_ipv4(b.fd, addr), -1);
  EXPECT_EQ(plat::last_socket_error(), EADDRINUSE);
}

TEST(Platform, DatagramsCarryTheirSenderAndEmptyOnesCount) {
  Fd a, b;
  a.fd = plat::udp_socket();
  b.fd = plat::udp_socket();
  sockaddr_in addr_a = plat::loopback_address(0), addr_b = plat::loopback_address(0);
  ASSERT_EQ(plat::bind_ipv4(a.fd, addr_a), 0);
  ASSERT_EQ(plat::bind_ipv4(b.fd, addr_b), 0);
  ASSERT_EQ(plat::local_address(a.fd, &addr_a), 0);
  ASSERT_EQ(plat::local_address(b.fd, &addr_b), 0);
  ASSERT_EQ(plat::set_nonblocking(b.fd, true), 0);

  uint8_t buf[32];
  sockaddr_in from{};
  int err = 0;
  EXPECT_EQ(plat::recv_datagram(b.fd, buf, sizeof buf, &from, &err), -1);
  EXPECT_TRUE(plat::would_block(err));

  EXPECT_EQ(plat::send_datagram(a.fd, "hello", 5, addr_b, &err), 5);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(plat::send_datagram(a.fd, "", 0, addr_b, &err), 0);
  ASSERT_TRUE(wait_for(b.fd, POLLIN));
  ASSERT_EQ(plat::recv_datagram(b.fd, buf, sizeof buf, &from, &err), 5);
  EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);
  EXPECT_EQ(from.sin_addr.s_addr, addr_a.sin_addr.s_addr);
  EXPECT_EQ(from.sin_port, addr_a.sin_port);
  ASSERT_TRUE(wait_for(b.fd, POLLIN));
  EXPECT_EQ(plat::recv_datagram(b.fd, buf, sizeof buf, &from, &err), 0);
  EXPECT_EQ(err, 0);
}

}  // namespace
}  // namespace lumora
