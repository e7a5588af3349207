// Handshake and keying between real contexts on 127.0.0.1.
#include <string>

#include "support/hello_packets.h"
#include "support/loopback_pair.h"
#include "support/rtmfp_config.h"

namespace rtmfp_test {
namespace {

std::vector<uint8_t> from_hex(const char* hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return out;
}

std::vector<uint8_t> hmac16(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
  uint8_t out[32];
  crypto::hmac_sha256(key.data(), key.size(), data.data(), data.size(), out);
  return std::vector<uint8_t>(out, out + 32);
}

std::vector<uint8_t> key16(const uint8_t* k) { return std::vector<uint8_t>(k, k + 16); }

class RtmfpHandshake : public LoopbackTest {
 protected:
  // Opens a session from `from` as to a rendezvous server: a Connect with
  // an rtmfp:// URL to `server`, a plain endpoint that does not answer URL
  // IHellos. The test hands `server` an IHello with the same tag for its
  // own peer id, as from `from`; its RHello completes `from`'s connect.
  // Returns the session once keying is under way (`events` gets event 1,
  // and 2 when it completes).
  Session start_server_session(Endpoint& from, Endpoint& server, Recorder& events) {
    const char url[] = "rtmfp://127.0.0.1:1935/app";
    uint8_t tag[16];
    size_t tag_length = sizeof tag;
    const auto* epd = reinterpret_cast<const uint8_t*>(url);
    EXPECT_EQ(from.context.connect(server.address().c_str(), epd, sizeof url - 1, &record_event, &events, tag,
                                   &tag_length),
              0);
    std::vector<uint8_t> ihello = ihello_datagram(server.peer_id(), std::vector<uint8_t>(tag, tag + 16));
    server.impl()->on_recv(from.address().c_str(), ihello.data(), ihello.size());
    EXPECT_TRUE(run_until([&] { return events.count(kSessionEventCreated) == 1; }));
    return events.last;
  }
};

int ping_replies = 0;
void count_ping_reply(Session, const uint8_t*, size_t, void*) { ++ping_replies; }

void expect_matching_keys(SessionImpl* initiator, SessionImpl* responder) {
  ASSERT_NE(initiator->encrypt_key(), nullptr);
  ASSERT_NE(responder->encrypt_key(), nullptr);
  EXPECT_EQ(key16(initiator->encrypt_key()), key16(responder->decrypt_key()));
  EXPECT_EQ(key16(initiator->decrypt_key()), key16(responder->encrypt_key()));
  EXPECT_NE(key16(initiator->encrypt_key()), key16(initiator->decrypt_key()));
  EXPECT_EQ(initiator->remote_session_id(), responder->id());
  EXPECT_EQ(responder->remote_session_id(), initiator->id());
}

// Both directions: each context initiates once and responds once; keys
// match, session packets carry mode 1 (initiator) or 2 (responder), and a
// ping in each direction is answered.
TEST_F(RtmfpHandshake, TwoContextsKeyInBothRolesAndExchangePings) {
  Endpoint& a = new_endpoint();
  Endpoint& b = new_endpoint();
  for (int round = 0; round < 2; ++round) {
    Endpoint& from = round == 0 ? a : b;
    Endpoint& to = round == 0 ? b : a;
    Recorder events;
    Session s = establish(from, to, events);
    ASSERT_EQ(events.events.size(), 2u);
    EXPECT_EQ(events.events[0].code, kSessionEventCreated);
    EXPECT_EQ(events.events[1].code, kSessionEventEstablished);
    ASSERT_GE(to.passive.events.size(), 2u);
    SessionImpl* initiator = from.impl()->find_session(s.id());
    SessionImpl* responder = to.impl()->find_session(to.passive.last.id());
    ASSERT_TRUE(initiator && responder);
    expect_matching_keys(initiator, responder);
    EXPECT_EQ(initiator->mode(), protocol::kModeInitiator);
    EXPECT_EQ(responder->mode(), protocol::kModeResponder);
    EXPECT_EQ(initiator->remote_peer_id(), to.peer_id());

    ping_replies = 0;
    from.tap.sent.clear();
    s.set_ping_reply_callback(&count_ping_reply, nullptr);
    to.passive.last.set_ping_reply_callback(&count_ping_reply, nullptr);
    ASSERT_EQ(s.ping(), 0);
    ASSERT_EQ(to.passive.last.ping(), 0);
    EXPECT_TRUE(run_until([] { return ping_replies == 2; }));
    Opened ping;
    ASSERT_TRUE(open(from.tap.sent.at(0).bytes, initiator->encrypt_key(), &ping));
    EXPECT_EQ(ping.flags & protocol::kFlagMode, protocol::kModeInitiator);
    EXPECT_EQ(ping.log.calls, std::vector<std::string>{"Ping"});
    to.passive.events.clear();
  }
}

// A responder only answers an IHello for its own peer id; the initiator
// resends 4 times, fails with event 4 (session id 0), and a late RHello for
// that tag is refused.
TEST_F(RtmfpHandshake, UnansweredIHelloIsSentFourTimesThenFails) {
  handshake_timing_for_test().checker_interval_ms = 20;
  handshake_timing_for_test().resend_after_us = 40000;
  Endpoint& a = new_endpoint();
  Endpoint& b = new_endpoint();
  std::vector<uint8_t> wrong_id = b.peer_id();
  wrong_id[0] ^= 1;
  Recorder events;
  uint8_t tag[16];
  size_t tag_length = sizeof tag;
  ASSERT_EQ(a.context.connect(b.address().c_str(), wrong_id.data(), wrong_id.size(), &record_event, &events,
                              tag, &tag_length),
            0);
  ASSERT_TRUE(run_until([&] { return !events.events.empty(); }));
  EXPECT_EQ(events.events.size(), 1u);
  EXPECT_EQ(events.events[0].code, kSessionEventHandshakeFailed);
  EXPECT_EQ(events.events[0].session_id, 0u);
  EXPECT_EQ(a.tap.sent.size(), 4u);
  EXPECT_TRUE(b.tap.sent.empty());
  EXPECT_EQ(b.impl()->session_count(), 0u);
  Opened first;
  ASSERT_TRUE(open(a.tap.sent[0].bytes, test_default_key(), &first));
  EXPECT_EQ(first.flags, protocol::kHandshakeFlags);
  EXPECT_EQ(first.log.epd_type, protocol::kEpdPeerId);
  EXPECT_EQ(first.log.tag, std::vector<uint8_t>(tag, tag + 16));

  testing::internal::CaptureStdout();
  std::vector<uint8_t> cookie(32, 1);
  int rc = a.impl()->get_handshake()->on_rhello(b.address().c_str(), protocol::Bytes(tag, 16),
                                              protocol::Bytes(cookie), protocol::Bytes());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, -1);
  EXPECT_NE(out.find("Handshake::OnRHello, invalid echo!"), std::string::npos);
  EXPECT_EQ(a.impl()->session_count(), 0u);
  run_for(100);
  EXPECT_EQ(a.tap.sent.size(), 4u);  // nothing pending any more
}

// A cancelled connect is neither resent nor reported.
TEST_F(RtmfpHandshake, CancelledConnectStaysQuiet) {
  handshake_timing_for_test().checker_interval_ms = 10;
  handshake_timing_for_test().resend_after_us = 10000;
  Endpoint& a = new_endpoint();
  Endpoint& b = new_endpoint();
  std::vector<uint8_t> other(32, 9);
  Recorder events;
  uint8_t tag[16];
  size_t tag_length = sizeof tag;
  ASSERT_EQ(a.context.connect(b.address().c_str(), other.data(), other.size(), &record_event, &events, tag,
                              &tag_length),
            0);
  EXPECT_EQ(a.context.cancel_connect(tag, tag_length), 0);
  EXPECT_EQ(a.context.cancel_connect(tag, tag_length), -1);
  run_for(120);
  EXPECT_EQ(a.tap.sent.size(), 1u);
  EXPECT_TRUE(events.events.empty());
}

// A Forwarded IHello is acted on only inside an established session that
// this endpoint opened to a rendezvous server, and then answered at the
// reply address. From anyone else (a session-0 packet, a peer's session, a
// server session still keying under the default key) it is dropped with a
// line that names the sender.
TEST_F(RtmfpHandshake, ForwardedIHelloIsAnsweredOnlyFromAnEstablishedServerSession) {
  Endpoint& a = new_endpoint();
  Endpoint& server = new_endpoint();
  Endpoint& keying_server = new_endpoint();
  Endpoint& peer = new_endpoint();
  Endpoint& initiator = new_endpoint();  // where the forwarded IHello came from

  Recorder server_events;
  Session to_server = start_server_session(a, server, server_events);
  ASSERT_TRUE(run_until([&] { return server_events.count(kSessionEventEstablished) == 1; }));
  Recorder peer_events;
  Session to_peer = establish(a, peer, peer_events);
  Recorder from_peer_events;
  establish(peer, a, from_peer_events);
  uint32_t from_peer = a.passive.last.id();
  // A server session whose RIKeying is lost stays keying.
  keying_server.tap.on_send = [&](const Sent&) { keying_server.tap.drop = keying_server.tap.sent.size() > 1; };
  Recorder keying_events;
  Session keying = start_server_session(a, keying_server, keying_events);

  SessionImpl* server_session = a.impl()->find_session(to_server.id());
  SessionImpl* keying_session = a.impl()->find_session(keying.id());
  ASSERT_TRUE(server_session && keying_session);
  ASSERT_TRUE(server_session->server_session() && keying_session->server_session());
  ASSERT_EQ(server_session->get_state(), SessionImpl::State::kEstablished);
  ASSERT_EQ(keying_session->get_state(), SessionImpl::State::kKeyingInitiator);
  ASSERT_FALSE(a.impl()->find_session(to_peer.id())->server_session());
  ASSERT_FALSE(a.impl()->find_session(from_peer)->server_session());

  const std::string outside = "Handshake::OnFIHello, outside a session, dropped, sender:";
  const std::string not_server =
      "Handshake::OnFIHello, not from an established server session, dropped, sender:";
  const std::vector<uint8_t> foreign(32, 3);
  struct Case {
    const char* what;
    uint32_t session_id;
    std::string sender;
    std::vector<uint8_t> epd;
    std::string line;  // expected in the log; empty when answered
  };
  const Case cases[] = {
      {"session 0, a stranger", 0, "127.0.0.9:4000", a.peer_id(), outside + "127.0.0.9:4000"},
      {"session 0, the server's address", 0, server.address(), a.peer_id(), outside + server.address()},
      {"session we opened to a peer", to_peer.id(), peer.address(), a.peer_id(), not_server + peer.address()},
      {"session a peer opened to us", from_peer, peer.address(), a.peer_id(), not_server + peer.address()},
      {"server session still keying", keying.id(), keying_server.address(), a.peer_id(),
       not_server + keying_server.address()},
      {"server session, another peer id", to_server.id(), server.address(), foreign,
       "Handshake::OnFIHello, epd does not name this endpoint"},
      {"established server session", to_server.id(), server.address(), a.peer_id(), ""},
  };
  const std::vector<uint8_t> tag(16, 0x42);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionImpl* session = a.impl()->find_session(c.session_id);
    const uint8_t* key = session && session->decrypt_key() ? session->decrypt_key() : test_default_key();
    std::vector<uint8_t> d = fihello_datagram(c.epd, initiator.address(), tag, key, c.session_id);
    a.tap.sent.clear();
    testing::internal::CaptureStdout();
    a.impl()->on_recv(c.sender.c_str(), d.data(), d.size());
    std::string out = testing::internal::GetCapturedStdout();
    if (!c.line.empty()) {
      EXPECT_TRUE(a.tap.sent.empty());
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
      continue;
    }
    ASSERT_EQ(a.tap.sent.size(), 1u);
    EXPECT_EQ(a.tap.sent[0].address, initiator.address());
    Opened rhello;
    ASSERT_TRUE(open(a.tap.sent[0].bytes, test_default_key(), &rhello));
    EXPECT_EQ(rhello.log.calls, std::vector<std::string>{"RHello"});
  }
  EXPECT_EQ(a.impl()->session_count(), 4u);  // nothing was closed or created

