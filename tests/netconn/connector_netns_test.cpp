// The whole NetConnection dialogue in one event base, inside a network
// namespace of its own: a Connector on 127.0.0.6 against the lab's far side
// (or a hand-driven one) on 127.0.0.5. "setPeerInfo" lists this namespace's
// addresses only.
#include <cstdlib>
#include <string>
#include <vector>

#include "netconn/netconn_fixture.h"
#include "rtmfp/rendezvous_service.h"
#include "sdk/platform.h"
#include "tools/lab/lab_netconn.h"

namespace rtmfp_test {
namespace {

struct FarHandler : lab::NetConnFarSide::Handler {
  uint32_t session_id = 0;
  int peer_infos = 0;
  std::vector<std::string> addresses;
  std::vector<std::string> plays;
  std::vector<std::vector<uint8_t>> bytes;
  int closed = 0;

  void on_peer_info(Session s, const std::vector<std::string>& a) override {
    session_id = s.id();
    ++peer_infos;
    addresses = a;
  }
  bool on_play(Session, const std::string& stream) override {
    plays.push_back(stream);
    return true;
  }
  void on_bytes(Session, const uint8_t* data, size_t length) override { bytes.emplace_back(data, data + length); }
  void on_closed(Session) override { ++closed; }
};

int count_ready(void* user) {
  ++*static_cast<int*>(user);
  return 0;
}

// Serves one URL; knows no peers.
struct OneUrl : RendezvousService {
  std::string url;
  bool serves_url(protocol::Bytes u) override { return std::string(u.begin(), u.end()) == url; }
  bool find_peer(protocol::Bytes, uint32_t*, std::vector<std::string>*) override { return false; }
};

class RtmfpConnectorNetns : public LoopbackTest {
 protected:
  // `far` answers the URL "rtmfp://ADDRESS/app" as a rendezvous server.
  std::string serve_url(Endpoint& far) {
    service_.url = "rtmfp://" + far.address() + "/app";
    far.context.set_rendezvous_service(&service_);
    return service_.url;
  }
  void connect_to_server(Connector& c, Endpoint& far) {
    std::string url = serve_url(far);
    ASSERT_EQ(c.connect(far.address().c_str(), url.data(), url.size()), 0);
  }
  Endpoint& bound(const char* address) {
    endpoints_.push_back(std::make_unique<Endpoint>(base_, &timer_));
    EXPECT_EQ(endpoints_.back()->bind(address), 0);
    return *endpoints_.back();
  }
  static uint16_t port_of(const Endpoint& e) {
    std::string a = e.address();
    return static_cast<uint16_t>(std::atoi(a.c_str() + a.rfind(':') + 1));
  }
  void connect_to_peer(Connector& c, Endpoint& far) {
    std::vector<uint8_t> id = far.peer_id();
    ASSERT_EQ(c.connect(far.address().c_str(), reinterpret_cast<const char*>(id.data()), id.size()), 0);
  }

