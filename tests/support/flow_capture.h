// Test pieces for the flows: an established pair of sessions on 127.0.0.1
// whose datagrams are captured (and not delivered), a decoder of the User
// Data and Range Ack chunks in them, and a frozen clock that the test moves
// by hand.
#pragma once

#include <string>
#include <vector>

#include "support/loopback_pair.h"

namespace rtmfp_test {

struct CapturedData {
  uint8_t flags = 0;
  uint32_t flow_id = 0;
  uint32_t seq = 0;
  uint32_t fsn_offset = 0;
  std::vector<uint8_t> options;
  std::vector<uint8_t> data;
  uint8_t fc() const { return static_cast<uint8_t>((flags >> 4) & 3); }
};

struct CapturedAck {
  uint32_t flow_id = 0;
  uint64_t buffer_bytes = 0;
  uint32_t cumulative = 0;
  std::vector<protocol::AckRange> ranges;
};

struct FlowChunkLog : protocol::ChunkHandler {
  std::vector<CapturedData> data;
  std::vector<CapturedAck> acks;
  int on_user_data(const char*, const protocol::UserDataHeader& h, const uint8_t* bytes, size_t length) override {
    CapturedData d;
    d.flags = h.flags;
    d.flow_id = h.flow_id;
    d.seq = h.sequence_number;
    d.fsn_offset = h.fsn_offset;
    d.options.assign(h.options, h.options + h.options_length);
    d.data.assign(bytes, bytes + length);
    data.push_back(std::move(d));
    return 0;
  }
  int on_range_ack(const char*, uint32_t flow_id, uint64_t buffer, uint32_t cumulative,
                 const std::vector<protocol::AckRange>* ranges) override {
    acks.push_back({flow_id, buffer, cumulative, ranges ? *ranges : std::vector<protocol::AckRange>{}});
    return 0;
  }
};

// Decodes every chunk of the captured datagrams under `key`.
inline FlowChunkLog decode(const std::vector<Sent>& sent, const uint8_t* key) {
  FlowChunkLog log;
  for (const Sent& s : sent) {
    std::vector<uint8_t> p = unframe(s.bytes, key);
    if (p.size() < 3) continue;
    binary::BinaryReader r(p.data() + 2, p.size() - 2);
    protocol::PacketHeader h;
    if (!protocol::decode_packet_header(r, &h)) continue;
    while (r.available() >= 3) {
      uint8_t type = r.read8();
      uint16_t len = r.read16();
      const uint8_t* body = r.read_bytes(len);
      if (!body) break;
      protocol::decode_chunk("127.0.0.1:1", type, body, len, &log);
    }
  }
  return log;
}

// Two established sessions: `sender` on a, `receiver` on b. Both taps drop
// what they capture, so nothing reaches the other side unless a test hands
// it over; the clock is frozen after keying.
class FlowPairTest : public LoopbackTest {
 protected:
  void SetUp() override {
    LoopbackTest::SetUp();
    a_ = &new_endpoint();
    b_ = &new_endpoint();
    Session s = establish(*a_, *b_, events_);
    sender_ = a_->impl()->find_session(s.id());
    receiver_ = b_->impl()->find_session(b_->passive.last.id());
    ASSERT_TRUE(sender_ && receiver_);
    a_->tap.drop = true;
    b_->tap.drop = true;
    a_->tap.sent.clear();
    b_->tap.sent.clear();
    now_ = now_us();
    set_frozen_clock_us_for_test(now_);
  }
  void TearDown() override {
    set_frozen_clock_us_for_test(0);
    LoopbackTest::TearDown();
  }
  void advance(int64_t us) {
    now_ += us;
    set_frozen_clock_us_for_test(now_);
  }
  // What the sender (a) and receiver (b) put on the wire since the last take.
  FlowChunkLog take_sent() {
    FlowChunkLog log = decode(a_->tap.sent, sender_->encrypt_key());
    a_->tap.sent.clear();
    return log;
  }
  FlowChunkLog take_acks() {
    FlowChunkLog log = decode(b_->tap.sent, receiver_->encrypt_key());
    b_->tap.sent.clear();
    return log;
  }

  Endpoint* a_ = nullptr;
  Endpoint* b_ = nullptr;
  Recorder events_;
  SessionImpl* sender_ = nullptr;
  SessionImpl* receiver_ = nullptr;
  int64_t now_ = 0;
};

}  // namespace rtmfp_test
