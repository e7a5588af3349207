// The Connector on 127.0.0.1 against a hand-driven far side that never
// answers "connect" with success (so nothing here registers anywhere):
// which incoming flows it accepts, a "_result" with another code, the
// "onRecvBytes" size limit, the bound on answers to "play", and messages
// that do not decode.
#include <string>
#include <vector>

#include "netconn/netconn_fixture.h"

namespace rtmfp_test {
namespace {

class RtmfpConnector : public LoopbackTest {
 protected:
  // A Connector toward `far`'s peer id, run until "connect" was sent and
  // received.
  void connect_to_peer(Connector& c, Endpoint& far, RawFarSide& fs) {
    std::vector<uint8_t> id = far.peer_id();
    ASSERT_EQ(c.connect(far.address().c_str(), reinterpret_cast<const char*>(id.data()), id.size()), 0);
    ASSERT_TRUE(run_until([&] { return c.state() == Connector::kConnectSent && fs.messages.size() == 1; }));
    ASSERT_EQ(fs.names(), std::vector<std::string>{"connect"});
  }
};

// A flow without a Return Flow Association, or associated with another
// flow, is refused (the far side hears a flow exception and its "_result"
// never reaches the dialogue); the flow associated with the NetConnection
// flow is then accepted. A "_result" with another code stops at state 5 and
// sends nothing: the next message the far side sees is the one sent after
// it (the flow delivers in order).
TEST_F(RtmfpConnector, AcceptsOnlyTheFlowAssociatedWithItsOwn) {
  struct Case {
    const char* label;
    bool associate;    // with a flow at all
    int32_t offset;    // added to the NetConnection flow's id
  };
  const Case cases[] = {{"no association", false, 0}, {"another flow", true, 7}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    Endpoint& far = new_endpoint();
    Endpoint& near = new_endpoint();
    RawFarSide fs(far.context);
    ConnectorLog log;
    Connector c(&near.context);
    log.attach(c);
    ASSERT_NO_FATAL_FAILURE(connect_to_peer(c, far, fs));

    uint8_t area[netstream::kCommandAreaSize];
    int n = netstream::encode_result(area, sizeof area, 1, "NetConnection.Connect.Rejected", "no");
    int32_t value = k.associate ? static_cast<int32_t>(fs.client_flow) + k.offset : -1;
    SendFlowHandle wrong = fs.open_flow(value);
    ASSERT_EQ(wrong.write(area, static_cast<size_t>(n)), 0);
    ASSERT_TRUE(run_until([&] { return fs.count(kSessionEventFlowException) >= 1; }));
    EXPECT_EQ(c.state(), Connector::kConnectSent);

    ASSERT_EQ(fs.answer_result("NetConnection.Connect.Rejected"), 0);
    ASSERT_TRUE(run_until([&] { return c.state() == Connector::kResultReceived; }));
    ASSERT_EQ(c.send_bytes(reinterpret_cast<const uint8_t*>("after"), 5), 0);
    ASSERT_TRUE(run_until([&] { return fs.messages.size() >= 2; }));
    EXPECT_EQ(fs.names(), (std::vector<std::string>{"connect", "onRecvBytes"}));
    EXPECT_EQ(c.state(), Connector::kResultReceived);
    EXPECT_EQ(log.states, (std::vector<int>{1, 2, 4, 5}));
    c.close();
  }
}

// Up to 49128 payload bytes go out as one message, whole; one more is
// refused before anything is sent.
TEST_F(RtmfpConnector, SendBytesLimit) {
  Endpoint& far = new_endpoint();
  Endpoint& near = new_endpoint();
  RawFarSide fs(far.context);
  Connector c(&near.context);
  ASSERT_NO_FATAL_FAILURE(connect_to_peer(c, far, fs));

  std::vector<uint8_t> big = pattern(netstream::kMaxRecvBytesPayload + 1);
  EXPECT_EQ(c.send_bytes(big.data(), big.size()), -1);
  EXPECT_EQ(c.send_bytes(big.data(), netstream::kMaxRecvBytesPayload), 0);
  ASSERT_TRUE(run_until([&] { return fs.messages.size() >= 2; }));
  ASSERT_EQ(fs.messages.size(), 2u);
  std::vector<uint8_t> sent(big.begin(), big.begin() + netstream::kMaxRecvBytesPayload);
  EXPECT_EQ(recv_bytes_payload(fs.messages[1]), sent);
  c.close();
}

// A far side's "play" is answered with Play.Reset and Play.Start, but only
// the first four requests are: more cannot make this end send without bound.
TEST_F(RtmfpConnector, AnswersPlayAFewTimesOnly) {
  Endpoint& far = new_endpoint();
  Endpoint& near = new_endpoint();
  RawFarSide fs(far.context);
  ConnectorLog log;
  Connector c(&near.context);
  log.attach(c);
  ASSERT_NO_FATAL_FAILURE(connect_to_peer(c, far, fs));
  uint8_t area[netstream::kCommandAreaSize];
  int n = netstream::encode_play(area, sizeof area, "samples");
  for (int i = 0; i < 6; ++i) ASSERT_EQ(fs.answer(area, n), 0);
  // Once these bytes reached the data callback, all six requests were
  // handled; the bytes sent back then come after every answer.
  const uint8_t mark[] = {'m'};
  ASSERT_EQ(fs.answer(area, netstream::encode_on_recv_bytes(area, sizeof area, mark, 1)), 0);
  ASSERT_TRUE(run_until([&] { return log.payloads.size() == 1; }));
  ASSERT_EQ(c.send_bytes(reinterpret_cast<const uint8_t*>("end"), 3), 0);
  ASSERT_TRUE(run_until([&] { return !fs.messages.empty() && fs.names().back() == "onRecvBytes"; }));
  std::vector<std::string> want{"connect"};
  for (int i = 0; i < 8; ++i) want.push_back("onStatus");
  want.push_back("onRecvBytes");
  EXPECT_EQ(fs.names(), want);
  c.close();
}

// Messages that do not decode are refused with the WARN line and the
// message in hex; the state does not move.
TEST(RtmfpConnectorMessages, GarbageIsRefusedWithAWarning) {
  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"unknown type", {0x01, 0x02}},
      {"command without a name", {0x14, 0, 0, 0, 0}},
      {"name that is a number", {0x14, 0, 0, 0, 0, 0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {"name without a transaction id", {0x14, 0, 0, 0, 0, 0x02, 0x00, 0x04, 'p', 'l', 'a', 'y'}},
      {"cut string", {0x11, 0x04, 0, 0, 0, 0, 0x02, 0x00, 0x09, 'p'}},
      {"data without a byte array", {0x0F, 0, 0, 0, 0, 0, 0x02, 0x00, 0x01, 'x', 0x02, 0x00, 0x00}},
  };
  Context context;
  Connector c(&context);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    testing::internal::CaptureStdout();
    int rc = c.on_message(k.bytes.data(), k.bytes.size());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1);
    std::string line = std::string("onconnectrecv decode failed, data:") +
                       hex_string(k.bytes.data(), static_cast<long>(k.bytes.size())) + "\n";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_NE(out.find("WARN"), std::string::npos) << out;
    EXPECT_EQ(c.state(), Connector::kConstructed);
  }
}

// Without a session: close logs it, the remote address is zero, and a
// command that would answer has nowhere to go.
TEST(RtmfpConnectorMessages, WithoutASession) {
  Context context;
  Connector c(&context);
  uint8_t area[netstream::kCommandAreaSize];
  int n = netstream::encode_play(area, sizeof area, "samples");
  EXPECT_EQ(c.on_message(area, static_cast<size_t>(n)), -1);
  uint32_t ip = 1;
  uint16_t port = 1;
  c.remote_address(&ip, &port);
  EXPECT_EQ(ip, 0u);
  EXPECT_EQ(port, 0u);
  testing::internal::CaptureStdout();
  c.close();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("error session id\n"), std::string::npos) << out;
  EXPECT_EQ(c.send_bytes(area, 1), -1);
}

}  // namespace
}  // namespace rtmfp_test
