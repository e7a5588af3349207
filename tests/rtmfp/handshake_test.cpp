// Handshake and keying between real contexts on 127.0.0.1.
#include <string>

#include "support/hello_packets.h"
#include "support/loopback_pair.h"
#include "support/rtmfp_config.h"

namespace rtmfp_test {
namespace {

std::vector<uint8_t> FromHex(const char* hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return out;
}

std::vector<uint8_t> Hmac16(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
  uint8_t out[32];
  crypto::HmacSha256(key.data(), key.size(), data.data(), data.size(), out);
  return std::vector<uint8_t>(out, out + 32);
}

std::vector<uint8_t> Key16(const uint8_t* k) { return std::vector<uint8_t>(k, k + 16); }

class RtmfpHandshake : public LoopbackTest {
 protected:
  // Opens a session from `from` as to a rendezvous server: a Connect with
  // an rtmfp:// URL to `server`, a plain endpoint that does not answer URL
  // IHellos. The test hands `server` an IHello with the same tag for its
  // own peer id, as from `from`; its RHello completes `from`'s connect.
  // Returns the session once keying is under way (`events` gets event 1,
  // and 2 when it completes).
  Session StartServerSession(Endpoint& from, Endpoint& server, Recorder& events) {
    const char url[] = "rtmfp://127.0.0.1:1935/app";
    uint8_t tag[16];
    size_t tagLength = sizeof tag;
    const auto* epd = reinterpret_cast<const uint8_t*>(url);
    EXPECT_EQ(from.context.Connect(server.address().c_str(), epd, sizeof url - 1, &RecordEvent, &events, tag,
                                   &tagLength),
              0);
    std::vector<uint8_t> ihello = IHelloDatagram(server.peerId(), std::vector<uint8_t>(tag, tag + 16));
    server.impl()->OnRecv(from.address().c_str(), ihello.data(), ihello.size());
    EXPECT_TRUE(RunUntil([&] { return events.count(SessionEvent_Created) == 1; }));
    return events.last;
  }
};

int PingReplies = 0;
void CountPingReply(Session, const uint8_t*, size_t, void*) { ++PingReplies; }

void ExpectMatchingKeys(SessionImpl* initiator, SessionImpl* responder) {
  ASSERT_NE(initiator->EncryptKey(), nullptr);
  ASSERT_NE(responder->EncryptKey(), nullptr);
  EXPECT_EQ(Key16(initiator->EncryptKey()), Key16(responder->DecryptKey()));
  EXPECT_EQ(Key16(initiator->DecryptKey()), Key16(responder->EncryptKey()));
  EXPECT_NE(Key16(initiator->EncryptKey()), Key16(initiator->DecryptKey()));
  EXPECT_EQ(initiator->RemoteSessionId(), responder->Id());
  EXPECT_EQ(responder->RemoteSessionId(), initiator->Id());
}

// Both directions: each context initiates once and responds once; keys
// match, session packets carry mode 1 (initiator) or 2 (responder), and a
// ping in each direction is answered.
TEST_F(RtmfpHandshake, TwoContextsKeyInBothRolesAndExchangePings) {
  Endpoint& a = NewEndpoint();
  Endpoint& b = NewEndpoint();
  for (int round = 0; round < 2; ++round) {
    Endpoint& from = round == 0 ? a : b;
    Endpoint& to = round == 0 ? b : a;
    Recorder events;
    Session s = Establish(from, to, events);
    ASSERT_EQ(events.events.size(), 2u);
    EXPECT_EQ(events.events[0].code, SessionEvent_Created);
    EXPECT_EQ(events.events[1].code, SessionEvent_Established);
    ASSERT_GE(to.passive.events.size(), 2u);
    SessionImpl* initiator = from.impl()->FindSession(s.Id());
    SessionImpl* responder = to.impl()->FindSession(to.passive.last.Id());
    ASSERT_TRUE(initiator && responder);
    ExpectMatchingKeys(initiator, responder);
    EXPECT_EQ(initiator->Mode(), protocol::kModeInitiator);
    EXPECT_EQ(responder->Mode(), protocol::kModeResponder);
    EXPECT_EQ(initiator->RemotePeerId(), to.peerId());

    PingReplies = 0;
    from.tap.sent.clear();
    s.SetPingReplyCallback(&CountPingReply, nullptr);
    to.passive.last.SetPingReplyCallback(&CountPingReply, nullptr);
    ASSERT_EQ(s.Ping(), 0);
    ASSERT_EQ(to.passive.last.Ping(), 0);
    EXPECT_TRUE(RunUntil([] { return PingReplies == 2; }));
    Opened ping;
    ASSERT_TRUE(Open(from.tap.sent.at(0).bytes, initiator->EncryptKey(), &ping));
    EXPECT_EQ(ping.flags & protocol::kFlagMode, protocol::kModeInitiator);
    EXPECT_EQ(ping.log.calls, std::vector<std::string>{"Ping"});
    to.passive.events.clear();
  }
}

// A responder only answers an IHello for its own peer id; the initiator
// resends 4 times, fails with event 4 (session id 0), and a late RHello for
// that tag is refused.
TEST_F(RtmfpHandshake, UnansweredIHelloIsSentFourTimesThenFails) {
  handshakeTimingForTest().checkerIntervalMs = 20;
  handshakeTimingForTest().resendAfterUs = 40000;
  Endpoint& a = NewEndpoint();
  Endpoint& b = NewEndpoint();
  std::vector<uint8_t> wrongId = b.peerId();
  wrongId[0] ^= 1;
  Recorder events;
  uint8_t tag[16];
  size_t tagLength = sizeof tag;
  ASSERT_EQ(a.context.Connect(b.address().c_str(), wrongId.data(), wrongId.size(), &RecordEvent, &events,
                              tag, &tagLength),
            0);
  ASSERT_TRUE(RunUntil([&] { return !events.events.empty(); }));
  EXPECT_EQ(events.events.size(), 1u);
  EXPECT_EQ(events.events[0].code, SessionEvent_HandshakeFailed);
  EXPECT_EQ(events.events[0].sessionId, 0u);
  EXPECT_EQ(a.tap.sent.size(), 4u);
  EXPECT_TRUE(b.tap.sent.empty());
  EXPECT_EQ(b.impl()->SessionCount(), 0u);
  Opened first;
  ASSERT_TRUE(Open(a.tap.sent[0].bytes, TestDefaultKey(), &first));
  EXPECT_EQ(first.flags, protocol::kHandshakeFlags);
  EXPECT_EQ(first.log.epdType, protocol::kEpdPeerId);
  EXPECT_EQ(first.log.tag, std::vector<uint8_t>(tag, tag + 16));

  testing::internal::CaptureStdout();
  std::vector<uint8_t> cookie(32, 1);
  int rc = a.impl()->GetHandshake()->OnRHello(b.address().c_str(), protocol::Bytes(tag, 16),
                                              protocol::Bytes(cookie), protocol::Bytes());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, -1);
  EXPECT_NE(out.find("Handshake::OnRHello, invalid echo!"), std::string::npos);
  EXPECT_EQ(a.impl()->SessionCount(), 0u);
  RunFor(100);
  EXPECT_EQ(a.tap.sent.size(), 4u);  // nothing pending any more
}

// A cancelled connect is neither resent nor reported.
TEST_F(RtmfpHandshake, CancelledConnectStaysQuiet) {
  handshakeTimingForTest().checkerIntervalMs = 10;
  handshakeTimingForTest().resendAfterUs = 10000;
  Endpoint& a = NewEndpoint();
  Endpoint& b = NewEndpoint();
  std::vector<uint8_t> other(32, 9);
  Recorder events;
  uint8_t tag[16];
  size_t tagLength = sizeof tag;
  ASSERT_EQ(a.context.Connect(b.address().c_str(), other.data(), other.size(), &RecordEvent, &events, tag,
                              &tagLength),
            0);
  EXPECT_EQ(a.context.CancelConnect(tag, tagLength), 0);
  EXPECT_EQ(a.context.CancelConnect(tag, tagLength), -1);
  RunFor(120);
  EXPECT_EQ(a.tap.sent.size(), 1u);
  EXPECT_TRUE(events.events.empty());
}

// A Forwarded IHello is acted on only inside an established session that
// this endpoint opened to a rendezvous server, and then answered at the
// reply address. From anyone else (a session-0 packet, a peer's session, a
// server session still keying under the default key) it is dropped with a
// line that names the sender.
TEST_F(RtmfpHandshake, ForwardedIHelloIsAnsweredOnlyFromAnEstablishedServerSession) {
  Endpoint& a = NewEndpoint();
  Endpoint& server = NewEndpoint();
  Endpoint& keyingServer = NewEndpoint();
  Endpoint& peer = NewEndpoint();
  Endpoint& initiator = NewEndpoint();  // where the forwarded IHello came from

  Recorder serverEvents;
  Session toServer = StartServerSession(a, server, serverEvents);
  ASSERT_TRUE(RunUntil([&] { return serverEvents.count(SessionEvent_Established) == 1; }));
  Recorder peerEvents;
  Session toPeer = Establish(a, peer, peerEvents);
  Recorder fromPeerEvents;
  Establish(peer, a, fromPeerEvents);
  uint32_t fromPeer = a.passive.last.Id();
  // A server session whose RIKeying is lost stays keying.
  keyingServer.tap.onSend = [&](const Sent&) { keyingServer.tap.drop = keyingServer.tap.sent.size() > 1; };
  Recorder keyingEvents;
  Session keying = StartServerSession(a, keyingServer, keyingEvents);

  SessionImpl* serverSession = a.impl()->FindSession(toServer.Id());
  SessionImpl* keyingSession = a.impl()->FindSession(keying.Id());
  ASSERT_TRUE(serverSession && keyingSession);
  ASSERT_TRUE(serverSession->ServerSession() && keyingSession->ServerSession());
  ASSERT_EQ(serverSession->GetState(), SessionImpl::State::kEstablished);
  ASSERT_EQ(keyingSession->GetState(), SessionImpl::State::kKeyingInitiator);
  ASSERT_FALSE(a.impl()->FindSession(toPeer.Id())->ServerSession());
  ASSERT_FALSE(a.impl()->FindSession(fromPeer)->ServerSession());

  const std::string outside = "Handshake::OnFIHello, outside a session, dropped, sender:";
  const std::string notServer =
      "Handshake::OnFIHello, not from an established server session, dropped, sender:";
  const std::vector<uint8_t> foreign(32, 3);
  struct Case {
    const char* what;
    uint32_t sessionId;
    std::string sender;
    std::vector<uint8_t> epd;
    std::string line;  // expected in the log; empty when answered
  };
  const Case cases[] = {
      {"session 0, a stranger", 0, "127.0.0.9:4000", a.peerId(), outside + "127.0.0.9:4000"},
      {"session 0, the server's address", 0, server.address(), a.peerId(), outside + server.address()},
      {"session we opened to a peer", toPeer.Id(), peer.address(), a.peerId(), notServer + peer.address()},
      {"session a peer opened to us", fromPeer, peer.address(), a.peerId(), notServer + peer.address()},
      {"server session still keying", keying.Id(), keyingServer.address(), a.peerId(),
       notServer + keyingServer.address()},
      {"server session, another peer id", toServer.Id(), server.address(), foreign,
       "Handshake::OnFIHello, epd does not name this endpoint"},
      {"established server session", toServer.Id(), server.address(), a.peerId(), ""},
  };
  const std::vector<uint8_t> tag(16, 0x42);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionImpl* session = a.impl()->FindSession(c.sessionId);
    const uint8_t* key = session && session->DecryptKey() ? session->DecryptKey() : TestDefaultKey();
    std::vector<uint8_t> d = FIHelloDatagram(c.epd, initiator.address(), tag, key, c.sessionId);
    a.tap.sent.clear();
    testing::internal::CaptureStdout();
    a.impl()->OnRecv(c.sender.c_str(), d.data(), d.size());
    std::string out = testing::internal::GetCapturedStdout();
    if (!c.line.empty()) {
      EXPECT_TRUE(a.tap.sent.empty());
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
      continue;
    }
    ASSERT_EQ(a.tap.sent.size(), 1u);
    EXPECT_EQ(a.tap.sent[0].address, initiator.address());
    Opened rhello;
    ASSERT_TRUE(Open(a.tap.sent[0].bytes, TestDefaultKey(), &rhello));
    EXPECT_EQ(rhello.log.calls, std::vector<std::string>{"RHello"});
  }
  EXPECT_EQ(a.impl()->SessionCount(), 4u);  // nothing was closed or created
}

