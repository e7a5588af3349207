// The rendezvous-server role of a context, between real contexts on
// 127.0.0.1: a server S with a service, clients that connect to it by URL,
// and initiators that reach a registered client by peer id through S.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/hello_packets.h"
#include "support/loopback_pair.h"
#include "rtmfp/rendezvous_service.h"
#include "sdk/settings.h"
#include "support/rtmfp_config.h"

namespace rtmfp_test {
namespace {

using protocol::Bytes;

// One URL served; peers registered by peer id (hex).
struct TableService : RendezvousService {
  struct Registration {
    uint32_t session_id = 0;
    std::vector<std::string> addresses;
  };
  std::string url;
  std::map<std::string, Registration> peers;
  int url_asks = 0;
  int peer_asks = 0;

  bool serves_url(Bytes u) override {
    ++url_asks;
    return std::string(u.begin(), u.end()) == url;
  }
  bool find_peer(Bytes id, uint32_t* session_id, std::vector<std::string>* addresses) override {
    ++peer_asks;
    auto it = peers.find(hex_string(id.data(), static_cast<long>(id.size())));
    if (it == peers.end()) return false;
    *session_id = it->second.session_id;
    *addresses = it->second.addresses;
    return true;
  }
};

std::vector<uint8_t> text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The far end's peer id as Context::peer_id() writes it, or "" when unknown.
std::string remote_peer_id_hex(const Session& s) {
  uint8_t id[32];
  return s.remote_peer_id(id) ? hex_string(id, sizeof id) : "";
}

// Chunks of `type` in the datagrams `tap` sent to `to`, opened with `key`.
int count_sent(const Tap& tap, const std::string& to, const uint8_t* key, uint8_t type) {
  int n = 0;
  for (const Sent& s : tap.sent) {
    Opened o;
    if (s.address != to || !open(s.bytes, key, &o)) continue;
    for (uint8_t t : o.types) n += t == type;
  }
  return n;
}

// The address lists of the Redirects `tap` sent to `to`, one per Redirect.
std::vector<std::vector<std::string>> redirects_sent(const Tap& tap, const std::string& to) {
  struct Log : protocol::ChunkHandler {
    std::vector<std::vector<std::string>> lists;
    int on_redirect(const char*, Bytes, Bytes addresses) override {
      std::vector<std::string> list;
      binary::BinaryReader r(addresses.data(), addresses.size());
      protocol::Address a;
      while (r.available() > 0 && protocol::decode_address(r, &a)) list.push_back(protocol::address_text(a));
      lists.push_back(list);
      return 0;
    }
  } log;
  for (const Sent& s : tap.sent) {
    std::vector<uint8_t> p = s.address == to ? unframe(s.bytes, test_default_key()) : std::vector<uint8_t>();
    if (p.size() < 2) continue;
    binary::BinaryReader r(p.data() + 2, p.size() - 2);
    protocol::PacketHeader header;
    if (!protocol::decode_packet_header(r, &header)) continue;
    while (r.available() >= protocol::kChunkHeaderSize) {
      uint8_t type = r.read8();
      uint16_t length = r.read16();
      const uint8_t* body = r.read_bytes(length);
      if (!body) break;
      protocol::decode_chunk(s.address.c_str(), type, body, length, &log);
    }
  }
  return log.lists;
}

// Two ends of one session: each other's ids and keys.
void expect_paired(const SessionImpl* initiator, const SessionImpl* responder) {
  ASSERT_TRUE(initiator->encrypt_key() && responder->decrypt_key());
  EXPECT_EQ(std::memcmp(initiator->encrypt_key(), responder->decrypt_key(), 16), 0);
  EXPECT_EQ(std::memcmp(initiator->decrypt_key(), responder->encrypt_key(), 16), 0);
  EXPECT_EQ(initiator->remote_session_id(), responder->id());
  EXPECT_EQ(responder->remote_session_id(), initiator->id());
}

class RtmfpRendezvousRole : public LoopbackTest {
 protected:
  void SetUp() override {
    LoopbackTest::SetUp();
    saved_ = lumora::settings();
    lumora::Settings& s = lumora::settings_for_test();
    s.rtmfp_rhello_host_rate = 10;
    s.rtmfp_rhello_host_burst = 20;
    s.rtmfp_rhello_total_rate = 200;
    s.rtmfp_rhello_total_burst = 400;
  }
  void TearDown() override {
    lumora::settings_for_test() = saved_;
    LoopbackTest::TearDown();
  }

