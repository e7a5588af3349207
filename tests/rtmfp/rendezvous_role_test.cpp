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
    uint32_t sessionId = 0;
    std::vector<std::string> addresses;
  };
  std::string url;
  std::map<std::string, Registration> peers;
  int urlAsks = 0;
  int peerAsks = 0;

  bool ServesUrl(Bytes u) override {
    ++urlAsks;
    return std::string(u.begin(), u.end()) == url;
  }
  bool FindPeer(Bytes id, uint32_t* sessionId, std::vector<std::string>* addresses) override {
    ++peerAsks;
    auto it = peers.find(hexString(id.data(), static_cast<long>(id.size())));
    if (it == peers.end()) return false;
    *sessionId = it->second.sessionId;
    *addresses = it->second.addresses;
    return true;
  }
};

std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The far end's peer id as Context::PeerId() writes it, or "" when unknown.
std::string RemotePeerIdHex(const Session& s) {
  uint8_t id[32];
  return s.RemotePeerId(id) ? hexString(id, sizeof id) : "";
}

// Chunks of `type` in the datagrams `tap` sent to `to`, opened with `key`.
int CountSent(const Tap& tap, const std::string& to, const uint8_t* key, uint8_t type) {
  int n = 0;
  for (const Sent& s : tap.sent) {
    Opened o;
    if (s.address != to || !Open(s.bytes, key, &o)) continue;
    for (uint8_t t : o.types) n += t == type;
  }
  return n;
}

// The address lists of the Redirects `tap` sent to `to`, one per Redirect.
std::vector<std::vector<std::string>> RedirectsSent(const Tap& tap, const std::string& to) {
  struct Log : protocol::ChunkHandler {
    std::vector<std::vector<std::string>> lists;
    int OnRedirect(const char*, Bytes, Bytes addresses) override {
      std::vector<std::string> list;
      binary::BinaryReader r(addresses.data(), addresses.size());
      protocol::Address a;
      while (r.available() > 0 && protocol::DecodeAddress(r, &a)) list.push_back(protocol::AddressText(a));
      lists.push_back(list);
      return 0;
    }
  } log;
  for (const Sent& s : tap.sent) {
    std::vector<uint8_t> p = s.address == to ? Unframe(s.bytes, TestDefaultKey()) : std::vector<uint8_t>();
    if (p.size() < 2) continue;
    binary::BinaryReader r(p.data() + 2, p.size() - 2);
    protocol::PacketHeader header;
    if (!protocol::DecodePacketHeader(r, &header)) continue;
    while (r.available() >= protocol::kChunkHeaderSize) {
      uint8_t type = r.read8();
      uint16_t length = r.read16();
      const uint8_t* body = r.readBytes(length);
      if (!body) break;
      protocol::DecodeChunk(s.address.c_str(), type, body, length, &log);
    }
  }
  return log.lists;
}

// Two ends of one session: each other's ids and keys.
void ExpectPaired(const SessionImpl* initiator, const SessionImpl* responder) {
  ASSERT_TRUE(initiator->EncryptKey() && responder->DecryptKey());
  EXPECT_EQ(std::memcmp(initiator->EncryptKey(), responder->DecryptKey(), 16), 0);
  EXPECT_EQ(std::memcmp(initiator->DecryptKey(), responder->EncryptKey(), 16), 0);
  EXPECT_EQ(initiator->RemoteSessionId(), responder->Id());
  EXPECT_EQ(responder->RemoteSessionId(), initiator->Id());
}