  // The forward that was answered, once this endpoint accepts no session.
  ContextConfig initiator_only = a.impl()->config();
  initiator_only.accept_sessions = 0;
  a.context.set_config(initiator_only);
  std::vector<uint8_t> d = fihello_datagram(a.peer_id(), initiator.address(), tag,
                                            a.impl()->find_session(to_server.id())->decrypt_key(), to_server.id());
  a.tap.sent.clear();
  testing::internal::CaptureStdout();
  a.impl()->on_recv(server.address().c_str(), d.data(), d.size());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(a.tap.sent.empty());
  EXPECT_NE(out.find("Handshake::OnFIHello, initiator only, ignored, from:" + initiator.address()), std::string::npos)
      << out;
  EXPECT_EQ(a.impl()->session_count(), 4u);
}

// A URL endpoint discriminator goes out as type 0x0A and is not answered
// by a peer; afterwards this endpoint's RHellos carry its public key, which
// the initiator takes from the certificate.
TEST_F(RtmfpHandshake, UrlEpdAndKeyInRHelloCertificate) {
  Endpoint& a = new_endpoint();
  Endpoint& b = new_endpoint();
  Endpoint& c = new_endpoint();
  const char url[] = "RTMFP://127.0.0.1:1935/app";
  uint8_t tag[16];
  size_t tag_length = sizeof tag;
  ASSERT_EQ(a.context.connect(b.address().c_str(), reinterpret_cast<const uint8_t*>(url), sizeof url - 1,
                              nullptr, nullptr, tag, &tag_length),
            0);
  run_for(50);
  Opened ihello;
  ASSERT_TRUE(open(a.tap.sent.at(0).bytes, test_default_key(), &ihello));
  EXPECT_EQ(ihello.log.epd_type, protocol::kEpdUrl);
  EXPECT_TRUE(b.tap.sent.empty());

  Recorder events;
  Session s = establish(c, a, events);
  Opened rhello;
  ASSERT_TRUE(open(a.tap.sent.at(1).bytes, test_default_key(), &rhello));
  ASSERT_EQ(rhello.log.calls, std::vector<std::string>{"RHello"});
  ASSERT_EQ(rhello.log.certificate.size(), kKeyCertificateSize);
  EXPECT_EQ(rhello.log.certificate[2], 0x1D);
  SessionImpl* initiator = c.impl()->find_session(s.id());
  ASSERT_TRUE(initiator);
  EXPECT_EQ(initiator->remote_public_key(),
            std::vector<uint8_t>(a.impl()->public_key(), a.impl()->public_key() + 128));
  expect_matching_keys(initiator, a.impl()->find_session(a.passive.last.id()));
}