  // A server whose service is installed before Bind and serves
  // "rtmfp://<its address>/app".
  Endpoint& new_server() {
    endpoints_.push_back(std::make_unique<Endpoint>(base_, &timer_));
    Endpoint& s = *endpoints_.back();
    s.context.set_rendezvous_service(&service_);
    EXPECT_EQ(s.bind(), 0);
    service_.url = "rtmfp://" + s.address() + "/app";
    return s;
  }

  static void connect(Endpoint& from, const std::string& to, const std::vector<uint8_t>& epd, Recorder& events) {
    uint8_t tag[16];
    size_t tag_length = sizeof tag;
    EXPECT_EQ(from.context.connect(to.c_str(), epd.data(), epd.size(), &record_event, &events, tag, &tag_length), 0);
  }

  // `client` connects to `server` with the served URL; the session on
  // each side.
  void register_with(Endpoint& client, Endpoint& server, Recorder& events, Session* at_client, Session* at_server) {
    int before = server.passive.count(kSessionEventEstablished);
    connect(client, server.address(), text(service_.url), events);
    ASSERT_TRUE(run_until([&] {
      return events.count(kSessionEventEstablished) == 1 &&
             server.passive.count(kSessionEventEstablished) == before + 1;
    }));
    *at_client = events.last;
    *at_server = server.passive.last;
  }

