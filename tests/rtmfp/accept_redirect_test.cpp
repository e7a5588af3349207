// What a remote endpoint can make a context do without having been asked:
// open sessions on it (the accept setting) and aim its IHellos at third
// parties (Redirect). Real contexts on 127.0.0.1, datagrams read back from
// the send tap.
#include <string>
#include <vector>

#include "support/hello_packets.h"
#include "support/loopback_pair.h"
#include "support/rtmfp_config.h"

namespace rtmfp_test {
namespace {

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The chunk types of each datagram in `sent`, from index `from` on.
std::vector<std::string> chunk_names(const std::vector<Sent>& sent, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < sent.size(); ++i) {
    Opened o;
    if (!open(sent[i].bytes, test_default_key(), &o)) {
      out.push_back("?");
      continue;
    }
    for (const std::string& c : o.log.calls) out.push_back(c);
  }
  return out;
}

class RtmfpAccept : public LoopbackTest {
 protected:
  static void set_accept(Endpoint& e, uint32_t accept) {
    ContextConfig c = e.impl()->config();
    c.accept_sessions = accept;
    e.context.set_config(c);
  }
  // A connect from `from` to `to` by peer id; the tag.
  std::vector<uint8_t> dial(Endpoint& from, Endpoint& to, Recorder& events) {
    std::vector<uint8_t> id = to.peer_id();
    uint8_t tag[16];
    size_t tag_length = sizeof tag;
    EXPECT_EQ(from.context.connect(to.address().c_str(), id.data(), id.size(), &record_event, &events, tag,
                                   &tag_length),
              0);
    return std::vector<uint8_t>(tag, tag + tag_length);
  }
};

// An initiator-only context answers no IHello for its peer id (not even
// with a limiter bucket), keeps nothing, and says so in one line for a
// whole flood; it still opens sessions of its own.
TEST_F(RtmfpAccept, InitiatorOnlyAnswersNoIHelloAndStillConnects) {
  Endpoint& a = new_endpoint();
  Endpoint& b = new_endpoint();
  set_accept(b, 0);

  // A flood from 100 hosts, all at one stack time: one line.
  const int64_t t0 = now_us() + 1000000000;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 100; ++i) {
    std::vector<uint8_t> d = ihello_datagram(b.peer_id(), std::vector<uint8_t>(16, static_cast<uint8_t>(i)));
    std::string from = "127.0.3." + std::to_string(i) + ":5000";
    set_clock_us(t0);
    b.impl()->on_recv(from.c_str(), d.data(), d.size());
  }
  std::string out = testing::internal::GetCapturedStdout();
  set_clock_offset_us_for_test(0);
  EXPECT_TRUE(b.tap.sent.empty());
  EXPECT_EQ(b.impl()->session_count(), 0u);
  EXPECT_EQ(b.impl()->get_handshake()->rhello_host_count(), 0u);
  EXPECT_EQ(count(out, "Handshake::OnIHello, initiator only, ignored"), 1) << out;
  EXPECT_EQ(count(out, "Handshake::OnIHello, address:"), 0) << out;

  // A real connect to it gets nothing either.
  Recorder refused;
  dial(a, b, refused);
  run_for(200);
  EXPECT_TRUE(b.tap.sent.empty());
  EXPECT_EQ(b.impl()->session_count(), 0u);
  EXPECT_TRUE(refused.events.empty());

  // Its own connect works as before.
  Recorder events;
  establish(b, a, events);
  EXPECT_EQ(events.count(kSessionEventEstablished), 1);
  EXPECT_EQ(a.impl()->accepted_session_count(), 1u);
  EXPECT_EQ(b.impl()->accepted_session_count(), 0u);
}

// An IIKeying with a good cookie of this endpoint (it answered the IHello
// while it still accepted) opens no session once the endpoint is initiator
// only: no session, no RIKeying. The same datagram is taken once it
// accepts again, so the setting alone refused it.
TEST_F(RtmfpAccept, IIKeyingIsRefusedByTheSettingAlone) {
  Endpoint& a = new_endpoint();
  Endpoint& b = new_endpoint();
  Recorder events;
  a.tap.on_send = [&](const Sent&) { a.tap.drop = a.tap.sent.size() > 1; };  // the IHello goes, nothing after it
  dial(a, b, events);
  ASSERT_TRUE(run_until([&] { return chunk_names(a.tap.sent, 1) == std::vector<std::string>{"IIKeying"}; }));
  std::vector<uint8_t> iikeying = a.tap.sent[1].bytes;
  ASSERT_EQ(chunk_names(b.tap.sent), std::vector<std::string>{"RHello"});
  ASSERT_EQ(b.impl()->session_count(), 0u);

  set_accept(b, 0);
  b.tap.sent.clear();
  const int64_t t = now_us();  // all three at one stack time: one line
  testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> d = iikeying;
    set_clock_us(t);
    b.impl()->on_recv(a.address().c_str(), d.data(), d.size());
  }
  std::string out = testing::internal::GetCapturedStdout();
  set_clock_offset_us_for_test(0);
  EXPECT_EQ(b.impl()->session_count(), 0u);
  EXPECT_TRUE(b.tap.sent.empty());
  EXPECT_TRUE(b.passive.events.empty());
  EXPECT_EQ(count(out, "Handshake::OnIIKeying, initiator only, ignored, from:" + a.address()), 1) << out;

  set_accept(b, 1);
  std::vector<uint8_t> d = iikeying;
  b.impl()->on_recv(a.address().c_str(), d.data(), d.size());
  EXPECT_EQ(b.impl()->session_count(), 1u);
  EXPECT_EQ(chunk_names(b.tap.sent), std::vector<std::string>{"RIKeying"});
}