// A URL endpoint discriminator goes out as type 0x0A and is not answered
// by a peer; afterwards this endpoint's RHellos carry its public key, which
// the initiator takes from the certificate.
TEST_F(RtmfpHandshake, UrlEpdAndKeyInRHelloCertificate) {
  Endpoint& a = NewEndpoint();
  Endpoint& b = NewEndpoint();
  Endpoint& c = NewEndpoint();
  const char url[] = "RTMFP://127.0.0.1:1935/app";
  uint8_t tag[16];
  size_t tagLength = sizeof tag;
  ASSERT_EQ(a.context.Connect(b.address().c_str(), reinterpret_cast<const uint8_t*>(url), sizeof url - 1,
                              nullptr, nullptr, tag, &tagLength),
            0);
  RunFor(50);
  Opened ihello;
  ASSERT_TRUE(Open(a.tap.sent.at(0).bytes, TestDefaultKey(), &ihello));
  EXPECT_EQ(ihello.log.epdType, protocol::kEpdUrl);
  EXPECT_TRUE(b.tap.sent.empty());

  Recorder events;
  Session s = Establish(c, a, events);
  Opened rhello;
  ASSERT_TRUE(Open(a.tap.sent.at(1).bytes, TestDefaultKey(), &rhello));
  ASSERT_EQ(rhello.log.calls, std::vector<std::string>{"RHello"});
  ASSERT_EQ(rhello.log.certificate.size(), kKeyCertificateSize);
  EXPECT_EQ(rhello.log.certificate[2], 0x1D);
  SessionImpl* initiator = c.impl()->FindSession(s.Id());
  ASSERT_TRUE(initiator);
  EXPECT_EQ(initiator->RemotePublicKey(),
            std::vector<uint8_t>(a.impl()->PublicKey(), a.impl()->PublicKey() + 128));
  ExpectMatchingKeys(initiator, a.impl()->FindSession(a.passive.last.Id()));
}

