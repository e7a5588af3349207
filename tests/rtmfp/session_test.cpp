// Established sessions on 127.0.0.1: RTT estimation, keep-alive and idle
// failure, peer close, user-data routing to receive flows and acks to send
// flows (with minimal flows), and packet HMAC and session sequence numbers
// when the responder's nonce asks for them.
#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "support/loopback_pair.h"
#include "rtmfp/src/packet_protection.h"
#include "support/rtmfp_config.h"

namespace rtmfp_test {
namespace {

struct MinimalRecvFlow : RecvFlow {
  explicit MinimalRecvFlow(uint32_t id) : id_(id) {}
  uint32_t FlowId() const override { return id_; }
  void SetCallback(RecvFlowMessageCallback, void*) override {}
  int OnUserData(const protocol::UserDataHeader& h, const uint8_t* data, size_t length) override {
    received.push_back({h.sequenceNumber, std::string(reinterpret_cast<const char*>(data), length)});
    return 0;
  }
  void Close() override {}
  uint32_t id_;
  std::vector<std::pair<uint32_t, std::string>> received;
};

struct MinimalSendFlow : SendFlow {
  explicit MinimalSendFlow(uint32_t id) : id_(id) {}
  uint32_t FlowId() const override { return id_; }
  int Write(const uint8_t*, size_t) override { return 0; }
  int OnRangeAck(uint64_t, uint32_t cumulativeAck, const std::vector<protocol::AckRange>*) override {
    acks.push_back(cumulativeAck);
    return 0;
  }
  void Close() override {}
  uint32_t id_;
  std::vector<uint32_t> acks;
};

struct MinimalFactory : FlowFactory {
  std::unique_ptr<SendFlow> NewSendFlow(SessionImpl*, TimerImpl*, uint32_t id, int32_t,
                                        std::span<const uint8_t>) override {
    auto f = std::make_unique<MinimalSendFlow>(id);
    lastSend = f.get();
    return f;
  }
  std::unique_ptr<RecvFlow> NewRecvFlow(SessionImpl*, TimerImpl*, uint32_t id) override {
    auto f = std::make_unique<MinimalRecvFlow>(id);
    lastRecv = f.get();
    return f;
  }
  MinimalSendFlow* lastSend = nullptr;
  MinimalRecvFlow* lastRecv = nullptr;
};

class RtmfpSession : public LoopbackTest {};

// The estimator examples: 100 ms then 60 ms; erto never below 250 ms.
TEST_F(RtmfpSession, RttEstimator) {
  Endpoint& a = NewEndpoint();
  SessionImpl* s = a.impl()->CreateSession();
  EXPECT_EQ(s->Mrto(), 250);
  EXPECT_EQ(s->Erto(), 200);
  struct Step {
    int32_t sample, srtt, rttvar, mrto, erto;
  };
  for (const Step& step : {Step{100000, 100000, 50000, 320, 320}, Step{60000, 95000, 47500, 305, 305}}) {
    s->UpdateRtt(step.sample);
    EXPECT_EQ(s->Rtt(), step.sample);
    EXPECT_EQ(s->SRTT(), step.srtt);
    EXPECT_EQ(s->RttVar(), step.rttvar);
    EXPECT_EQ(s->Mrto(), step.mrto);
    EXPECT_EQ(s->Erto(), step.erto);
  }
  SessionImpl* t = a.impl()->CreateSession();
  t->UpdateRtt(10000);
  EXPECT_EQ(t->RttVar(), 5000);
  EXPECT_EQ(t->Mrto(), 50);
  EXPECT_EQ(t->Erto(), 250);
}

// The first timestamp echo gives the only echo sample: an echo of "now" is
// one tick (4 ms), a later echo changes nothing, an echo from the future
// gives no sample.
TEST_F(RtmfpSession, FirstRttSampleFromTimestampEcho) {
  Endpoint& a = NewEndpoint();
  Endpoint& b = NewEndpoint();
  protocol::PacketHeader h;
  h.flags = protocol::kFlagTimestamp | protocol::kFlagTimestampEcho;
  h.timestampEcho = static_cast<uint16_t>(nowTs4m() - 10);
  SessionImpl* unkeyed = a.impl()->CreateSession();
  unkeyed->OnPacket("127.0.0.1:1", h);
  EXPECT_EQ(unkeyed->Rtt(), 0);  // no sample before the keys

  Recorder events;
  SessionImpl* s = a.impl()->FindSession(Establish(a, b, events).Id());
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Rtt(), 0);
  h.timestampEcho = static_cast<uint16_t>(nowTs4m() + 100);
  s->OnPacket("127.0.0.1:1", h);
  EXPECT_EQ(s->Rtt(), 0);
  testing::internal::CaptureStdout();
  uint16_t before = nowTs4m();
  h.timestampEcho = before;
  s->OnPacket("127.0.0.1:1", h);
  bool sameTick = nowTs4m() == before;
  std::string out = testing::internal::GetCapturedStdout();
  if (sameTick) {
    EXPECT_NE(out.find("rtt_ticks=0"), std::string::npos);
  }
  int32_t first = s->Rtt();
  EXPECT_EQ(first, 4000);  // zero ticks count as one
  h.timestampEcho = static_cast<uint16_t>(nowTs4m() - 50);
  s->OnPacket("127.0.0.1:1", h);
  EXPECT_EQ(s->Rtt(), first);
  EXPECT_EQ(s->SRTT(), first);
}

// Keep-alive: pings while the peer answers; once it goes silent for the
// idle limit, event 5, once.
TEST_F(RtmfpSession, IdlePeerFailsWithEvent5) {
  sessionTimingForTest().clientKeepAliveMs = 50;
  sessionTimingForTest().serverKeepAliveMs = 50;
  Endpoint& a = NewEndpoint();
  Endpoint& b = NewEndpoint();
  Recorder events;
  Session s = Establish(a, b, events);
  SessionImpl* initiator = a.impl()->FindSession(s.Id());
  ASSERT_TRUE(initiator);
  EXPECT_EQ(initiator->IdleLimitMs(), 150);
  RunFor(250);
  EXPECT_EQ(events.count(SessionEvent_IdleTimeout), 0);  // pings answered
  b.tap.drop = true;
  a.tap.sent.clear();
  ASSERT_TRUE(RunUntil([&] { return events.count(SessionEvent_IdleTimeout) == 1; }, 2000));
  EXPECT_GE(a.tap.sent.size(), 2u);  // pings went out meanwhile
  RunFor(150);
  EXPECT_EQ(events.count(SessionEvent_IdleTimeout), 1);
  EXPECT_TRUE(s.Valid());  // the callback decides; it did not close
  EXPECT_EQ(s.Close(), 0);
  EXPECT_FALSE(s.Valid());
}

// The peer closes: its close request is acknowledged before event 3.
TEST_F(RtmfpSession, PeerCloseIsAcknowledgedThenReported) {
  Endpoint& a = NewEndpoint();
  Endpoint& b = NewEndpoint();
  Recorder events;
  Session s = Establish(a, b, events);
  SessionImpl* initiator = a.impl()->FindSession(s.Id());
  std::vector<uint8_t> key(initiator->EncryptKey(), initiator->EncryptKey() + 16);
  std::vector<std::string> order;
  a.tap.onSend = [&](const Sent&) {
    order.push_back(events.count(SessionEvent_PeerClosed) == 0 ? "before event" : "after event");
  };
  size_t eventsBefore = events.events.size();
  ASSERT_EQ(b.passive.last.Close(), 0);
  EXPECT_EQ(b.impl()->SessionCount(), 0u);
  ASSERT_TRUE(RunUntil([&] { return events.count(SessionEvent_PeerClosed) == 1; }));
  ASSERT_EQ(events.events.size(), eventsBefore + 1);
  ASSERT_EQ(a.tap.sent.size() > 0, true);
  Opened ack;
  ASSERT_TRUE(Open(a.tap.sent.back().bytes, key.data(), &ack));
  EXPECT_EQ(ack.types, std::vector<uint8_t>{protocol::ChunkType_CloseAck});
  EXPECT_EQ(order, std::vector<std::string>{"before event"});
  EXPECT_EQ(s.Close(), 0);
}

// Closing a context sends its sessions' close requests before the socket goes.
TEST_F(RtmfpSession, ContextCloseClosesPeerSessions) {
  Endpoint& a = NewEndpoint();
  Endpoint& b = NewEndpoint();
  Recorder events;
  Session s = Establish(a, b, events);
  uint32_t ip = 0;
  uint16_t port = 0;
  ASSERT_EQ(s.RemoteAddress(&ip, &port), 0);
  EXPECT_EQ(ip, htonl(0x7F000001));
  EXPECT_EQ(b.address(), "127.0.0.1:" + std::to_string(port));
  b.context.Close();  // b's handles are void from here on
  ASSERT_TRUE(RunUntil([&] { return events.count(SessionEvent_PeerClosed) == 1; }));
  EXPECT_EQ(s.Close(), 0);
  EXPECT_EQ(s.RemoteAddress(&ip, &port), -1);
  EXPECT_EQ(ip, 0u);
}

// Without any callback the session closes itself on a close request.
TEST_F(RtmfpSession, CloseRequestWithoutCallbackClosesSession) {
  Endpoint& a = NewEndpoint();
  Endpoint& b = NewEndpoint();
  Recorder events;
  Session s = Establish(a, b, events);
  a.impl()->GetHandshake()->SetPassiveCallback(nullptr, nullptr);
  SessionImpl* initiator = a.impl()->FindSession(s.Id());
  initiator->SetOnNewSession(nullptr, nullptr);
  ASSERT_EQ(b.passive.last.Close(), 0);
  EXPECT_TRUE(RunUntil([&] { return a.impl()->SessionCount() == 0; }));
}

RecvFlowHandle AcceptFlow(uint32_t sessionId, uint32_t flowId, const uint8_t*, size_t, void* user) {
  auto* context = static_cast<ContextImpl*>(user);
  return Session(sessionId, context).CreateRecvFlow(flowId);
}

RecvFlowHandle RefuseFlow(uint32_t, uint32_t, const uint8_t*, size_t, void*) { return {}; }

// User data reaches the one receive flow; a second flow id is dropped; a
// flow nobody accepts is answered with a flow exception; acks reach send
// flows, unknown ones are refused.
TEST_F(RtmfpSession, UserDataAndAckRouting) {
  Endpoint& a = NewEndpoint();
  Endpoint& b = NewEndpoint();
  MinimalFactory factory;
  a.context.Impl()->SetFlowFactory(&factory);
  b.context.Impl()->SetFlowFactory(&factory);
  Recorder events;
  Session s = Establish(a, b, events);
  SessionImpl* sender = a.impl()->FindSession(s.Id());
  SessionImpl* receiver = b.impl()->FindSession(b.passive.last.Id());
  ASSERT_TRUE(sender && receiver);

  auto send = [&](uint32_t flowId, uint32_t seq, const char* text) {
    protocol::UserDataHeader h;
    h.flowId = flowId;
    h.sequenceNumber = seq;
    h.fsnOffset = seq;
    return sender->SendUserData(h, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
  };

  // No callback: a flow exception for flow 4 comes back.
  b.tap.sent.clear();
  ASSERT_EQ(send(4, 1, "nobody"), 0);
  ASSERT_TRUE(RunUntil([&] { return !b.tap.sent.empty(); }));
  Opened exception;
  ASSERT_TRUE(Open(b.tap.sent[0].bytes, receiver->EncryptKey(), &exception));
  EXPECT_EQ(exception.types, std::vector<uint8_t>{protocol::ChunkType_Exception});
  EXPECT_EQ(exception.flags & protocol::kFlagMode, protocol::kModeResponder);
  ASSERT_TRUE(RunUntil([&] { return events.count(SessionEvent_FlowException) == 1; }));

  // A refusing callback: exception again.
  b.passive.last.SetRecvFlowCallback(&RefuseFlow, nullptr);
  b.tap.sent.clear();
  ASSERT_EQ(send(4, 1, "refused"), 0);
  ASSERT_TRUE(RunUntil([&] { return !b.tap.sent.empty(); }));

  // An accepting callback: flow 3 is created and gets its data.
  b.passive.last.SetRecvFlowCallback(&AcceptFlow, b.impl());
  ASSERT_EQ(send(3, 1, "first"), 0);
  ASSERT_EQ(send(3, 2, "second"), 0);
  ASSERT_TRUE(RunUntil([&] { return factory.lastRecv && factory.lastRecv->received.size() == 2; }));
  EXPECT_EQ(factory.lastRecv->received[1], (std::pair<uint32_t, std::string>{2, "second"}));

  // Flow 5 while flow 3 is open: dropped, no exception.
  b.tap.sent.clear();
  ASSERT_EQ(send(5, 1, "extra"), 0);
  ASSERT_EQ(send(3, 3, "third"), 0);
  ASSERT_TRUE(RunUntil([&] { return factory.lastRecv->received.size() == 3; }));
  EXPECT_TRUE(b.tap.sent.empty());
  EXPECT_EQ(receiver->FindRecvFlow(5), nullptr);

  // A signature must be whole options (length, type, value) without an end
  // marker, or the flow's first chunk would not decode at the peer.
  struct SignatureCase {
    std::vector<uint8_t> bytes;
    bool accepted;
  } signatures[] = {
      {{}, true},
      {{0x05, 0x00, 'a', 'b', 'c', 'd'}, true},           // one option of type 0
      {{0x02, 0x00, 'a', 0x01, 0x0A}, true},              // two options
      {{'a', 'b', 'c'}, false},                           // raw bytes
      {{0x00}, false},                                    // an end marker
      {{0x05, 0x00, 'a'}, false},                         // cut short
      {{0x02, 0x00, 'a', 0x00, 0x03, 0x00, 'b', 'c'}, false},  // marker inside
  };
  for (const SignatureCase& c : signatures) {
    EXPECT_EQ(s.CreateSendFlow(0, c.bytes).Valid(), c.accepted) << c.bytes.size();
  }

  // Acks: to the send flow that exists, refused for another.
  SendFlowHandle flow = s.CreateSendFlow(0, {});
  ASSERT_TRUE(flow.Valid());
  ASSERT_EQ(receiver->SendRangeAck(static_cast<uint32_t>(flow.flowId), 65536, 9, {}), 0);
  ASSERT_TRUE(RunUntil([&] { return factory.lastSend && factory.lastSend->acks.size() == 1; }));
  EXPECT_EQ(factory.lastSend->acks[0], 9u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(sender->OnRangeAck(b.address().c_str(), 9, 0, 0, nullptr), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("unknown flowid:9 in onrangeack"), std::string::npos);

  // Handles outlive their session harmlessly.
  EXPECT_EQ(s.Close(), 0);
  EXPECT_EQ(flow.Write(reinterpret_cast<const uint8_t*>("x"), 1), -1);
  EXPECT_FALSE(s.CreateSendFlow(0, {}).Valid());
  EXPECT_EQ(s.Ping(), -1);
}

// The keying retry gives up after three resends with event 4, once.
TEST_F(RtmfpSession, KeyingRetriesExhaustedFailWithEvent4) {
  sessionTimingForTest().keyingRetryMs = 20;
  Endpoint& a = NewEndpoint();
  Endpoint& b = NewEndpoint();
  // b answers the IHello; everything after its RHello is lost.
  b.tap.onSend = [&](const Sent&) { b.tap.drop = b.tap.sent.size() > 1; };
  Recorder events;
  std::vector<uint8_t> id = b.peerId();
  ASSERT_EQ(a.context.Connect(b.address().c_str(), id.data(), id.size(), &RecordEvent, &events, nullptr,
                              nullptr),
            0);
  ASSERT_TRUE(RunUntil([&] { return events.count(SessionEvent_HandshakeFailed) == 1; }));
  RunFor(100);
  EXPECT_EQ(events.count(SessionEvent_HandshakeFailed), 1);
  int iikeyings = 0;
  for (const Sent& sent : a.tap.sent) {
    Opened o;
    if (Open(sent.bytes, TestDefaultKey(), &o) && o.log.calls == std::vector<std::string>{"IIKeying"}) {
      ++iikeyings;
      EXPECT_EQ(o.flags, protocol::kHandshakeFlags);
    }
  }
  EXPECT_EQ(iikeyings, 4);
}

// The responder's first RIKeying fails at the socket: the initiator repeats
// its IIKeying, the repeat is answered, and the responder reports the
// session as established exactly once (it is keyed from the first IIKeying).
TEST_F(RtmfpSession, RIKeyingSendFailureStillReportsThePassiveSessionOnce) {
  sessionTimingForTest().keyingRetryMs = 20;
  Endpoint& a = NewEndpoint();
  Endpoint& b = NewEndpoint();
  // b's sends: the RHello goes out, the first RIKeying fails.
  b.tap.onSend = [&](const Sent&) { b.tap.failSends = b.tap.sent.size() == 2 ? 1 : 0; };
  Recorder events;
  Establish(a, b, events);
  RunFor(100);
  EXPECT_EQ(events.count(SessionEvent_Established), 1);
  EXPECT_EQ(b.passive.count(SessionEvent_Established), 1);
  int rikeyings = 0;
  for (const Sent& sent : b.tap.sent) {
    Opened o;
    if (Open(sent.bytes, TestDefaultKey(), &o) && o.log.calls == std::vector<std::string>{"RIKeying"})
      ++rikeyings;
  }
  EXPECT_EQ(rikeyings, 2);  // the failed one and the answer to the repeat
}

// ---------------------------------------------------------------- HMAC and SSEQ

// What one end sends with, derived here from the DH values and both nonces
// (RFC 7425 §4.6.3-4.6.4), independently of the session's own derivation.
struct SenderKeys {
  uint8_t encrypt[32];
  uint8_t hmac[32];
};

SenderKeys DeriveSenderKeys(ContextImpl* context, SessionImpl* session, const std::vector<uint8_t>& farNonce) {
  SenderKeys k{};
  std::vector<uint8_t> secret;
  const std::vector<uint8_t>& remote = session->RemotePublicKey();
  EXPECT_EQ(crypto::DhComputeSecret(context->PrivateKey(), remote.data(), remote.size(), &secret), 0);
  const std::vector<uint8_t>& nearNonce = session->SelfNonce();
  uint8_t inner[32];
  crypto::HmacSha256(farNonce.data(), farNonce.size(), nearNonce.data(), nearNonce.size(), inner);
  crypto::HmacSha256(secret.data(), secret.size(), inner, sizeof inner, k.encrypt);
  crypto::HmacSha256(secret.data(), secret.size(), k.encrypt, sizeof k.encrypt, k.hmac);
  return k;
}

// Reads a session datagram in the layout of RFC 7425 §4.7.2: cipher blocks
// and then `hmacLength` bytes of HMAC (0: a checksum inside instead); the
// plaintext starts with a VLU sequence number when `sseq`.
bool OpenSession(const std::vector<uint8_t>& d, const SenderKeys& k, size_t hmacLength, bool sseq,
                 uint64_t* sequence, Opened* out) {
  if (d.size() < 4 + 16 + hmacLength || (d.size() - 4 - hmacLength) % 16 != 0) return false;
  std::vector<uint8_t> blocks(d.begin() + 4, d.end() - static_cast<long>(hmacLength));
  if (hmacLength > 0) {
    uint8_t mac[32];
    crypto::HmacSha256(k.hmac, sizeof k.hmac, blocks.data(), blocks.size(), mac);
    if (std::memcmp(mac, d.data() + 4 + blocks.size(), hmacLength) != 0) return false;
  }
  if (protocol::Decrypt(k.encrypt, 16, blocks.data(), blocks.size()) != 0) return false;
  binary::BinaryReader r(blocks.data(), blocks.size());
  if (sseq) *sequence = r.readVLU();
  if (hmacLength == 0) {
    uint16_t stored = r.read16();
    if (stored != protocol::Checksum(r.current(), r.available())) return false;
  }
  return r.error() == binary::E_NONE && ParsePacket(r, out);
}

void CountReply(Session, const uint8_t*, size_t, void* user) { ++*static_cast<int*>(user); }

struct Hook {
  uint8_t hmacFlags, hmacLength, sseqFlags;
};

// A responder whose nonce requests HMAC and sequence numbers: the session
// comes up, pings and user data flow both ways, and every packet under the
// session keys carries exactly what was negotiated for its direction (the
// keying packets under the default key carry neither). With a responder
// that only requests (our side then signs and numbers, it does not), one
// that also always sends both, with a length of its own, and one that
// wants sequence numbers only (checksums stay).
TEST_F(RtmfpSession, RequestedHmacAndSequenceNumbersOnTheWire) {
  for (Hook hook : {Hook{kNegotiateRequest, 0, kNegotiateRequest},
                    Hook{kNegotiateSendAlways | kNegotiateSendOnRequest | kNegotiateRequest, 16,
                         kNegotiateSendAlways | kNegotiateRequest},
                    Hook{0, 0, kNegotiateSendAlways | kNegotiateRequest}}) {
    SCOPED_TRACE(testing::Message() << "responder flags " << int(hook.hmacFlags) << "/" << int(hook.sseqFlags));
    Endpoint& a = NewEndpoint();
    Endpoint& b = NewEndpoint();
    b.impl()->SetResponderNegotiationForTest(hook.hmacFlags, hook.hmacLength, hook.sseqFlags);
    MinimalFactory factoryA, factoryB;
    a.context.Impl()->SetFlowFactory(&factoryA);
    b.context.Impl()->SetFlowFactory(&factoryB);
    Recorder events;
    Session s = Establish(a, b, events);
    SessionImpl* initiator = a.impl()->FindSession(s.Id());
    SessionImpl* responder = b.impl()->FindSession(b.passive.last.Id());
    ASSERT_TRUE(initiator && responder);
    const Negotiated& ours = initiator->Protection().Settings();
    const Negotiated& theirs = responder->Protection().Settings();
    // Ours on the responder's request, with our nonce's length; its own
    // when it always sends.
    EXPECT_EQ(ours.sendHmacLength, (hook.hmacFlags & kNegotiateRequest) ? 10u : 0u);
    EXPECT_EQ(ours.sendSseq, (hook.sseqFlags & kNegotiateRequest) != 0);
    EXPECT_EQ(ours.recvHmacLength, (hook.hmacFlags & kNegotiateSendAlways) ? hook.hmacLength : 0u);
    EXPECT_EQ(ours.recvSseq, (hook.sseqFlags & kNegotiateSendAlways) != 0);
    EXPECT_EQ(theirs.sendHmacLength, ours.recvHmacLength);
    EXPECT_EQ(theirs.recvHmacLength, ours.sendHmacLength);
    EXPECT_EQ(theirs.sendSseq, ours.recvSseq);
    EXPECT_EQ(theirs.recvSseq, ours.sendSseq);

    SenderKeys keysA = DeriveSenderKeys(a.impl(), initiator, responder->SelfNonce());
    SenderKeys keysB = DeriveSenderKeys(b.impl(), responder, initiator->SelfNonce());
    ASSERT_EQ(std::memcmp(keysA.encrypt, initiator->EncryptKey(), 16), 0);
    ASSERT_EQ(std::memcmp(keysB.encrypt, responder->EncryptKey(), 16), 0);
    // Up to here only handshake and keying packets went out, in the format
    // of the default key.
    for (Endpoint* e : {&a, &b}) {
      for (const Sent& sent : e->tap.sent) {
        Opened o;
        EXPECT_TRUE(Open(sent.bytes, TestDefaultKey(), &o));
      }
    }
    size_t firstA = a.tap.sent.size();
    size_t firstB = b.tap.sent.size();

    int repliesA = 0, repliesB = 0;
    s.SetPingReplyCallback(&CountReply, &repliesA);
    b.passive.last.SetPingReplyCallback(&CountReply, &repliesB);
    b.passive.last.SetRecvFlowCallback(&AcceptFlow, b.impl());
    s.SetRecvFlowCallback(&AcceptFlow, a.impl());
    protocol::UserDataHeader h;
    h.flowId = 3;
    h.sequenceNumber = h.fsnOffset = 1;
    ASSERT_EQ(initiator->SendUserData(h, reinterpret_cast<const uint8_t*>("to b"), 4), 0);
    h.flowId = 4;
    ASSERT_EQ(responder->SendUserData(h, reinterpret_cast<const uint8_t*>("to a, longer than a block"), 25), 0);
    ASSERT_EQ(s.Ping(), 0);
    ASSERT_EQ(b.passive.last.Ping(), 0);
    ASSERT_TRUE(RunUntil([&] {
      return repliesA == 1 && repliesB == 1 && factoryA.lastRecv && factoryA.lastRecv->received.size() == 1 &&
             factoryB.lastRecv && factoryB.lastRecv->received.size() == 1;
    }));
    EXPECT_EQ(factoryB.lastRecv->received[0].second, "to b");
    EXPECT_EQ(factoryA.lastRecv->received[0].second, "to a, longer than a block");

    struct Direction {
      Endpoint* from;
      size_t first;
      const SenderKeys* keys;
      size_t hmacLength;
      bool sseq;
      uint8_t mode;
      uint32_t toSessionId;
    };
    for (const Direction& dir :
         {Direction{&a, firstA, &keysA, ours.sendHmacLength, ours.sendSseq, protocol::kModeInitiator, responder->Id()},
          Direction{&b, firstB, &keysB, theirs.sendHmacLength, theirs.sendSseq, protocol::kModeResponder,
                    initiator->Id()}}) {
      std::vector<uint8_t> types;
      uint64_t expected = 0;
      ASSERT_GE(dir.from->tap.sent.size(), dir.first + 3);  // user data, ping, ping reply
      for (size_t i = dir.first; i < dir.from->tap.sent.size(); ++i) {
        const std::vector<uint8_t>& d = dir.from->tap.sent[i].bytes;
        SCOPED_TRACE(i);
        EXPECT_EQ(protocol::UnscrambleSessionId(d.data(), d.size()), dir.toSessionId);
        uint64_t sequence = 99;
        Opened o;
        ASSERT_TRUE(OpenSession(d, *dir.keys, dir.hmacLength, dir.sseq, &sequence, &o));
        EXPECT_EQ(o.flags & protocol::kFlagMode, dir.mode);
        if (dir.sseq) {
          EXPECT_EQ(sequence, expected++);
        }
        types.insert(types.end(), o.types.begin(), o.types.end());
        // One HMAC byte less, or the wrong length assumed: it no longer reads.
        if (dir.hmacLength > 0) {
          Opened other;
          EXPECT_FALSE(OpenSession(d, *dir.keys, dir.hmacLength - 1, dir.sseq, &sequence, &other));
          EXPECT_FALSE(OpenSession(d, *dir.keys, 0, dir.sseq, &sequence, &other));
        }
      }
      for (uint8_t type : {protocol::ChunkType_UserData, protocol::ChunkType_Ping, protocol::ChunkType_PingReply})
        EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << int(type);
    }
    EXPECT_EQ(s.Close(), 0);
    endpoints_.clear();
  }
}

// With sequence numbers required in both directions, once with HMAC and
// once with checksums: a datagram with one HMAC or cipher byte changed, cut
// short, or with a wrong checksum is dropped (and does not use up its
// number); a replay is dropped; reordering within the window is taken, a
// number below it is not.
TEST_F(RtmfpSession, TamperedReplayedAndReorderedDatagrams) {
  uint8_t all = kNegotiateSendAlways | kNegotiateSendOnRequest | kNegotiateRequest;
  for (Hook hook : {Hook{all, 12, all}, Hook{0, 0, all}}) {
    bool hmac = hook.hmacLength > 0;
    SCOPED_TRACE(hmac ? "HMAC" : "checksum");
    Endpoint& a = NewEndpoint();
    Endpoint& b = NewEndpoint();
    b.impl()->SetResponderNegotiationForTest(hook.hmacFlags, hook.hmacLength, hook.sseqFlags);
    Recorder events;
    Session s = Establish(a, b, events);
    Session t = b.passive.last;
    struct Direction {
      Endpoint* from;
      Endpoint* to;
      Session fromSession;
      Session toSession;
    };
    for (const Direction& dir : {Direction{&a, &b, s, t}, Direction{&b, &a, t, s}}) {
      Endpoint* from = dir.from;
      Endpoint* to = dir.to;
      Session fromSession = dir.fromSession;
      SessionImpl* sender = from->impl()->FindSession(fromSession.Id());
      SessionImpl* receiver = to->impl()->FindSession(dir.toSession.Id());
      ASSERT_TRUE(sender && receiver);
      ASSERT_EQ(sender->Protection().SendHmacLength() > 0, hmac);
      ASSERT_TRUE(sender->Protection().SendsSseq());
      SCOPED_TRACE(from == &a ? "initiator to responder" : "responder to initiator");
      from->tap.drop = true;
      size_t first = from->tap.sent.size();
      uint64_t base = sender->Protection().NextSendSequence();
      auto repeated = [&](uint64_t index) {
        return "session sequence number " + std::to_string(base + index) + " repeated or too old";
      };
      for (int i = 0; i < 70; ++i) ASSERT_EQ(fromSession.Ping(), 0);
      from->tap.drop = false;
      std::vector<std::vector<uint8_t>> pings;
      for (size_t i = first; i < from->tap.sent.size(); ++i) pings.push_back(from->tap.sent[i].bytes);
      ASSERT_EQ(pings.size(), 70u);

      // True when the datagram was answered; `line` gets the log.
      std::string line;
      auto deliver = [&](std::vector<uint8_t> d) {
        size_t before = to->tap.sent.size();
        testing::internal::CaptureStdout();
        EXPECT_EQ(to->impl()->OnRecv(from->address().c_str(), d.data(), d.size()), 0);
        line = testing::internal::GetCapturedStdout();
        return to->tap.sent.size() > before;
      };
      if (hmac) {
        std::vector<uint8_t> badHmac = pings[1];
        badHmac.back() ^= 0x01;
        EXPECT_FALSE(deliver(badHmac));
        EXPECT_NE(line.find("HMAC check error"), std::string::npos) << line;
        std::vector<uint8_t> badBlock = pings[1];
        badBlock[15] ^= 0x40;  // first cipher block, after the words that scramble the id
        EXPECT_FALSE(deliver(badBlock));
        EXPECT_NE(line.find("HMAC check error"), std::string::npos) << line;
        for (size_t cut : {1, 12, 16}) {
          std::vector<uint8_t> shorter(pings[1].begin(), pings[1].end() - static_cast<long>(cut));
          EXPECT_FALSE(deliver(shorter));
          EXPECT_NE(line.find("no room for the HMAC"), std::string::npos) << cut << "\n" << line;
        }
      } else {
        // Same number and packet, checksum off by one, encrypted again.
        std::vector<uint8_t> plain = Unframe(pings[1], sender->EncryptKey());
        ASSERT_EQ(plain.size() % 16, 0u);
        binary::BinaryReader r(plain.data(), plain.size());
        EXPECT_EQ(r.readVLU(), base + 1);
        plain[r.position()] ^= 0x01;
        std::vector<uint8_t> badChecksum(pings[1].begin(), pings[1].begin() + 4);
        badChecksum.insert(badChecksum.end(), plain.begin(), plain.end());
        ASSERT_EQ(protocol::Encrypt(sender->EncryptKey(), 16, badChecksum.data() + 4, plain.size()), 0);
        protocol::ScrambleSessionId(badChecksum.data(), badChecksum.size(), receiver->Id());
        EXPECT_FALSE(deliver(badChecksum));
        EXPECT_NE(line.find("check error"), std::string::npos) << line;
      }
      EXPECT_TRUE(deliver(pings[1]));  // the forgeries did not take its number
      EXPECT_FALSE(deliver(pings[1]));
      EXPECT_NE(line.find(repeated(1)), std::string::npos) << line;
      EXPECT_TRUE(deliver(pings[0]));  // reordered
      EXPECT_TRUE(deliver(pings[69]));
      EXPECT_FALSE(deliver(pings[5]));  // 64 behind: below the window
      EXPECT_NE(line.find(repeated(5)), std::string::npos) << line;
      EXPECT_TRUE(deliver(pings[6]));  // 63 behind: still in it
      EXPECT_FALSE(deliver(pings[6]));
    }
    EXPECT_TRUE(s.Valid());
    EXPECT_TRUE(t.Valid());
    endpoints_.clear();
  }
}

// Without the hook nothing is negotiated and every session datagram is
// exactly what framing with the checksum gives: 4-byte id, checksum, packet,
// 0xFF padding, nothing after the cipher blocks.
TEST_F(RtmfpSession, UnrequestedSessionsKeepTheChecksumFormat) {
  Endpoint& a = NewEndpoint();
  Endpoint& b = NewEndpoint();
  Recorder events;
  Session s = Establish(a, b, events);
  SessionImpl* initiator = a.impl()->FindSession(s.Id());
  SessionImpl* responder = b.impl()->FindSession(b.passive.last.Id());
  ASSERT_TRUE(initiator && responder);
  for (SessionImpl* session : {initiator, responder}) {
    const Negotiated& n = session->Protection().Settings();
    EXPECT_EQ(n.sendHmacLength + n.recvHmacLength, 0u);
    EXPECT_FALSE(n.sendSseq || n.recvSseq);
  }
  size_t firstA = a.tap.sent.size();
  size_t firstB = b.tap.sent.size();
  int replies = 0;
  s.SetPingReplyCallback(&CountReply, &replies);
  ASSERT_EQ(s.Ping(), 0);
  ASSERT_TRUE(RunUntil([&] { return replies == 1; }));
  for (auto [e, first, session] : {std::tuple{&a, firstA, initiator}, std::tuple{&b, firstB, responder}}) {
    ASSERT_GT(e->tap.sent.size(), first);
    for (size_t i = first; i < e->tap.sent.size(); ++i) {
      const std::vector<uint8_t>& d = e->tap.sent[i].bytes;
      EXPECT_EQ((d.size() - 4) % 16, 0u);
      std::vector<uint8_t> plain = Unframe(d, session->EncryptKey());
      ASSERT_GE(plain.size(), 2u);
      std::vector<uint8_t> packet(plain.begin() + 2, plain.end());
      EXPECT_EQ(Frame(packet, session->EncryptKey(), session->RemoteSessionId()), d);
    }
  }
}

// Both roles check the length of an HMAC the far end will send: 4 and 32
// are taken, 3 and 33 fail the keying with a line and leave the session
// without keys. The initiator hears it in RIKeying (from a responder that
// always sends); our responder, made to request, in IIKeying (from an
// initiator that sends on request).
TEST_F(RtmfpSession, FarHmacLengthOutsideFourToThirtyTwoFailsKeying) {
  Endpoint& a = NewEndpoint();
  Endpoint& b = NewEndpoint();
  a.tap.drop = true;
  b.tap.drop = true;
  b.impl()->SetResponderNegotiationForTest(kNegotiateRequest, 0, 0);
  const uint8_t cookie[] = {1, 2, 3, 4};
  std::vector<uint8_t> key(b.impl()->PublicKey(), b.impl()->PublicKey() + crypto::kDhKeySize);
  for (bool initiator : {true, false}) {
    for (uint8_t length : {3, 4, 32, 33}) {
      SCOPED_TRACE(testing::Message() << (initiator ? "initiator " : "responder ") << int(length));
      bool usable = length >= 4 && length <= 32;
      uint8_t flags = initiator ? kNegotiateSendAlways : kNegotiateSendOnRequest;
      std::vector<uint8_t> nonce = {0x03, 0x1A, flags, length, 0x02, 0x1E, 0x00, 0x81, 0x02, 0x0D, 0x02};
      nonce.insert(nonce.end(), key.begin(), key.end());
      SessionImpl* session = nullptr;
      int rc = 0;
      testing::internal::CaptureStdout();
      if (initiator) {
        session = a.impl()->CreateSession();
        ASSERT_EQ(session->OnRHello("127.0.0.1:9", protocol::Bytes(cookie), protocol::Bytes(key)), 0);
        rc = session->OnRIKeying("127.0.0.1:9", 77, protocol::Bytes(nonce));
      } else {
        session = b.impl()->CreateSession();
        std::vector<uint8_t> certificate(kKeyCertificateSize);
        BuildKeyCertificate(a.impl()->PublicKey(), certificate.data());
        rc = session->KeyAsResponder("127.0.0.1:9", 77, protocol::Bytes(certificate), protocol::Bytes(nonce));
      }
      std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(rc == 0, usable);
      EXPECT_EQ(session->EncryptKey() != nullptr, usable);
      EXPECT_EQ(out.find("keying refused") != std::string::npos, !usable) << out;
      EXPECT_EQ(session->Protection().RecvHmacLength(), usable ? length : 0u);
    }
  }
}

}  // namespace
}  // namespace rtmfp_test