// With a cap of 1, a second initiator gets no RHello while the first
// accepted session is open, sessions this endpoint opens do not count, and
// closing the accepted one makes room again.
TEST_F(RtmfpAccept, CapCountsOpenAcceptedSessions) {
  Endpoint& b = new_endpoint();
  Endpoint& c1 = new_endpoint();
  Endpoint& c2 = new_endpoint();
  set_accept(b, 1);

  Recorder first;
  establish(c1, b, first);
  Recorder own;
  establish(b, c2, own);  // opened by b: not counted
  EXPECT_EQ(b.impl()->accepted_session_count(), 1u);
  EXPECT_EQ(b.impl()->session_count(), 2u);

  b.tap.sent.clear();
  Recorder second;
  std::vector<uint8_t> tag = dial(c2, b, second);
  run_for(200);
  EXPECT_TRUE(b.tap.sent.empty());
  EXPECT_TRUE(second.events.empty());
  // Its resends would be answered once there is room: not part of this.
  EXPECT_EQ(c2.context.cancel_connect(tag.data(), tag.size()), 0);

  b.impl()->close_session(b.passive.last.id());
  EXPECT_EQ(b.impl()->accepted_session_count(), 0u);
  Recorder third;
  establish(c2, b, third);
  EXPECT_EQ(third.count(kSessionEventEstablished), 1);
  EXPECT_EQ(b.impl()->accepted_session_count(), 1u);
}

// --- Redirect ---

class RtmfpRedirect : public RtmfpAccept {
 protected:
  // Redirect address entries (IPv4, origin 0) for "a.b.c.d:port" texts.
  static std::vector<uint8_t> entries(const std::vector<std::string>& addresses) {
    std::vector<uint8_t> out;
    for (const std::string& text : addresses) {
      protocol::Address address;
      EXPECT_TRUE(protocol::parse_address(text, &address)) << text;
      uint8_t body[32];
      binary::BinaryWriter w(body, sizeof body);
      protocol::encode_address(w, address);
      out.insert(out.end(), body, body + w.position());
    }
    return out;
  }
  // A session-0 datagram holding one Redirect.
  static std::vector<uint8_t> redirect_datagram(const std::vector<uint8_t>& tag, const std::vector<uint8_t>& list) {
    std::vector<uint8_t> body = {static_cast<uint8_t>(tag.size())};
    body.insert(body.end(), tag.begin(), tag.end());
    body.insert(body.end(), list.begin(), list.end());
    return frame(packet(protocol::kHandshakeFlags, protocol::kChunkTypeRedirect, body.data(), body.size()),
                 test_default_key(), 0);
  }
  static std::vector<std::string> hosts(int n, const std::string& prefix = "127.0.7.") {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back(prefix + std::to_string(i) + ":6000");
    return out;
  }
};