// A Redirect naming two responders (with the same key pair) and two
// "peer gone" entries, sent twice (as a server answers two IHellos): one
// IHello to each of the two in turn, both answer, the connect completes
// once.
TEST_F(RtmfpHandshake, RedirectToTwoAddressesCompletesOnce) {
  Endpoint& a = new_endpoint();
  Endpoint& b1 = new_endpoint();
  Endpoint& b2 = new_endpoint();
  Endpoint& server = new_endpoint();
  b2.impl()->set_key_pair_for_test(b1.impl()->private_key(), b1.impl()->public_key());
  ASSERT_EQ(b1.peer_id(), b2.peer_id());
  std::vector<uint8_t> id = b1.peer_id();
  Recorder events;
  uint8_t tag[16];
  size_t tag_length = sizeof tag;
  ASSERT_EQ(a.context.connect(server.address().c_str(), id.data(), id.size(), &record_event, &events, tag,
                              &tag_length),
            0);
  std::vector<uint8_t> list;
  auto add = [&](uint32_t ip, uint16_t port) {
    list.push_back(0x01);
    for (int i = 3; i >= 0; --i) list.push_back(static_cast<uint8_t>(ip >> (8 * i)));
    list.push_back(static_cast<uint8_t>(port >> 8));
    list.push_back(static_cast<uint8_t>(port));
  };
  auto port = [](const Endpoint& e) {
    return static_cast<uint16_t>(std::stoi(e.address().substr(e.address().rfind(':') + 1)));
  };
  add(0x7F000001, port(b1));
  add(0x00000000, 5000);
  add(0x7F000001, 0);
  add(0x7F000001, port(b2));
  a.tap.sent.clear();
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(a.impl()->get_handshake()->on_redirect(server.address().c_str(), protocol::Bytes(tag, 16),
                                                   protocol::Bytes(list)),
              0);
  ASSERT_EQ(a.tap.sent.size(), 2u);
  EXPECT_EQ(a.tap.sent[0].address, b1.address());
  EXPECT_EQ(a.tap.sent[1].address, b2.address());
  ASSERT_TRUE(run_until([&] { return events.count(2) == 1; }));
  run_for(100);
  EXPECT_EQ(events.count(1), 1);
  EXPECT_EQ(events.count(2), 1);
  EXPECT_EQ(a.impl()->session_count(), 1u);
  EXPECT_EQ(b1.tap.sent.size() + b2.tap.sent.size(), 3u);  // two RHellos, one RIKeying
}