  TableService service_;
  lumora::Settings saved_;
};

// The served URL gets an RHello and an ordinary passive session on the
// server; the client's side is a server session.
TEST_F(RtmfpRendezvousRole, ServedUrlOpensASession) {
  Endpoint& server = new_server();
  Endpoint& client = new_endpoint();
  Recorder events;
  Session at_client, at_server;
  register_with(client, server, events, &at_client, &at_server);
  EXPECT_EQ(service_.url_asks, 1);
  EXPECT_EQ(events.count(kSessionEventCreated), 1);
  EXPECT_EQ(server.passive.count(kSessionEventCreated), 1);
  SessionImpl* initiator = client.impl()->find_session(at_client.id());
  SessionImpl* responder = server.impl()->find_session(at_server.id());
  ASSERT_TRUE(initiator && responder);
  EXPECT_TRUE(initiator->server_session());
  EXPECT_EQ(responder->get_state(), SessionImpl::State::kEstablished);
  EXPECT_EQ(responder->remote_address(), client.address());
  EXPECT_EQ(server.impl()->session_count(), 1u);
}

// IHellos the server must not answer: the initiator resends, gives up with
// a failed handshake, and the server sent nothing at all.
TEST_F(RtmfpRendezvousRole, UnservedDiscriminatorsAreNotAnswered) {
  HandshakeTiming& t = handshake_timing_for_test();
  t.checker_interval_ms = 20;
  t.resend_after_us = 20000;
  t.max_ihello_sends = 3;
  Endpoint& server = new_server();
  Endpoint& plain = new_endpoint();  // the same URL, but no service
  const std::string plain_url = "rtmfp://" + plain.address() + "/app";
  struct Case {
    const char* what;
    Endpoint* to;
    std::vector<uint8_t> epd;
    int url_asks;
    int peer_asks;
  };
  const Case cases[] = {
      {"a URL the service does not serve", &server, text("rtmfp://" + server.address() + "/other"), 1, 0},
      {"a peer id nobody registered", &server, std::vector<uint8_t>(32, 0x5A), 0, 1},
      {"the peer id of a 31-byte prefix", &server, std::vector<uint8_t>(31, 0x5A), 0, 0},
      {"a URL at a context without a service", &plain, text(plain_url), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Endpoint& client = new_endpoint();
    service_.url_asks = service_.peer_asks = 0;
    c.to->tap.sent.clear();
    Recorder events;
    connect(client, c.to->address(), c.epd, events);
    ASSERT_TRUE(run_until([&] { return events.count(kSessionEventHandshakeFailed) == 1; }));
    EXPECT_EQ(events.count(kSessionEventCreated), 0);
    EXPECT_GE(count_sent(client.tap, c.to->address(), test_default_key(), protocol::kChunkTypeIHello), 3);
    EXPECT_TRUE(c.to->tap.sent.empty());
    EXPECT_EQ(c.to->impl()->session_count(), 0u);
    // Each IHello asked the service once (the resends too).
    EXPECT_EQ(service_.url_asks, 3 * c.url_asks);
    EXPECT_EQ(service_.peer_asks, 3 * c.peer_asks);
  }
}

// C asks S for B's peer id; S redirects C to B's addresses (those that
// parse, eight at most) and forwards the IHello to B in B's session; C and
// B open a session directly, S keeps none with C. Each half is enough on
// its own: the forward alone (no usable address, or B's address cut off)
// and the Redirect alone (B's session unknown to S).
TEST_F(RtmfpRendezvousRole, RegisteredPeerIsReachedThroughTheServer) {
  Endpoint& server = new_server();
  Endpoint& b = new_endpoint();
  Recorder b_events;
  Session b_at_b, b_at_server;
  register_with(b, server, b_events, &b_at_b, &b_at_server);
  const std::string b_id = remote_peer_id_hex(b_at_server);
  ASSERT_EQ(b_id, b.context.peer_id());
  const uint8_t* key_to_b = server.impl()->find_session(b_at_server.id())->encrypt_key();
  std::vector<std::string> ten;
  for (int i = 1; i <= 9; ++i) ten.push_back("127.0.0.9:" + std::to_string(1000 + i));
  ten.push_back(b.address());
  const std::vector<std::string> first_eight(ten.begin(), ten.begin() + 8);
  struct Case {
    const char* what;
    uint32_t session_id;
    std::vector<std::string> addresses;
    std::vector<std::vector<std::string>> redirects;  // the lists S sends
    int forwards;
  };
  const Case cases[] = {
      {"redirect and forward", b_at_server.id(), {"not an address", b.address(), "127.0.0.1:5x"}, {{b.address()}}, 1},
      {"forward only", b_at_server.id(), {"127.0.0.1", "127.0.0.1:70000", "b:1", ""}, {}, 1},
      {"redirect only", 9999, {b.address()}, {{b.address()}}, 0},
      {"ten addresses, eight listed", b_at_server.id(), ten, {first_eight}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service_.peers[b_id] = {c.session_id, c.addresses};
    Endpoint& initiator = new_endpoint();
    server.tap.sent.clear();
    size_t b_passive = b.passive.events.size();
    Recorder events;
    std::vector<uint8_t> id(b.peer_id());
    connect(initiator, server.address(), id, events);
    ASSERT_TRUE(run_until([&] {
      return events.count(kSessionEventEstablished) == 1 && b.passive.events.size() >= b_passive + 2;
    }));
    EXPECT_EQ(redirects_sent(server.tap, initiator.address()), c.redirects);
    EXPECT_EQ(count_sent(server.tap, initiator.address(), test_default_key(), protocol::kChunkTypeRHello), 0);
    EXPECT_EQ(count_sent(server.tap, b.address(), key_to_b, protocol::kChunkTypeFIHello), c.forwards);
    SessionImpl* at_initiator = initiator.impl()->find_session(events.last.id());
    ASSERT_TRUE(at_initiator);
    EXPECT_EQ(at_initiator->remote_address(), b.address());
    SessionImpl* at_b = b.impl()->find_session(b.passive.last.id());
    ASSERT_TRUE(at_b);
    EXPECT_EQ(at_b->remote_address(), initiator.address());
    expect_paired(at_initiator, at_b);
    EXPECT_EQ(server.impl()->session_count(), 1u);
    EXPECT_EQ(initiator.impl()->session_count(), 1u);
  }
}

// The peer id each side learns: both ends of a session opened through the
// server name each other; the server learns its client's, while the client
// learns none from the server's keyless RHello certificate.
TEST_F(RtmfpRendezvousRole, RemotePeerIdIsTheFarContextsPeerId) {
  Endpoint& server = new_server();
  Endpoint& b = new_endpoint();
  Endpoint& c = new_endpoint();
  Recorder b_events;
  Session b_at_b, b_at_server;
  register_with(b, server, b_events, &b_at_b, &b_at_server);
  service_.peers[b.context.peer_id()] = {b_at_server.id(), {b.address()}};
  Recorder events;
  connect(c, server.address(), b.peer_id(), events);
  ASSERT_TRUE(run_until([&] {
    return events.count(kSessionEventEstablished) == 1 && b.passive.count(kSessionEventEstablished) == 1;
  }));
  Session c_at_c = events.last;
  Session c_at_b = b.passive.last;
  EXPECT_EQ(remote_peer_id_hex(c_at_c), b.context.peer_id());
  EXPECT_EQ(remote_peer_id_hex(c_at_b), c.context.peer_id());
  EXPECT_EQ(remote_peer_id_hex(b_at_server), b.context.peer_id());
  EXPECT_EQ(remote_peer_id_hex(b_at_b), "");
  EXPECT_NE(b.context.peer_id(), c.context.peer_id());
  c_at_c.close();
  EXPECT_EQ(remote_peer_id_hex(c_at_c), "");  // the session is gone
}

// A Redirect takes a token of the RHello limits like an RHello, and one the
// limits refuse forwards nothing either.
TEST_F(RtmfpRendezvousRole, RedirectsShareTheRHelloLimits) {
  Endpoint& server = new_server();
  Endpoint& b = new_endpoint();
  Recorder b_events;
  Session b_at_b, b_at_server;
  register_with(b, server, b_events, &b_at_b, &b_at_server);
  service_.peers[b.context.peer_id()] = {b_at_server.id(), {b.address()}};
  const uint8_t* key_to_b = server.impl()->find_session(b_at_server.id())->encrypt_key();
  server.tap.drop = true;
  server.tap.sent.clear();
  const std::string from = "127.0.0.5:4000";
  const std::vector<uint8_t> tag(16, 0x42);
  std::vector<uint8_t> url_hello(256);
  binary::BinaryWriter w(url_hello.data(), url_hello.size());
  ASSERT_EQ(protocol::encode_ihello_chunk(w, protocol::kEpdUrl, text(service_.url), tag), 0);
  std::vector<uint8_t> url_datagram = frame(
      packet(protocol::kHandshakeFlags, protocol::kChunkTypeIHello, url_hello.data(), w.position()),
      test_default_key(), 0);
  std::vector<uint8_t> peer_datagram = ihello_datagram(b.peer_id(), tag);
  const int64_t t0 = now_us() + 1000LL * 1000000;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 28; ++i) {  // 8 RHellos, 12 Redirects with their forwards, then none
    std::vector<uint8_t> d = i < 8 ? url_datagram : peer_datagram;  // decrypted in place
    set_clock_us(t0);
    server.impl()->on_recv(from.c_str(), d.data(), d.size());
  }
  std::string out = testing::internal::GetCapturedStdout();
  set_clock_offset_us_for_test(0);
  EXPECT_EQ(count_sent(server.tap, from, test_default_key(), protocol::kChunkTypeRHello), 8);
  EXPECT_EQ(count_sent(server.tap, from, test_default_key(), protocol::kChunkTypeRedirect), 12);
  EXPECT_EQ(count_sent(server.tap, b.address(), key_to_b, protocol::kChunkTypeFIHello), 12);
  EXPECT_NE(out.find("Handshake::SendRedirect, rate limited (host limit), not sent to:" + from), std::string::npos)
      << out;
}

}  // namespace
}  // namespace rtmfp_test