class RtmfpRendezvousRole : public LoopbackTest {
 protected:
  void SetUp() override {
    LoopbackTest::SetUp();
    saved_ = lumora::settings();
    lumora::lm_settings& s = lumora::settings_for_test();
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
  Endpoint& NewServer() {
    endpoints_.push_back(std::make_unique<Endpoint>(base_, &timer_));
    Endpoint& s = *endpoints_.back();
    s.context.setRendezvousService(&service_);
    EXPECT_EQ(s.Bind(), 0);
    service_.url = "rtmfp://" + s.address() + "/app";
    return s;
  }

  static void Connect(Endpoint& from, const std::string& to, const std::vector<uint8_t>& epd, Recorder& events) {
    uint8_t tag[16];
    size_t tagLength = sizeof tag;
    EXPECT_EQ(from.context.Connect(to.c_str(), epd.data(), epd.size(), &RecordEvent, &events, tag, &tagLength), 0);
  }

  // `client` connects to `server` with the served URL; the session on
  // each side.
  void Register(Endpoint& client, Endpoint& server, Recorder& events, Session* atClient, Session* atServer) {
    int before = server.passive.count(SessionEvent_Established);
    Connect(client, server.address(), Text(service_.url), events);
    ASSERT_TRUE(RunUntil([&] {
      return events.count(SessionEvent_Established) == 1 &&
             server.passive.count(SessionEvent_Established) == before + 1;
    }));
    *atClient = events.last;
    *atServer = server.passive.last;
  }

  TableService service_;
  lumora::lm_settings saved_;
};

// The served URL gets an RHello and an ordinary passive session on the
// server; the client's side is a server session.
TEST_F(RtmfpRendezvousRole, ServedUrlOpensASession) {
  Endpoint& server = NewServer();
  Endpoint& client = NewEndpoint();
  Recorder events;
  Session atClient, atServer;
  Register(client, server, events, &atClient, &atServer);
  EXPECT_EQ(service_.urlAsks, 1);
  EXPECT_EQ(events.count(SessionEvent_Created), 1);
  EXPECT_EQ(server.passive.count(SessionEvent_Created), 1);
  SessionImpl* initiator = client.impl()->FindSession(atClient.Id());
  SessionImpl* responder = server.impl()->FindSession(atServer.Id());
  ASSERT_TRUE(initiator && responder);
  EXPECT_TRUE(initiator->ServerSession());
  EXPECT_EQ(responder->GetState(), SessionImpl::State::kEstablished);
  EXPECT_EQ(responder->RemoteAddress(), client.address());
  EXPECT_EQ(server.impl()->SessionCount(), 1u);
}

// IHellos the server must not answer: the initiator resends, gives up with
// a failed handshake, and the server sent nothing at all.
TEST_F(RtmfpRendezvousRole, UnservedDiscriminatorsAreNotAnswered) {
  HandshakeTiming& t = handshakeTimingForTest();
  t.checkerIntervalMs = 20;
  t.resendAfterUs = 20000;
  t.maxIHelloSends = 3;
  Endpoint& server = NewServer();
  Endpoint& plain = NewEndpoint();  // the same URL, but no service
  const std::string plainUrl = "rtmfp://" + plain.address() + "/app";
  struct Case {
    const char* what;
    Endpoint* to;
    std::vector<uint8_t> epd;
    int urlAsks;
    int peerAsks;
  };
  const Case cases[] = {
      {"a URL the service does not serve", &server, Text("rtmfp://" + server.address() + "/other"), 1, 0},
      {"a peer id nobody registered", &server, std::vector<uint8_t>(32, 0x5A), 0, 1},
      {"the peer id of a 31-byte prefix", &server, std::vector<uint8_t>(31, 0x5A), 0, 0},
      {"a URL at a context without a service", &plain, Text(plainUrl), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Endpoint& client = NewEndpoint();
    service_.urlAsks = service_.peerAsks = 0;
    c.to->tap.sent.clear();
    Recorder events;
    Connect(client, c.to->address(), c.epd, events);
    ASSERT_TRUE(RunUntil([&] { return events.count(SessionEvent_HandshakeFailed) == 1; }));
    EXPECT_EQ(events.count(SessionEvent_Created), 0);
    EXPECT_GE(CountSent(client.tap, c.to->address(), TestDefaultKey(), protocol::ChunkType_IHello), 3);
    EXPECT_TRUE(c.to->tap.sent.empty());
    EXPECT_EQ(c.to->impl()->SessionCount(), 0u);
    // Each IHello asked the service once (the resends too).
    EXPECT_EQ(service_.urlAsks, 3 * c.urlAsks);
    EXPECT_EQ(service_.peerAsks, 3 * c.peerAsks);
  }
}

// C asks S for B's peer id; S redirects C to B's addresses (those that
// parse, eight at most) and forwards the IHello to B in B's session; C and
// B open a session directly, S keeps none with C. Each half is enough on
// its own: the forward alone (no usable address, or B's address cut off)
// and the Redirect alone (B's session unknown to S).
TEST_F(RtmfpRendezvousRole, RegisteredPeerIsReachedThroughTheServer) {
  Endpoint& server = NewServer();
  Endpoint& b = NewEndpoint();
  Recorder bEvents;
  Session bAtB, bAtServer;
  Register(b, server, bEvents, &bAtB, &bAtServer);
  const std::string bId = RemotePeerIdHex(bAtServer);
  ASSERT_EQ(bId, b.context.PeerId());
  const uint8_t* keyToB = server.impl()->FindSession(bAtServer.Id())->EncryptKey();
  std::vector<std::string> ten;
  for (int i = 1; i <= 9; ++i) ten.push_back("127.0.0.9:" + std::to_string(1000 + i));
  ten.push_back(b.address());
  const std::vector<std::string> firstEight(ten.begin(), ten.begin() + 8);
  struct Case {
    const char* what;
    uint32_t sessionId;
    std::vector<std::string> addresses;
    std::vector<std::vector<std::string>> redirects;  // the lists S sends
    int forwards;
  };
  const Case cases[] = {
      {"redirect and forward", bAtServer.Id(), {"not an address", b.address(), "127.0.0.1:5x"}, {{b.address()}}, 1},
      {"forward only", bAtServer.Id(), {"127.0.0.1", "127.0.0.1:70000", "b:1", ""}, {}, 1},
      {"redirect only", 9999, {b.address()}, {{b.address()}}, 0},
      {"ten addresses, eight listed", bAtServer.Id(), ten, {firstEight}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service_.peers[bId] = {c.sessionId, c.addresses};
    Endpoint& initiator = NewEndpoint();
    server.tap.sent.clear();
    size_t bPassive = b.passive.events.size();
    Recorder events;
    std::vector<uint8_t> id(b.peerId());
    Connect(initiator, server.address(), id, events);
    ASSERT_TRUE(RunUntil([&] {
      return events.count(SessionEvent_Established) == 1 && b.passive.events.size() >= bPassive + 2;
    }));
    EXPECT_EQ(RedirectsSent(server.tap, initiator.address()), c.redirects);
    EXPECT_EQ(CountSent(server.tap, initiator.address(), TestDefaultKey(), protocol::ChunkType_RHello), 0);
    EXPECT_EQ(CountSent(server.tap, b.address(), keyToB, protocol::ChunkType_FIHello), c.forwards);
    SessionImpl* atInitiator = initiator.impl()->FindSession(events.last.Id());
    ASSERT_TRUE(atInitiator);
    EXPECT_EQ(atInitiator->RemoteAddress(), b.address());
    SessionImpl* atB = b.impl()->FindSession(b.passive.last.Id());
    ASSERT_TRUE(atB);
    EXPECT_EQ(atB->RemoteAddress(), initiator.address());
    ExpectPaired(atInitiator, atB);
    EXPECT_EQ(server.impl()->SessionCount(), 1u);
    EXPECT_EQ(initiator.impl()->SessionCount(), 1u);
  }
}

// The peer id each side learns: both ends of a session opened through the
// server name each other; the server learns its client's, while the client
// learns none from the server's keyless RHello certificate.
TEST_F(RtmfpRendezvousRole, RemotePeerIdIsTheFarContextsPeerId) {
  Endpoint& server = NewServer();
  Endpoint& b = NewEndpoint();
  Endpoint& c = NewEndpoint();
  Recorder bEvents;
  Session bAtB, bAtServer;
  Register(b, server, bEvents, &bAtB, &bAtServer);
  service_.peers[b.context.PeerId()] = {bAtServer.Id(), {b.address()}};
  Recorder events;
  Connect(c, server.address(), b.peerId(), events);
  ASSERT_TRUE(RunUntil([&] {
    return events.count(SessionEvent_Established) == 1 && b.passive.count(SessionEvent_Established) == 1;
  }));
  Session cAtC = events.last;
  Session cAtB = b.passive.last;
  EXPECT_EQ(RemotePeerIdHex(cAtC), b.context.PeerId());
  EXPECT_EQ(RemotePeerIdHex(cAtB), c.context.PeerId());
  EXPECT_EQ(RemotePeerIdHex(bAtServer), b.context.PeerId());
  EXPECT_EQ(RemotePeerIdHex(bAtB), "");
  EXPECT_NE(b.context.PeerId(), c.context.PeerId());
  cAtC.Close();
  EXPECT_EQ(RemotePeerIdHex(cAtC), "");  // the session is gone
}

// A Redirect takes a token of the RHello limits like an RHello, and one the
// limits refuse forwards nothing either.
TEST_F(RtmfpRendezvousRole, RedirectsShareTheRHelloLimits) {
  Endpoint& server = NewServer();
  Endpoint& b = NewEndpoint();
  Recorder bEvents;
  Session bAtB, bAtServer;
  Register(b, server, bEvents, &bAtB, &bAtServer);
  service_.peers[b.context.PeerId()] = {bAtServer.Id(), {b.address()}};
  const uint8_t* keyToB = server.impl()->FindSession(bAtServer.Id())->EncryptKey();
  server.tap.drop = true;
  server.tap.sent.clear();
  const std::string from = "127.0.0.5:4000";
  const std::vector<uint8_t> tag(16, 0x42);
  std::vector<uint8_t> urlHello(256);
  binary::BinaryWriter w(urlHello.data(), urlHello.size());
  ASSERT_EQ(protocol::EncodeIHelloChunk(w, protocol::kEpdUrl, Text(service_.url), tag), 0);
  std::vector<uint8_t> urlDatagram = Frame(
      Packet(protocol::kHandshakeFlags, protocol::ChunkType_IHello, urlHello.data(), w.position()),
      TestDefaultKey(), 0);
  std::vector<uint8_t> peerDatagram = IHelloDatagram(b.peerId(), tag);
  const int64_t t0 = nowUs() + 1000LL * 1000000;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 28; ++i) {  // 8 RHellos, 12 Redirects with their forwards, then none
    std::vector<uint8_t> d = i < 8 ? urlDatagram : peerDatagram;  // decrypted in place
    SetClockUs(t0);
    server.impl()->OnRecv(from.c_str(), d.data(), d.size());
  }
  std::string out = testing::internal::GetCapturedStdout();
  setClockOffsetUsForTest(0);
  EXPECT_EQ(CountSent(server.tap, from, TestDefaultKey(), protocol::ChunkType_RHello), 8);
  EXPECT_EQ(CountSent(server.tap, from, TestDefaultKey(), protocol::ChunkType_Redirect), 12);
  EXPECT_EQ(CountSent(server.tap, b.address(), keyToB, protocol::ChunkType_FIHello), 12);
  EXPECT_NE(out.find("Handshake::SendRedirect, rate limited (host limit), not sent to:" + from), std::string::npos)
      << out;
}

}  // namespace
}  // namespace rtmfp_test