// A Redirect naming two responders (with the same key pair) and two
// "peer gone" entries: IHellos go to the two, both answer, the connect
// completes once.
TEST_F(RtmfpHandshake, RedirectToTwoAddressesCompletesOnce) {
  Endpoint& a = NewEndpoint();
  Endpoint& b1 = NewEndpoint();
  Endpoint& b2 = NewEndpoint();
  Endpoint& server = NewEndpoint();
  b2.impl()->SetKeyPairForTest(b1.impl()->PrivateKey(), b1.impl()->PublicKey());
  ASSERT_EQ(b1.peerId(), b2.peerId());
  std::vector<uint8_t> id = b1.peerId();
  Recorder events;
  uint8_t tag[16];
  size_t tagLength = sizeof tag;
  ASSERT_EQ(a.context.Connect(server.address().c_str(), id.data(), id.size(), &RecordEvent, &events, tag,
                              &tagLength),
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
  EXPECT_EQ(a.impl()->GetHandshake()->OnRedirect(server.address().c_str(), protocol::Bytes(tag, 16),
                                                 protocol::Bytes(list)),
            0);
  ASSERT_EQ(a.tap.sent.size(), 2u);
  EXPECT_EQ(a.tap.sent[0].address, b1.address());
  EXPECT_EQ(a.tap.sent[1].address, b2.address());
  ASSERT_TRUE(RunUntil([&] { return events.count(2) == 1; }));
  RunFor(100);
  EXPECT_EQ(events.count(1), 1);
  EXPECT_EQ(events.count(2), 1);
  EXPECT_EQ(a.impl()->SessionCount(), 1u);
  EXPECT_EQ(b1.tap.sent.size() + b2.tap.sent.size(), 3u);  // two RHellos, one RIKeying
}

// An IIKeying repeated from the same address reuses its session and gets
// RIKeying again; a forged or expired cookie is ignored; a repeated
// RIKeying changes nothing at the initiator.
TEST_F(RtmfpHandshake, KeyingRepeatsAndCookies) {
  Endpoint& a = NewEndpoint();
  Endpoint& b = NewEndpoint();
  Recorder events;
  Session s = Establish(a, b, events);
  SessionImpl* initiator = a.impl()->FindSession(s.Id());
  ASSERT_TRUE(initiator);
  std::vector<uint8_t> iikeying;
  for (const Sent& sent : a.tap.sent) {
    Opened o;
    if (Open(sent.bytes, TestDefaultKey(), &o) && o.log.calls == std::vector<std::string>{"IIKeying"})
      iikeying = sent.bytes;
  }
  ASSERT_FALSE(iikeying.empty());
  std::vector<uint8_t> encrypt = Key16(initiator->EncryptKey());
  SessionImpl* responder = b.impl()->FindSession(b.passive.last.Id());
  std::vector<uint8_t> responderKey = Key16(responder->EncryptKey());

  auto deliver = [&](std::vector<uint8_t> d) { b.impl()->OnRecv(a.address().c_str(), d.data(), d.size()); };
  b.tap.sent.clear();
  deliver(iikeying);
  EXPECT_EQ(b.impl()->SessionCount(), 1u);
  ASSERT_EQ(b.tap.sent.size(), 1u);
  Opened again;
  ASSERT_TRUE(Open(b.tap.sent[0].bytes, TestDefaultKey(), &again));
  EXPECT_EQ(again.log.calls, std::vector<std::string>{"RIKeying"});
  EXPECT_EQ(Key16(responder->EncryptKey()), responderKey);

  // The same IIKeying from another address does not get a session.
  std::vector<uint8_t> copy = iikeying;
  b.impl()->OnRecv("127.0.0.2:4000", copy.data(), copy.size());
  EXPECT_EQ(b.impl()->SessionCount(), 1u);
  EXPECT_EQ(b.tap.sent.size(), 1u);

  // A cookie this endpoint never issued.
  uint8_t body[512];
  binary::BinaryWriter w(body, sizeof body);
  std::vector<uint8_t> cookie(32, 7), nonce(76, 1);
  ASSERT_EQ(protocol::EncodeIIKeyingChunk(w, 9, protocol::Bytes(cookie),
                                          protocol::Bytes(a.impl()->PublicKey(), 128), protocol::Bytes(nonce)),
            0);
  deliver(Frame(Packet(protocol::kHandshakeFlags, protocol::ChunkType_IIKeying, body, w.position()),
                TestDefaultKey(), 0));
  EXPECT_EQ(b.impl()->SessionCount(), 1u);
  EXPECT_EQ(b.tap.sent.size(), 1u);

  // The real cookie once it is more than 60 s old.
  setClockOffsetUsForTest(61000000);
  deliver(iikeying);
  EXPECT_EQ(b.tap.sent.size(), 1u);
  setClockOffsetUsForTest(0);

  // Repeated RIKeying at the initiator: no change, no event.
  std::vector<uint8_t> otherNonce(139, 3);
  EXPECT_EQ(initiator->OnRIKeying(b.address().c_str(), 77, protocol::Bytes(otherNonce)), 0);
  EXPECT_EQ(Key16(initiator->EncryptKey()), encrypt);
  EXPECT_EQ(initiator->RemoteSessionId(), responder->Id());
  EXPECT_EQ(events.events.size(), 2u);
}

// Fixed key pairs whose shared secret starts with a zero byte: the keys are
// derived from the secret without that byte (RFC 7425 §4.6.2) and agree.
TEST_F(RtmfpHandshake, SharedSecretWithLeadingZeroIsUsedUnpadded) {
  const char* aPriv =
      "db5ea551e874a8a39e00ec8dd84519055a40834d6acb57acc1d2a280000ba04ec04ea59d8c5bbfd0e4deef084ffd37af21f4dc9"
      "ccb23e7b50c62f51cdb66f66e4d71cd56784f3af5e362e9572e41efbdedd1952227e53b96fdb35f941eb7689bb2f7cf6943dfc0"
      "e2fbf2d785b2e79480b281d42ab129bafc3cfa51884fcd9e9e";
  const char* bPriv =
      "527a198746209e3cc04f9f946e57c6180ae12bf8095ac59ff7a6b0af275ff8d54450e25f9de61cbcd32a141905f4f52840771a5"
      "e2c5d09e8f6a1e5b36db66c5d4e79a168e90fdb90ed9e330122e349e25acd34adc6c96b5725e90e7983e2eccd3d351b1695f131"
      "3200d69d940d96332f905ef1ccdd8f8d71921f0b6eb21d8cc3";
  Endpoint& a = NewEndpoint();
  Endpoint& b = NewEndpoint();
  std::vector<uint8_t> ap = FromHex(aPriv), bp = FromHex(bPriv);
  uint8_t aPub[128], bPub[128];
  ASSERT_EQ(crypto::DhPublicKey(ap.data(), aPub), 0);
  ASSERT_EQ(crypto::DhPublicKey(bp.data(), bPub), 0);
  a.impl()->SetKeyPairForTest(ap.data(), aPub);
  b.impl()->SetKeyPairForTest(bp.data(), bPub);
  std::vector<uint8_t> secret;
  ASSERT_EQ(crypto::DhComputeSecret(ap.data(), bPub, 128, &secret), 0);
  ASSERT_LT(secret.size(), 128u);

  Recorder events;
  Session s = Establish(a, b, events);
  SessionImpl* initiator = a.impl()->FindSession(s.Id());
  SessionImpl* responder = b.impl()->FindSession(b.passive.last.Id());
  ASSERT_TRUE(initiator && responder);
  ExpectMatchingKeys(initiator, responder);
  std::vector<uint8_t> expected =
      Hmac16(secret, Hmac16(responder->SelfNonce(), initiator->SelfNonce()));
  EXPECT_EQ(Key16(initiator->EncryptKey()), Key16(expected.data()));
}

// Bad keying input from a peer: a certificate without a usable key makes
// no session and no reply.
TEST_F(RtmfpHandshake, IIKeyingWithoutKeyLeavesNoSession) {
  Endpoint& a = NewEndpoint();
  Endpoint& b = NewEndpoint();
  // A real RHello from b gives a valid cookie; a's own IIKeying is lost.
  a.tap.onSend = [&](const Sent&) { a.tap.drop = a.tap.sent.size() > 1; };
  std::vector<uint8_t> id = b.peerId();
  ASSERT_EQ(a.context.Connect(b.address().c_str(), id.data(), id.size(), nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_TRUE(RunUntil([&] { return !b.tap.sent.empty(); }));
  Opened rhello;
  ASSERT_TRUE(Open(b.tap.sent[0].bytes, TestDefaultKey(), &rhello));
  ASSERT_EQ(rhello.log.cookie.size(), 32u);
  for (size_t keyLength : {size_t{0}, size_t{129}}) {
    std::vector<uint8_t> body;
    body.insert(body.end(), {0, 0, 0, 5, 32});
    body.insert(body.end(), rhello.log.cookie.begin(), rhello.log.cookie.end());
    std::vector<uint8_t> cert = {static_cast<uint8_t>(keyLength + 2), 0x1D, 0x02};
    if (keyLength + 2 > 127) cert = {0x81, static_cast<uint8_t>((keyLength + 2) & 0x7F), 0x1D, 0x02};
    cert.insert(cert.end(), keyLength, 0x55);
    body.push_back(static_cast<uint8_t>(cert.size() > 127 ? 0x81 : cert.size()));
    if (cert.size() > 127) body.push_back(static_cast<uint8_t>(cert.size() & 0x7F));
    body.insert(body.end(), cert.begin(), cert.end());
    body.insert(body.end(), {4, 1, 2, 3, 4, 0x58});
    size_t before = b.tap.sent.size();
    std::vector<uint8_t> d =
        Frame(Packet(protocol::kHandshakeFlags, protocol::ChunkType_IIKeying, body.data(), body.size()),
              TestDefaultKey(), 0);
    b.impl()->OnRecv(a.address().c_str(), d.data(), d.size());
    EXPECT_EQ(b.impl()->SessionCount(), 0u) << keyLength;
    EXPECT_EQ(b.tap.sent.size(), before) << keyLength;
  }
}

}  // namespace
}  // namespace rtmfp_test
