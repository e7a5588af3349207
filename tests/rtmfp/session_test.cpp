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
  explicit MinimalRecvFlow(uint32_t flow) : id(flow) {}
  uint32_t flow_id() const override { return id; }
  void set_callback(RecvFlowMessageCallback, void*) override {}
  void set_arrival_order(bool) override {}
  int on_user_data(const protocol::UserDataHeader& h, const uint8_t* data, size_t length) override {
    received.push_back({h.sequence_number, std::string(reinterpret_cast<const char*>(data), length)});
    return 0;
  }
  void close() override {}
  uint32_t id;
  std::vector<std::pair<uint32_t, std::string>> received;
};

struct MinimalSendFlow : SendFlow {
  explicit MinimalSendFlow(uint32_t flow) : id(flow) {}
  uint32_t flow_id() const override { return id; }
  int write(const uint8_t*, size_t) override { return 0; }
  int on_range_ack(uint64_t, uint32_t cumulative_ack, const std::vector<protocol::AckRange>*) override {
    acks.push_back(cumulative_ack);
    return 0;
  }
  void close() override {}
  uint32_t id;
  std::vector<uint32_t> acks;
};

struct MinimalFactory : FlowFactory {
  std::unique_ptr<SendFlow> new_send_flow(SessionImpl*, TimerImpl*, uint32_t id, int32_t,
                                        std::span<const uint8_t>) override {
    auto f = std::make_unique<MinimalSendFlow>(id);
    last_send = f.get();
    return f;
  }
  std::unique_ptr<RecvFlow> new_recv_flow(SessionImpl*, TimerImpl*, uint32_t id) override {
    auto f = std::make_unique<MinimalRecvFlow>(id);
    last_recv = f.get();
    return f;
  }
  MinimalSendFlow* last_send = nullptr;
  MinimalRecvFlow* last_recv = nullptr;
};

class RtmfpSession : public LoopbackTest {};

// The estimator examples: 100 ms then 60 ms; erto never below 250 ms.
TEST_F(RtmfpSession, RttEstimator) {
  Endpoint& a = new_endpoint();
  SessionImpl* s = a.impl()->create_session();
  EXPECT_EQ(s->mrto(), 250);
  EXPECT_EQ(s->erto(), 200);
  struct Step {
    int32_t sample, srtt, rttvar, mrto, erto;
  };
  for (const Step& step : {Step{100000, 100000, 50000, 320, 320}, Step{60000, 95000, 47500, 305, 305}}) {
    s->update_rtt(step.sample);
    EXPECT_EQ(s->rtt(), step.sample);
    EXPECT_EQ(s->srtt(), step.srtt);
    EXPECT_EQ(s->rtt_var(), step.rttvar);
    EXPECT_EQ(s->mrto(), step.mrto);
    EXPECT_EQ(s->erto(), step.erto);
  }
  SessionImpl* t = a.impl()->create_session();
  t->update_rtt(10000);
  EXPECT_EQ(t->rtt_var(), 5000);
  EXPECT_EQ(t->mrto(), 50);
  EXPECT_EQ(t->erto(), 250);
}