// Which Redirects are followed, and how far: the IHello `a` sends for each
// (its tap drops them, so no third party gets one). The first Redirect from
// the dialled address names the addresses; each one from there sends one
// IHello, to the next of them, once through the list.
TEST_F(RtmfpRedirect, OneIHelloPerRedirectFromTheDialledAddressWithinLimits) {
  struct Delivery {
    bool from_dialled;  // else from a stranger
    std::vector<std::string> list;
    std::string sent_to;  // the IHello's address; "" for none
  };
  struct Case {
    const char* what;
    RHelloLimits limits;
    std::vector<Delivery> deliveries;
    std::string line;  // in the log
  };
  const RHelloLimits open_limits{0, 0, 0, 0};
  std::vector<std::string> same_host;
  for (int i = 1; i <= 8; ++i) same_host.push_back("127.0.8.1:" + std::to_string(6000 + i));
  const std::string h1 = "127.0.7.1:6000", h2 = "127.0.7.2:6000";
  std::vector<Delivery> many;  // ten Redirects of 150 addresses: the first 8, once each
  for (int i = 0; i < 10; ++i)
    many.push_back({true, hosts(150), i < 8 ? "127.0.7." + std::to_string(i + 1) + ":6000" : std::string()});
  std::vector<Delivery> one_host, all_hosts;
  for (int i = 0; i < 8; ++i) {
    one_host.push_back({true, same_host, i < 3 ? same_host[i] : ""});
    all_hosts.push_back({true, hosts(8), i < 5 ? hosts(8)[i] : ""});
  }
  const Case cases[] = {
      {"from the dialled address", open_limits, {{true, hosts(2), h1}}, "Handshake::OnRedirect, SendIHello, 127.0.7.1:6000"},
      {"from a stranger", open_limits, {{false, hosts(2), ""}},
       "Handshake::OnRedirect, not from the address the IHello went to, dropped, from:127.0.9.9:7000"},
      {"a stranger's list is not taken", open_limits, {{false, hosts(2, "127.0.6."), ""}, {true, hosts(3), h1}}, ""},
      {"later redirects go on through the first one's list, once", open_limits,
       {{true, hosts(2), h1}, {true, hosts(5, "127.0.6."), h2}, {true, hosts(5, "127.0.6."), ""}}, ""},
      {"an empty first list sends nothing", open_limits, {{true, {}, ""}, {true, hosts(3), ""}}, ""},
      {"150 addresses", open_limits, many, "Handshake::OnRedirect, more than 8 addresses, the rest ignored"},
      {"per host limit over ports of one host", {10, 3, 0, 0}, one_host,
       "Handshake::OnRedirect, rate limited (host limit), no IHello to:127.0.8.1:6004"},
      {"total limit over hosts", {10, 20, 5, 5}, all_hosts, "Handshake::OnRedirect, rate limited (total limit)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Endpoint& a = new_endpoint();
    Endpoint& server = new_endpoint();  // dialled; never answers here
    server.tap.drop = true;
    ContextConfig config = a.impl()->config();
    config.rhello_limits = c.limits;
    a.context.set_config(config);
    a.tap.drop = true;
    Recorder events;
    std::vector<uint8_t> peer(32, 0x5A);
    uint8_t tag[16];
    size_t tag_length = sizeof tag;
    ASSERT_EQ(a.context.connect(server.address().c_str(), peer.data(), peer.size(), &record_event, &events, tag,
                                &tag_length),
              0);
    testing::internal::CaptureStdout();
    size_t received = 0, reflected = 0;
    for (size_t i = 0; i < c.deliveries.size(); ++i) {
      const Delivery& d = c.deliveries[i];
      std::vector<uint8_t> datagram = redirect_datagram(std::vector<uint8_t>(tag, tag + 16), entries(d.list));
      std::string sender = d.from_dialled ? server.address() : "127.0.9.9:7000";
      a.tap.sent.clear();
      a.impl()->on_recv(sender.c_str(), datagram.data(), datagram.size());
      ++received;
      reflected += a.tap.sent.size();
      if (d.sent_to.empty()) {
        EXPECT_TRUE(a.tap.sent.empty()) << "delivery " << i;
      } else {
        ASSERT_EQ(chunk_names(a.tap.sent), std::vector<std::string>{"IHello"}) << "delivery " << i;
        EXPECT_EQ(a.tap.sent[0].address, d.sent_to) << "delivery " << i;
      }
    }
    std::string out = testing::internal::GetCapturedStdout();
    if (!c.line.empty()) {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
    EXPECT_LE(reflected, received);
    EXPECT_EQ(a.impl()->get_handshake()->pending_count(), 1u);  // still waiting for an RHello
    endpoints_.clear();
  }
}

// The IHellos a Redirect causes are sent, byte for byte, as the connect's
// own: same discriminator and tag; only the destination differs.
TEST_F(RtmfpRedirect, RedirectedIHelloIsTheConnectsIHello) {
  Endpoint& a = new_endpoint();
  Endpoint& server = new_endpoint();
  server.tap.drop = true;
  a.tap.drop = true;
  Recorder events;
  std::vector<uint8_t> peer(32, 0x5A);
  uint8_t tag[16];
  size_t tag_length = sizeof tag;
  ASSERT_EQ(a.context.connect(server.address().c_str(), peer.data(), peer.size(), &record_event, &events, tag,
                              &tag_length),
            0);
  ASSERT_EQ(a.tap.sent.size(), 1u);
  std::vector<uint8_t> own = unframe(a.tap.sent[0].bytes, test_default_key());
  std::vector<uint8_t> datagram = redirect_datagram(std::vector<uint8_t>(tag, tag + 16), entries({"127.0.7.1:6000"}));
  a.impl()->on_recv(server.address().c_str(), datagram.data(), datagram.size());
  ASSERT_EQ(a.tap.sent.size(), 2u);
  EXPECT_EQ(a.tap.sent[1].address, "127.0.7.1:6000");
  std::vector<uint8_t> redirected = unframe(a.tap.sent[1].bytes, test_default_key());
  // The plaintext after checksum, flags and timestamp (which moves on).
  ASSERT_GT(own.size(), 5u);
  ASSERT_EQ(own.size(), redirected.size());
  EXPECT_EQ(std::vector<uint8_t>(own.begin() + 5, own.end()), std::vector<uint8_t>(redirected.begin() + 5, redirected.end()));
}

}  // namespace
}  // namespace rtmfp_test