  OneUrl service_;
};

// Toward a rendezvous server: connect, _result, setPeerInfo, 0x04, ready;
// the remote address is the server's.
TEST_F(RtmfpConnectorNetns, ServerDialogue) {
  Endpoint& far = bound("127.0.0.5:0");
  Endpoint& near = bound("127.0.0.6:0");
  FarHandler h;
  lab::NetConnFarSide fs(&far.context, &h);
  ASSERT_EQ(fs.start(), 0);
  ConnectorLog log;
  int ready = 0;
  Connector c(&near.context);
  log.attach(c);
  c.set_state_callback(&count_ready, &ready);
  ASSERT_NO_FATAL_FAILURE(connect_to_server(c, far));
  ASSERT_TRUE(run_until([&] { return c.state() == Connector::kReady; }));

  EXPECT_TRUE(c.is_server());
  EXPECT_EQ(log.states, (std::vector<int>{1, 2, 4, 5, 6, 9}));
  EXPECT_EQ(ready, 1);
  std::string p = std::to_string(port_of(near));
  EXPECT_EQ(h.addresses, (std::vector<std::string>{"127.0.0.5:" + p, "127.0.0.6:" + p}));
  EXPECT_TRUE(h.plays.empty());
  uint32_t ip = 0;
  uint16_t port = 0;
  c.remote_address(&ip, &port);
  uint32_t want = 0;
  ASSERT_TRUE(lumora::platform::parse_ipv4("127.0.0.5", &want));
  EXPECT_EQ(ip, want);
  EXPECT_EQ(port, port_of(far));
  c.close();
}

// Toward a peer: connect, _result, setPeerInfo (this namespace's addresses
// other than 127.0.0.1, with the Connector's port), 0x04, play, Play.Start;
// then "onRecvBytes" both ways, up to 49128 bytes whole.
TEST_F(RtmfpConnectorNetns, PeerDialogueAndBytes) {
  Endpoint& far = bound("127.0.0.5:0");
  Endpoint& near = bound("127.0.0.6:0");
  FarHandler h;
  lab::NetConnFarSide fs(&far.context, &h);
  ASSERT_EQ(fs.start(), 0);
  ConnectorLog log;
  int ready = 0;
  Connector c(&near.context);
  log.attach(c);
  c.set_state_callback(&count_ready, &ready);
  ASSERT_NO_FATAL_FAILURE(connect_to_peer(c, far));
  ASSERT_TRUE(run_until([&] { return c.state() == Connector::kReady; }));

  EXPECT_FALSE(c.is_server());
  EXPECT_EQ(log.states, (std::vector<int>{1, 2, 4, 5, 6, 8, 9}));
  EXPECT_EQ(ready, 1);
  std::string p = std::to_string(port_of(near));
  EXPECT_EQ(h.addresses, (std::vector<std::string>{"127.0.0.5:" + p, "127.0.0.6:" + p}));
  EXPECT_EQ(h.peer_infos, 1);
  EXPECT_EQ(h.plays, std::vector<std::string>{"samples"});
  ASSERT_EQ(fs.client_count(), 1u);

  const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  const uint8_t world[] = {'w', 'o', 'r', 'l', 'd'};
  EXPECT_EQ(c.send_bytes(hello, sizeof hello), 0);
  EXPECT_EQ(fs.send_bytes(h.session_id, world, sizeof world), 0);
  ASSERT_TRUE(run_until([&] { return h.bytes.size() == 1 && log.payloads.size() == 1; }));
  EXPECT_EQ(h.bytes[0], std::vector<uint8_t>(hello, hello + sizeof hello));
  EXPECT_EQ(log.payloads[0], std::vector<uint8_t>(world, world + sizeof world));

  std::vector<uint8_t> big = pattern(netstream::kMaxRecvBytesPayload + 1);
  EXPECT_EQ(c.send_bytes(big.data(), big.size()), -1);
  EXPECT_EQ(fs.send_bytes(h.session_id, big.data(), big.size()), -1);
  big.pop_back();
  EXPECT_EQ(c.send_bytes(big.data(), big.size()), 0);
  EXPECT_EQ(fs.send_bytes(h.session_id, big.data(), big.size()), 0);
  ASSERT_TRUE(run_until([&] { return h.bytes.size() == 2 && log.payloads.size() == 2; }));
  EXPECT_EQ(h.bytes[1], big);
  EXPECT_EQ(log.payloads[1], big);
  EXPECT_EQ(log.failures, 0);
  c.close();
}

// The far side closes the session: state 3 and the data callback with no
// bytes, in which the owner closes and deletes the Connector.
TEST_F(RtmfpConnectorNetns, FarSideCloseReachesTheOwner) {
  Endpoint& far = bound("127.0.0.5:0");
  Endpoint& near = bound("127.0.0.6:0");
  FarHandler h;
  lab::NetConnFarSide fs(&far.context, &h);
  ASSERT_EQ(fs.start(), 0);
  struct Owner {
    Connector* c = nullptr;
    std::vector<int> states;
    int failures = 0;
    static int on_data(const uint8_t* bytes, size_t, void* user) {
      auto* self = static_cast<Owner*>(user);
      if (bytes) return 0;
      ++self->failures;
      self->c->close();
      delete self->c;
      self->c = nullptr;
      return -1;
    }
  } owner;
  owner.c = new Connector(&near.context);
  struct Cleanup {
    Owner& o;
    ~Cleanup() { delete o.c; }
  } cleanup{owner};
  owner.c->set_data_callback(&Owner::on_data, &owner);
  owner.c->set_state_observer([&owner](int s) { owner.states.push_back(s); });
  ASSERT_NO_FATAL_FAILURE(connect_to_peer(*owner.c, far));
  ASSERT_TRUE(run_until([&] { return owner.c->state() == Connector::kReady; }));

  fs.close_session(h.session_id);
  EXPECT_EQ(h.closed, 1);
  EXPECT_EQ(fs.client_count(), 0u);
  ASSERT_TRUE(run_until([&] { return owner.failures == 1; }));
  EXPECT_EQ(owner.c, nullptr);
  EXPECT_EQ(owner.states.back(), Connector::kSessionClosed);
}

// A far side that sends the 0x04 message before "_result" and again after
// "setPeerInfo": toward a server the connection is ready right after
// "setPeerInfo"; toward a peer "play" goes out once, after "setPeerInfo".
TEST_F(RtmfpConnectorNetns, EarlyKeepAlive) {
  struct Case {
    const char* label;
    bool server;
    std::vector<int> states;
    std::vector<std::string> names;  // what the far side received, ending with the bytes sent when ready
  };
  const Case cases[] = {
      {"server", true, {1, 2, 4, 5, 6, 9}, {"connect", "setPeerInfo", "onRecvBytes"}},
      {"peer", false, {1, 2, 4, 5, 6, 8, 9}, {"connect", "setPeerInfo", "play", "onRecvBytes"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    Endpoint& far = bound("127.0.0.5:0");
    Endpoint& near = bound("127.0.0.6:0");
    RawFarSide fs(far.context);
    fs.on_message = [](RawFarSide& f, const netstream::Message& m) {
      if (m.is("connect")) {
        f.answer_keep_alive();
        f.answer_result("NetConnection.Connect.Success");
      } else if (m.is("setPeerInfo")) {
        f.answer_keep_alive();
      } else if (m.is("play")) {
        f.answer_status("NetStream.Play.Start");
      }
    };
    ConnectorLog log;
    Connector c(&near.context);
    log.attach(c);
    if (k.server) {
      ASSERT_NO_FATAL_FAILURE(connect_to_server(c, far));
    } else {
      ASSERT_NO_FATAL_FAILURE(connect_to_peer(c, far));
    }
    ASSERT_TRUE(run_until([&] { return c.state() == Connector::kReady; }));
    EXPECT_EQ(log.states, k.states);
    // Everything sent before these bytes has arrived when they do.
    ASSERT_EQ(c.send_bytes(reinterpret_cast<const uint8_t*>("x"), 1), 0);
    ASSERT_TRUE(run_until([&] { return !fs.messages.empty() && fs.names().back() == "onRecvBytes"; }));
    EXPECT_EQ(fs.names(), k.names);
    c.close();
  }
}

}  // namespace
}  // namespace rtmfp_test