// The first timestamp echo gives the only echo sample: an echo of "now" is
// one tick (4 ms), a later echo changes nothing, an echo from the future
// gives no sample.
TEST_F(RtmfpSession, FirstRttSampleFromTimestampEcho) {
  Endpoint& a = new_endpoint();
  Endpoint& b = new_endpoint();
  protocol::PacketHeader h;
  h.flags = protocol::kFlagTimestamp | protocol::kFlagTimestampEcho;
  h.timestamp_echo = static_cast<uint16_t>(now_ts4m() - 10);
  SessionImpl* unkeyed = a.impl()->create_session();
  unkeyed->on_packet("127.0.0.1:1", h);
  EXPECT_EQ(unkeyed->rtt(), 0);  // no sample before the keys

  Recorder events;
  SessionImpl* s = a.impl()->find_session(establish(a, b, events).id());
  ASSERT_TRUE(s);
  ASSERT_EQ(s->rtt(), 0);
  h.timestamp_echo = static_cast<uint16_t>(now_ts4m() + 100);
  s->on_packet("127.0.0.1:1", h);
  EXPECT_EQ(s->rtt(), 0);
  testing::internal::CaptureStdout();
  uint16_t before = now_ts4m();
  h.timestamp_echo = before;
  s->on_packet("127.0.0.1:1", h);
  bool same_tick = now_ts4m() == before;
  std::string out = testing::internal::GetCapturedStdout();
  if (same_tick) {
    EXPECT_NE(out.find("rtt_ticks=0"), std::string::npos);
  }
  int32_t first = s->rtt();
  EXPECT_EQ(first, 4000);  // zero ticks count as one
  h.timestamp_echo = static_cast<uint16_t>(now_ts4m() - 50);
  s->on_packet("127.0.0.1:1", h);
  EXPECT_EQ(s->rtt(), first);
  EXPECT_EQ(s->srtt(), first);
}

// Keep-alive: pings while the peer answers; once it goes silent for the
// idle limit, event 5, once.
TEST_F(RtmfpSession, IdlePeerFailsWithEvent5) {
  session_timing_for_test().client_keep_alive_ms = 50;
  session_timing_for_test().server_keep_alive_ms = 50;
  Endpoint& a = new_endpoint();
  Endpoint& b = new_endpoint();
  Recorder events;
  Session s = establish(a, b, events);
  SessionImpl* initiator = a.impl()->find_session(s.id());
  ASSERT_TRUE(initiator);
  EXPECT_EQ(initiator->idle_limit_ms(), 150);
  run_for(250);
  EXPECT_EQ(events.count(kSessionEventIdleTimeout), 0);  // pings answered
  b.tap.drop = true;
  a.tap.sent.clear();
  ASSERT_TRUE(run_until([&] { return events.count(kSessionEventIdleTimeout) == 1; }, 2000));
  EXPECT_GE(a.tap.sent.size(), 2u);  // pings went out meanwhile
  run_for(150);
  EXPECT_EQ(events.count(kSessionEventIdleTimeout), 1);
  EXPECT_TRUE(s.valid());  // the callback decides; it did not close
  EXPECT_EQ(s.close(), 0);
  EXPECT_FALSE(s.valid());
}

// The peer closes: its close request is acknowledged before event 3.
TEST_F(RtmfpSession, PeerCloseIsAcknowledgedThenReported) {
  Endpoint& a = new_endpoint();
  Endpoint& b = new_endpoint();
  Recorder events;
  Session s = establish(a, b, events);
  SessionImpl* initiator = a.impl()->find_session(s.id());
  std::vector<uint8_t> key(initiator->encrypt_key(), initiator->encrypt_key() + 16);
  std::vector<std::string> order;
  a.tap.on_send = [&](const Sent&) {
    order.push_back(events.count(kSessionEventPeerClosed) == 0 ? "before event" : "after event");
  };
  size_t events_before = events.events.size();
  ASSERT_EQ(b.passive.last.close(), 0);
  EXPECT_EQ(b.impl()->session_count(), 0u);
  ASSERT_TRUE(run_until([&] { return events.count(kSessionEventPeerClosed) == 1; }));
  ASSERT_EQ(events.events.size(), events_before + 1);
  ASSERT_EQ(a.tap.sent.size() > 0, true);
  Opened ack;
  ASSERT_TRUE(open(a.tap.sent.back().bytes, key.data(), &ack));
  EXPECT_EQ(ack.types, std::vector<uint8_t>{protocol::kChunkTypeCloseAck});
  EXPECT_EQ(order, std::vector<std::string>{"before event"});
  EXPECT_EQ(s.close(), 0);
}

