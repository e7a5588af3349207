// Established sessions on 127.0.0.1: RTT estimation, keep-alive and idle
// failure, peer close, user-data routing to receive flows and acks to send
// flows (with minimal flows).
#include <arpa/inet.h>

#include <string>

#include "rtmfp/loopback_pair.h"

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
  a.context.setFlowFactory(&factory);
  b.context.setFlowFactory(&factory);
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
    if (Open(sent.bytes, crypto::defaultKey(), &o) && o.log.calls == std::vector<std::string>{"IIKeying"}) {
      ++iikeyings;
      EXPECT_EQ(o.flags, protocol::kHandshakeFlags);
    }
  }
  EXPECT_EQ(iikeyings, 4);
}

}  // namespace
}  // namespace rtmfp_test