// An IIKeying repeated from the same address reuses its session and gets
// RIKeying again; a forged or expired cookie is ignored; a repeated
// RIKeying changes nothing at the initiator.
TEST_F(RtmfpHandshake, KeyingRepeatsAndCookies) {
  Endpoint& a = new_endpoint();
  Endpoint& b = new_endpoint();
  Recorder events;
  Session s = establish(a, b, events);
  SessionImpl* initiator = a.impl()->find_session(s.id());
  ASSERT_TRUE(initiator);
  std::vector<uint8_t> iikeying;
  for (const Sent& sent : a.tap.sent) {
    Opened o;
    if (open(sent.bytes, test_default_key(), &o) && o.log.calls == std::vector<std::string>{"IIKeying"})
      iikeying = sent.bytes;
  }
  ASSERT_FALSE(iikeying.empty());
  std::vector<uint8_t> encrypt = key16(initiator->encrypt_key());
  SessionImpl* responder = b.impl()->find_session(b.passive.last.id());
  std::vector<uint8_t> responder_key = key16(responder->encrypt_key());

  auto deliver = [&](std::vector<uint8_t> d) { b.impl()->on_recv(a.address().c_str(), d.data(), d.size()); };
  b.tap.sent.clear();
  deliver(iikeying);
  EXPECT_EQ(b.impl()->session_count(), 1u);
  ASSERT_EQ(b.tap.sent.size(), 1u);
  Opened again;
  ASSERT_TRUE(open(b.tap.sent[0].bytes, test_default_key(), &again));
  EXPECT_EQ(again.log.calls, std::vector<std::string>{"RIKeying"});
  EXPECT_EQ(key16(responder->encrypt_key()), responder_key);

  // The same IIKeying from another address does not get a session.
  std::vector<uint8_t> copy = iikeying;
  b.impl()->on_recv("127.0.0.2:4000", copy.data(), copy.size());
  EXPECT_EQ(b.impl()->session_count(), 1u);
  EXPECT_EQ(b.tap.sent.size(), 1u);

  // A cookie this endpoint never issued.
  uint8_t body[512];
  binary::BinaryWriter w(body, sizeof body);
  std::vector<uint8_t> cookie(32, 7), nonce(76, 1);
  ASSERT_EQ(protocol::encode_iikeying_chunk(w, 9, protocol::Bytes(cookie),
                                          protocol::Bytes(a.impl()->public_key(), 128), protocol::Bytes(nonce)),
            0);
  deliver(frame(packet(protocol::kHandshakeFlags, protocol::kChunkTypeIIKeying, body, w.position()),
                test_default_key(), 0));
  EXPECT_EQ(b.impl()->session_count(), 1u);
  EXPECT_EQ(b.tap.sent.size(), 1u);

  // The real cookie once it is more than 60 s old.
  set_clock_offset_us_for_test(61000000);
  deliver(iikeying);
  EXPECT_EQ(b.tap.sent.size(), 1u);
  set_clock_offset_us_for_test(0);

  // Repeated RIKeying at the initiator: no change, no event.
  std::vector<uint8_t> other_nonce(139, 3);
  EXPECT_EQ(initiator->on_rikeying(b.address().c_str(), 77, protocol::Bytes(other_nonce)), 0);
  EXPECT_EQ(key16(initiator->encrypt_key()), encrypt);
  EXPECT_EQ(initiator->remote_session_id(), responder->id());
  EXPECT_EQ(events.events.size(), 2u);
}