// Closing a context sends its sessions' close requests before the socket goes.
TEST_F(RtmfpSession, ContextCloseClosesPeerSessions) {
  Endpoint& a = new_endpoint();
  Endpoint& b = new_endpoint();
  Recorder events;
  Session s = establish(a, b, events);
  uint32_t ip = 0;
  uint16_t port = 0;
  ASSERT_EQ(s.remote_address(&ip, &port), 0);
  EXPECT_EQ(ip, htonl(0x7F000001));
  EXPECT_EQ(b.address(), "127.0.0.1:" + std::to_string(port));
  b.context.close();  // b's handles are void from here on
  ASSERT_TRUE(run_until([&] { return events.count(kSessionEventPeerClosed) == 1; }));
  EXPECT_EQ(s.close(), 0);
  EXPECT_EQ(s.remote_address(&ip, &port), -1);
  EXPECT_EQ(ip, 0u);
}

// Without any callback the session closes itself on a close request.
TEST_F(RtmfpSession, CloseRequestWithoutCallbackClosesSession) {
  Endpoint& a = new_endpoint();
  Endpoint& b = new_endpoint();
  Recorder events;
  Session s = establish(a, b, events);
  a.impl()->get_handshake()->set_passive_callback(nullptr, nullptr);
  SessionImpl* initiator = a.impl()->find_session(s.id());
  initiator->set_on_new_session(nullptr, nullptr);
  ASSERT_EQ(b.passive.last.close(), 0);
  EXPECT_TRUE(run_until([&] { return a.impl()->session_count() == 0; }));
}

RecvFlowHandle accept_flow(uint32_t session_id, uint32_t flow_id, const uint8_t*, size_t, void* user) {
  auto* context = static_cast<ContextImpl*>(user);
  return Session(session_id, context).create_recv_flow(flow_id);
}

RecvFlowHandle refuse_flow(uint32_t, uint32_t, const uint8_t*, size_t, void*) { return {}; }