// Fixed key pairs whose shared secret starts with a zero byte: the keys are
// derived from the secret without that byte (RFC 7425 §4.6.2) and agree.
TEST_F(RtmfpHandshake, SharedSecretWithLeadingZeroIsUsedUnpadded) {
  const char* a_priv =
      "db5ea551e874a8a39e00ec8dd84519055a40834d6acb57acc1d2a280000ba04ec04ea59d8c5bbfd0e4deef084ffd37af21f4dc9"
      "ccb23e7b50c62f51cdb66f66e4d71cd56784f3af5e362e9572e41efbdedd1952227e53b96fdb35f941eb7689bb2f7cf6943dfc0"
      "e2fbf2d785b2e79480b281d42ab129bafc3cfa51884fcd9e9e";
  const char* b_priv =
      "527a198746209e3cc04f9f946e57c6180ae12bf8095ac59ff7a6b0af275ff8d54450e25f9de61cbcd32a141905f4f52840771a5"
      "e2c5d09e8f6a1e5b36db66c5d4e79a168e90fdb90ed9e330122e349e25acd34adc6c96b5725e90e7983e2eccd3d351b1695f131"
      "3200d69d940d96332f905ef1ccdd8f8d71921f0b6eb21d8cc3";
  Endpoint& a = new_endpoint();
  Endpoint& b = new_endpoint();
  std::vector<uint8_t> ap = from_hex(a_priv), bp = from_hex(b_priv);
  uint8_t a_pub[128], b_pub[128];
  ASSERT_EQ(crypto::dh_public_key(ap.data(), a_pub), 0);
  ASSERT_EQ(crypto::dh_public_key(bp.data(), b_pub), 0);
  a.impl()->set_key_pair_for_test(ap.data(), a_pub);
  b.impl()->set_key_pair_for_test(bp.data(), b_pub);
  std::vector<uint8_t> secret;
  ASSERT_EQ(crypto::dh_compute_secret(ap.data(), b_pub, 128, &secret), 0);
  ASSERT_LT(secret.size(), 128u);

  Recorder events;
  Session s = establish(a, b, events);
  SessionImpl* initiator = a.impl()->find_session(s.id());
  SessionImpl* responder = b.impl()->find_session(b.passive.last.id());
  ASSERT_TRUE(initiator && responder);
  expect_matching_keys(initiator, responder);
  std::vector<uint8_t> expected =
      hmac16(secret, hmac16(responder->self_nonce(), initiator->self_nonce()));
  EXPECT_EQ(key16(initiator->encrypt_key()), key16(expected.data()));
}