// User data reaches the one receive flow; a second flow id is dropped; a
// flow nobody accepts is answered with a flow exception; acks reach send
// flows, unknown ones are refused.
TEST_F(RtmfpSession, UserDataAndAckRouting) {
  Endpoint& a = new_endpoint();
  Endpoint& b = new_endpoint();
  MinimalFactory factory;
  a.context.impl()->set_flow_factory(&factory);
  b.context.impl()->set_flow_factory(&factory);
  Recorder events;
  Session s = establish(a, b, events);
  SessionImpl* sender = a.impl()->find_session(s.id());
  SessionImpl* receiver = b.impl()->find_session(b.passive.last.id());
  ASSERT_TRUE(sender && receiver);

  auto send = [&](uint32_t flow_id, uint32_t seq, const char* text) {
    protocol::UserDataHeader h;
    h.flow_id = flow_id;
    h.sequence_number = seq;
    h.fsn_offset = seq;
    return sender->send_user_data(h, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
  };

  // No callback: a flow exception for flow 4 comes back.
  b.tap.sent.clear();
  ASSERT_EQ(send(4, 1, "nobody"), 0);
  ASSERT_TRUE(run_until([&] { return !b.tap.sent.empty(); }));
  Opened exception;
  ASSERT_TRUE(open(b.tap.sent[0].bytes, receiver->encrypt_key(), &exception));
  EXPECT_EQ(exception.types, std::vector<uint8_t>{protocol::kChunkTypeException});
  EXPECT_EQ(exception.flags & protocol::kFlagMode, protocol::kModeResponder);
  ASSERT_TRUE(run_until([&] { return events.count(kSessionEventFlowException) == 1; }));

  // A refusing callback: exception again.
  b.passive.last.set_recv_flow_callback(&refuse_flow, nullptr);
  b.tap.sent.clear();
  ASSERT_EQ(send(4, 1, "refused"), 0);
  ASSERT_TRUE(run_until([&] { return !b.tap.sent.empty(); }));

  // An accepting callback: flow 3 is created and gets its data.
  b.passive.last.set_recv_flow_callback(&accept_flow, b.impl());
  ASSERT_EQ(send(3, 1, "first"), 0);
  ASSERT_EQ(send(3, 2, "second"), 0);
  ASSERT_TRUE(run_until([&] { return factory.last_recv && factory.last_recv->received.size() == 2; }));
  EXPECT_EQ(factory.last_recv->received[1], (std::pair<uint32_t, std::string>{2, "second"}));

  // Flow 5 while flow 3 is open: dropped, no exception.
  b.tap.sent.clear();
  ASSERT_EQ(send(5, 1, "extra"), 0);
  ASSERT_EQ(send(3, 3, "third"), 0);
  ASSERT_TRUE(run_until([&] { return factory.last_recv->received.size() == 3; }));
  EXPECT_TRUE(b.tap.sent.empty());
  EXPECT_EQ(receiver->find_recv_flow(5), nullptr);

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
    EXPECT_EQ(s.create_send_flow(0, c.bytes).valid(), c.accepted) << c.bytes.size();
  }

  // Acks: to the send flow that exists, refused for another.
  SendFlowHandle flow = s.create_send_flow(0, {});
  ASSERT_TRUE(flow.valid());
  ASSERT_EQ(receiver->send_range_ack(static_cast<uint32_t>(flow.flow_id), 65536, 9, {}), 0);
  ASSERT_TRUE(run_until([&] { return factory.last_send && factory.last_send->acks.size() == 1; }));
  EXPECT_EQ(factory.last_send->acks[0], 9u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(sender->on_range_ack(b.address().c_str(), 9, 0, 0, nullptr), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("unknown flowid:9 in onrangeack"), std::string::npos);

  // Handles outlive their session harmlessly.
  EXPECT_EQ(s.close(), 0);
  EXPECT_EQ(flow.write(reinterpret_cast<const uint8_t*>("x"), 1), -1);
  EXPECT_FALSE(s.create_send_flow(0, {}).valid());
  EXPECT_EQ(s.ping(), -1);
}

// The keying retry gives up after three resends with event 4, once.
TEST_F(RtmfpSession, KeyingRetriesExhaustedFailWithEvent4) {
  session_timing_for_test().keying_retry_ms = 20;
  Endpoint& a = new_endpoint();
  Endpoint& b = new_endpoint();
  // b answers the IHello; everything after its RHello is lost.
  b.tap.on_send = [&](const Sent&) { b.tap.drop = b.tap.sent.size() > 1; };
  Recorder events;
  std::vector<uint8_t> id = b.peer_id();
  ASSERT_EQ(a.context.connect(b.address().c_str(), id.data(), id.size(), &record_event, &events, nullptr,
                              nullptr),
            0);
  ASSERT_TRUE(run_until([&] { return events.count(kSessionEventHandshakeFailed) == 1; }));
  run_for(100);
  EXPECT_EQ(events.count(kSessionEventHandshakeFailed), 1);
  int iikeyings = 0;
  for (const Sent& sent : a.tap.sent) {
    Opened o;
    if (open(sent.bytes, test_default_key(), &o) && o.log.calls == std::vector<std::string>{"IIKeying"}) {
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
  session_timing_for_test().keying_retry_ms = 20;
  Endpoint& a = new_endpoint();
  Endpoint& b = new_endpoint();
  // b's sends: the RHello goes out, the first RIKeying fails.
  b.tap.on_send = [&](const Sent&) { b.tap.fail_sends = b.tap.sent.size() == 2 ? 1 : 0; };
  Recorder events;
  establish(a, b, events);
  run_for(100);
  EXPECT_EQ(events.count(kSessionEventEstablished), 1);
  EXPECT_EQ(b.passive.count(kSessionEventEstablished), 1);
  int rikeyings = 0;
  for (const Sent& sent : b.tap.sent) {
    Opened o;
    if (open(sent.bytes, test_default_key(), &o) && o.log.calls == std::vector<std::string>{"RIKeying"})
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

SenderKeys derive_sender_keys(ContextImpl* context, SessionImpl* session, const std::vector<uint8_t>& far_nonce) {
  SenderKeys k{};
  std::vector<uint8_t> secret;
  const std::vector<uint8_t>& remote = session->remote_public_key();
  EXPECT_EQ(crypto::dh_compute_secret(context->private_key(), remote.data(), remote.size(), &secret), 0);
  const std::vector<uint8_t>& near_nonce = session->self_nonce();
  uint8_t inner[32];
  crypto::hmac_sha256(far_nonce.data(), far_nonce.size(), near_nonce.data(), near_nonce.size(), inner);
  crypto::hmac_sha256(secret.data(), secret.size(), inner, sizeof inner, k.encrypt);
  crypto::hmac_sha256(secret.data(), secret.size(), k.encrypt, sizeof k.encrypt, k.hmac);
  return k;
}

// Reads a session datagram in the layout of RFC 7425 §4.7.2: cipher blocks
// and then `hmac_length` bytes of HMAC (0: a checksum inside instead); the
// plaintext starts with a VLU sequence number when `sseq`.
bool open_session(const std::vector<uint8_t>& d, const SenderKeys& k, size_t hmac_length, bool sseq,
                 uint64_t* sequence, Opened* out) {
  if (d.size() < 4 + 16 + hmac_length || (d.size() - 4 - hmac_length) % 16 != 0) return false;
  std::vector<uint8_t> blocks(d.begin() + 4, d.end() - static_cast<long>(hmac_length));
  if (hmac_length > 0) {
    uint8_t mac[32];
    crypto::hmac_sha256(k.hmac, sizeof k.hmac, blocks.data(), blocks.size(), mac);
    if (std::memcmp(mac, d.data() + 4 + blocks.size(), hmac_length) != 0) return false;
  }
  if (protocol::decrypt(k.encrypt, 16, blocks.data(), blocks.size()) != 0) return false;
  binary::BinaryReader r(blocks.data(), blocks.size());
  if (sseq) *sequence = r.read_vlu();
  if (hmac_length == 0) {
    uint16_t stored = r.read16();
    if (stored != protocol::checksum(r.current(), r.available())) return false;
  }
  return r.error() == binary::kIoOk && parse_packet(r, out);
}

void count_reply(Session, const uint8_t*, size_t, void* user) { ++*static_cast<int*>(user); }

struct Hook {
  uint8_t hmac_flags, hmac_length, sseq_flags;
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
    SCOPED_TRACE(testing::Message() << "responder flags " << int(hook.hmac_flags) << "/" << int(hook.sseq_flags));
    Endpoint& a = new_endpoint();
    Endpoint& b = new_endpoint();
    b.impl()->set_responder_negotiation_for_test(hook.hmac_flags, hook.hmac_length, hook.sseq_flags);
    MinimalFactory factory_a, factory_b;
    a.context.impl()->set_flow_factory(&factory_a);
    b.context.impl()->set_flow_factory(&factory_b);
    Recorder events;
    Session s = establish(a, b, events);
    SessionImpl* initiator = a.impl()->find_session(s.id());
    SessionImpl* responder = b.impl()->find_session(b.passive.last.id());
    ASSERT_TRUE(initiator && responder);
    const Negotiated& ours = initiator->protection().settings();
    const Negotiated& theirs = responder->protection().settings();
    // Ours on the responder's request, with our nonce's length; its own
    // when it always sends.
    EXPECT_EQ(ours.send_hmac_length, (hook.hmac_flags & kNegotiateRequest) ? 10u : 0u);
    EXPECT_EQ(ours.send_sseq, (hook.sseq_flags & kNegotiateRequest) != 0);
    EXPECT_EQ(ours.recv_hmac_length, (hook.hmac_flags & kNegotiateSendAlways) ? hook.hmac_length : 0u);
    EXPECT_EQ(ours.recv_sseq, (hook.sseq_flags & kNegotiateSendAlways) != 0);
    EXPECT_EQ(theirs.send_hmac_length, ours.recv_hmac_length);
    EXPECT_EQ(theirs.recv_hmac_length, ours.send_hmac_length);
    EXPECT_EQ(theirs.send_sseq, ours.recv_sseq);
    EXPECT_EQ(theirs.recv_sseq, ours.send_sseq);

    SenderKeys keys_a = derive_sender_keys(a.impl(), initiator, responder->self_nonce());
    SenderKeys keys_b = derive_sender_keys(b.impl(), responder, initiator->self_nonce());
    ASSERT_EQ(std::memcmp(keys_a.encrypt, initiator->encrypt_key(), 16), 0);
    ASSERT_EQ(std::memcmp(keys_b.encrypt, responder->encrypt_key(), 16), 0);
    // Up to here only handshake and keying packets went out, in the format
    // of the default key.
    for (Endpoint* e : {&a, &b}) {
      for (const Sent& sent : e->tap.sent) {
        Opened o;
        EXPECT_TRUE(open(sent.bytes, test_default_key(), &o));
      }
    }
    size_t first_a = a.tap.sent.size();
    size_t first_b = b.tap.sent.size();

    int replies_a = 0, replies_b = 0;
    s.set_ping_reply_callback(&count_reply, &replies_a);
    b.passive.last.set_ping_reply_callback(&count_reply, &replies_b);
    b.passive.last.set_recv_flow_callback(&accept_flow, b.impl());
    s.set_recv_flow_callback(&accept_flow, a.impl());
    protocol::UserDataHeader h;
    h.flow_id = 3;
    h.sequence_number = h.fsn_offset = 1;
    ASSERT_EQ(initiator->send_user_data(h, reinterpret_cast<const uint8_t*>("to b"), 4), 0);
    h.flow_id = 4;
    ASSERT_EQ(responder->send_user_data(h, reinterpret_cast<const uint8_t*>("to a, longer than a block"), 25), 0);
    ASSERT_EQ(s.ping(), 0);
    ASSERT_EQ(b.passive.last.ping(), 0);
    ASSERT_TRUE(run_until([&] {
      return replies_a == 1 && replies_b == 1 && factory_a.last_recv && factory_a.last_recv->received.size() == 1 &&
             factory_b.last_recv && factory_b.last_recv->received.size() == 1;
    }));
    EXPECT_EQ(factory_b.last_recv->received[0].second, "to b");
    EXPECT_EQ(factory_a.last_recv->received[0].second, "to a, longer than a block");

    struct Direction {
      Endpoint* from;
      size_t first;
      const SenderKeys* keys;
      size_t hmac_length;
      bool sseq;
      uint8_t mode;
      uint32_t to_session_id;
    };
    for (const Direction& dir :
         {Direction{&a, first_a, &keys_a, ours.send_hmac_length, ours.send_sseq, protocol::kModeInitiator, responder->id()},
          Direction{&b, first_b, &keys_b, theirs.send_hmac_length, theirs.send_sseq, protocol::kModeResponder,
                    initiator->id()}}) {
      std::vector<uint8_t> types;
      uint64_t expected = 0;
      ASSERT_GE(dir.from->tap.sent.size(), dir.first + 3);  // user data, ping, ping reply
      for (size_t i = dir.first; i < dir.from->tap.sent.size(); ++i) {
        const std::vector<uint8_t>& d = dir.from->tap.sent[i].bytes;
        SCOPED_TRACE(i);
        EXPECT_EQ(protocol::unscramble_session_id(d.data(), d.size()), dir.to_session_id);
        uint64_t sequence = 99;
        Opened o;
        ASSERT_TRUE(open_session(d, *dir.keys, dir.hmac_length, dir.sseq, &sequence, &o));
        EXPECT_EQ(o.flags & protocol::kFlagMode, dir.mode);
        if (dir.sseq) {
          EXPECT_EQ(sequence, expected++);
        }
        types.insert(types.end(), o.types.begin(), o.types.end());
        // One HMAC byte less, or the wrong length assumed: it no longer reads.
        if (dir.hmac_length > 0) {
          Opened other;
          EXPECT_FALSE(open_session(d, *dir.keys, dir.hmac_length - 1, dir.sseq, &sequence, &other));
          EXPECT_FALSE(open_session(d, *dir.keys, 0, dir.sseq, &sequence, &other));
        }
      }
      for (uint8_t type : {protocol::kChunkTypeUserData, protocol::kChunkTypePing, protocol::kChunkTypePingReply})
        EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << int(type);
    }
    EXPECT_EQ(s.close(), 0);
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
    bool hmac = hook.hmac_length > 0;
    SCOPED_TRACE(hmac ? "HMAC" : "checksum");
    Endpoint& a = new_endpoint();
    Endpoint& b = new_endpoint();
    b.impl()->set_responder_negotiation_for_test(hook.hmac_flags, hook.hmac_length, hook.sseq_flags);
    Recorder events;
    Session s = establish(a, b, events);
    Session t = b.passive.last;
    struct Direction {
      Endpoint* from;
      Endpoint* to;
      Session from_session;
      Session to_session;
    };
    for (const Direction& dir : {Direction{&a, &b, s, t}, Direction{&b, &a, t, s}}) {
      Endpoint* from = dir.from;
      Endpoint* to = dir.to;
      Session from_session = dir.from_session;
      SessionImpl* sender = from->impl()->find_session(from_session.id());
      SessionImpl* receiver = to->impl()->find_session(dir.to_session.id());
      ASSERT_TRUE(sender && receiver);
      ASSERT_EQ(sender->protection().send_hmac_length() > 0, hmac);
      ASSERT_TRUE(sender->protection().sends_sseq());
      SCOPED_TRACE(from == &a ? "initiator to responder" : "responder to initiator");
      from->tap.drop = true;
      size_t first = from->tap.sent.size();
      uint64_t base = sender->protection().next_send_sequence();
      auto repeated = [&](uint64_t index) {
        return "session sequence number " + std::to_string(base + index) + " repeated or too old";
      };
      for (int i = 0; i < 70; ++i) ASSERT_EQ(from_session.ping(), 0);
      from->tap.drop = false;
      std::vector<std::vector<uint8_t>> pings;
      for (size_t i = first; i < from->tap.sent.size(); ++i) pings.push_back(from->tap.sent[i].bytes);
      ASSERT_EQ(pings.size(), 70u);

      // True when the datagram was answered; `line` gets the log.
      std::string line;
      auto deliver = [&](std::vector<uint8_t> d) {
        size_t before = to->tap.sent.size();
        testing::internal::CaptureStdout();
        EXPECT_EQ(to->impl()->on_recv(from->address().c_str(), d.data(), d.size()), 0);
        line = testing::internal::GetCapturedStdout();
        return to->tap.sent.size() > before;
      };
      if (hmac) {
        std::vector<uint8_t> bad_hmac = pings[1];
        bad_hmac.back() ^= 0x01;
        EXPECT_FALSE(deliver(bad_hmac));
        EXPECT_NE(line.find("HMAC check error"), std::string::npos) << line;
        std::vector<uint8_t> bad_block = pings[1];
        bad_block[15] ^= 0x40;  // first cipher block, after the words that scramble the id
        EXPECT_FALSE(deliver(bad_block));
        EXPECT_NE(line.find("HMAC check error"), std::string::npos) << line;
        for (size_t cut : {1, 12, 16}) {
          std::vector<uint8_t> shorter(pings[1].begin(), pings[1].end() - static_cast<long>(cut));
          EXPECT_FALSE(deliver(shorter));
          EXPECT_NE(line.find("no room for the HMAC"), std::string::npos) << cut << "\n" << line;
        }
      } else {
        // Same number and packet, checksum off by one, encrypted again.
        std::vector<uint8_t> plain = unframe(pings[1], sender->encrypt_key());
        ASSERT_EQ(plain.size() % 16, 0u);
        binary::BinaryReader r(plain.data(), plain.size());
        EXPECT_EQ(r.read_vlu(), base + 1);
        plain[r.position()] ^= 0x01;
        std::vector<uint8_t> bad_checksum(pings[1].begin(), pings[1].begin() + 4);
        bad_checksum.insert(bad_checksum.end(), plain.begin(), plain.end());
        ASSERT_EQ(protocol::encrypt(sender->encrypt_key(), 16, bad_checksum.data() + 4, plain.size()), 0);
        protocol::scramble_session_id(bad_checksum.data(), bad_checksum.size(), receiver->id());
        EXPECT_FALSE(deliver(bad_checksum));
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
    EXPECT_TRUE(s.valid());
    EXPECT_TRUE(t.valid());
    endpoints_.clear();
  }
}

// Without the hook nothing is negotiated and every session datagram is
// exactly what framing with the checksum gives: 4-byte id, checksum, packet,
// 0xFF padding, nothing after the cipher blocks.
TEST_F(RtmfpSession, UnrequestedSessionsKeepTheChecksumFormat) {
  Endpoint& a = new_endpoint();
  Endpoint& b = new_endpoint();
  Recorder events;
  Session s = establish(a, b, events);
  SessionImpl* initiator = a.impl()->find_session(s.id());
  SessionImpl* responder = b.impl()->find_session(b.passive.last.id());
  ASSERT_TRUE(initiator && responder);
  for (SessionImpl* session : {initiator, responder}) {
    const Negotiated& n = session->protection().settings();
    EXPECT_EQ(n.send_hmac_length + n.recv_hmac_length, 0u);
    EXPECT_FALSE(n.send_sseq || n.recv_sseq);
  }
  size_t first_a = a.tap.sent.size();
  size_t first_b = b.tap.sent.size();
  int replies = 0;
  s.set_ping_reply_callback(&count_reply, &replies);
  ASSERT_EQ(s.ping(), 0);
  ASSERT_TRUE(run_until([&] { return replies == 1; }));
  for (auto [e, first, session] : {std::tuple{&a, first_a, initiator}, std::tuple{&b, first_b, responder}}) {
    ASSERT_GT(e->tap.sent.size(), first);
    for (size_t i = first; i < e->tap.sent.size(); ++i) {
      const std::vector<uint8_t>& d = e->tap.sent[i].bytes;
      EXPECT_EQ((d.size() - 4) % 16, 0u);
      std::vector<uint8_t> plain = unframe(d, session->encrypt_key());
      ASSERT_GE(plain.size(), 2u);
      std::vector<uint8_t> packet(plain.begin() + 2, plain.end());
      EXPECT_EQ(frame(packet, session->encrypt_key(), session->remote_session_id()), d);
    }
  }
}

// Both roles check the length of an HMAC the far end will send: 4 and 32
// are taken, 3 and 33 fail the keying with a line and leave the session
// without keys. The initiator hears it in RIKeying (from a responder that
// always sends); our responder, made to request, in IIKeying (from an
// initiator that sends on request).
TEST_F(RtmfpSession, FarHmacLengthOutsideFourToThirtyTwoFailsKeying) {
  Endpoint& a = new_endpoint();
  Endpoint& b = new_endpoint();
  a.tap.drop = true;
  b.tap.drop = true;
  b.impl()->set_responder_negotiation_for_test(kNegotiateRequest, 0, 0);
  const uint8_t cookie[] = {1, 2, 3, 4};
  std::vector<uint8_t> key(b.impl()->public_key(), b.impl()->public_key() + crypto::kDhKeySize);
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
        session = a.impl()->create_session();
        ASSERT_EQ(session->on_rhello("127.0.0.1:9", protocol::Bytes(cookie), protocol::Bytes(key)), 0);
        rc = session->on_rikeying("127.0.0.1:9", 77, protocol::Bytes(nonce));
      } else {
        session = b.impl()->create_session();
        std::vector<uint8_t> certificate(kKeyCertificateSize);
        build_key_certificate(a.impl()->public_key(), certificate.data());
        rc = session->key_as_responder("127.0.0.1:9", 77, protocol::Bytes(certificate), protocol::Bytes(nonce));
      }
      std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(rc == 0, usable);
      EXPECT_EQ(session->encrypt_key() != nullptr, usable);
      EXPECT_EQ(out.find("keying refused") != std::string::npos, !usable) << out;
      EXPECT_EQ(session->protection().recv_hmac_length(), usable ? length : 0u);
    }
  }
}

}  // namespace
}  // namespace rtmfp_test