// Bad keying input from a peer: a certificate without a usable key makes
// no session and no reply.
TEST_F(RtmfpHandshake, IIKeyingWithoutKeyLeavesNoSession) {
  Endpoint& a = new_endpoint();
  Endpoint& b = new_endpoint();
  // A real RHello from b gives a valid cookie; a's own IIKeying is lost.
  a.tap.on_send = [&](const Sent&) { a.tap.drop = a.tap.sent.size() > 1; };
  std::vector<uint8_t> id = b.peer_id();
  ASSERT_EQ(a.context.connect(b.address().c_str(), id.data(), id.size(), nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_TRUE(run_until([&] { return !b.tap.sent.empty(); }));
  Opened rhello;
  ASSERT_TRUE(open(b.tap.sent[0].bytes, test_default_key(), &rhello));
  ASSERT_EQ(rhello.log.cookie.size(), 32u);
  for (size_t key_length : {size_t{0}, size_t{129}}) {
    std::vector<uint8_t> body;
    body.insert(body.end(), {0, 0, 0, 5, 32});
    body.insert(body.end(), rhello.log.cookie.begin(), rhello.log.cookie.end());
    std::vector<uint8_t> cert = {static_cast<uint8_t>(key_length + 2), 0x1D, 0x02};
    if (key_length + 2 > 127) cert = {0x81, static_cast<uint8_t>((key_length + 2) & 0x7F), 0x1D, 0x02};
    cert.insert(cert.end(), key_length, 0x55);
    body.push_back(static_cast<uint8_t>(cert.size() > 127 ? 0x81 : cert.size()));
    if (cert.size() > 127) body.push_back(static_cast<uint8_t>(cert.size() & 0x7F));
    body.insert(body.end(), cert.begin(), cert.end());
    body.insert(body.end(), {4, 1, 2, 3, 4, 0x58});
    size_t before = b.tap.sent.size();
    std::vector<uint8_t> d =
        frame(packet(protocol::kHandshakeFlags, protocol::kChunkTypeIIKeying, body.data(), body.size()),
              test_default_key(), 0);
    b.impl()->on_recv(a.address().c_str(), d.data(), d.size());
    EXPECT_EQ(b.impl()->session_count(), 0u) << key_length;
    EXPECT_EQ(b.tap.sent.size(), before) << key_length;
  }
}

}  // namespace
}  // namespace rtmfp_test
