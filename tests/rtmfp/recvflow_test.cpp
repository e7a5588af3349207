// The receive flow fed chunks by hand over a real keyed session whose
// acknowledgements are captured: immediate and delayed acks, ranges,
// duplicates, reassembly and delivery, the window, long messages and the
// bounds on what a peer can make it store.
#include <memory>
#include <string>
#include <vector>

#include "support/flow_capture.h"
#include "rtmfp/src/recvflow_impl.h"

namespace rtmfp_test {
namespace {

using protocol::AckRange;

struct Messages {
  std::vector<std::string> offered;
  int refuse_first = 0;  // this many offers are refused
  bool close_session = false;
  static int on_message(RecvFlowHandle flow, const uint8_t* data, size_t length, void* user) {
    auto* self = static_cast<Messages*>(user);
    self->offered.emplace_back(reinterpret_cast<const char*>(data), length);
    if (self->close_session) Session(flow.session_id, flow.context).close();
    if (self->refuse_first > 0) {
      --self->refuse_first;
      return -1;
    }
    return 0;
  }
};

class RtmfpRecvFlow : public FlowPairTest {
 protected:
  std::unique_ptr<RecvFlowImpl> make_flow(Messages* messages) {
    auto flow = std::make_unique<RecvFlowImpl>(3, b_->impl());
    flow->set_session(receiver_);
    flow->set_timer(&timer_);
    if (messages) flow->set_callback(&Messages::on_message, messages);
    return flow;
  }
  static int feed(RecvFlow& flow, uint32_t seq, uint8_t fc, const std::string& bytes) {
    protocol::UserDataHeader h;
    h.flags = static_cast<uint8_t>(fc << 4);
    h.flow_id = 3;
    h.sequence_number = seq;
    return flow.on_user_data(h, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // Feeds `message` as fragments of `piece` bytes from `seq` on; the next seq.
  static uint32_t feed_message(RecvFlow& flow, uint32_t seq, const std::string& message, size_t piece = 1420) {
    if (message.size() <= piece) {
      feed(flow, seq, 0, message);
      return seq + 1;
    }
    for (size_t offset = 0; offset < message.size(); offset += piece) {
      uint8_t fc = offset == 0 ? 1 : offset + piece >= message.size() ? 2 : 3;
      feed(flow, seq++, fc, message.substr(offset, piece));
    }
    return seq;
  }
  std::vector<CapturedAck> taken_acks() { return take_acks().acks; }
};

std::string text(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 13);
  return s;
}

// The first chunk is acknowledged at once; three more wait for the 5 ms
// timer (one ack); the fourth since an ack goes at once and stops it.
TEST_F(RtmfpRecvFlow, ImmediateAndDelayedAcks) {
  set_frozen_clock_us_for_test(0);  // the delayed ack runs on the event loop
  auto flow = make_flow(nullptr);
  size_t idle = timer_.timer_count();
  feed(*flow, 1, 0, "a");
  std::vector<CapturedAck> acks = taken_acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].cumulative, 1u);
  EXPECT_EQ(acks[0].flow_id, 3u);
  EXPECT_EQ(acks[0].buffer_bytes, 2047u * 1024);  // the ack leaves before the byte is delivered

  for (uint32_t seq = 2; seq <= 4; ++seq) feed(*flow, seq, 0, "b");
  EXPECT_TRUE(taken_acks().empty());
  EXPECT_TRUE(flow->delayed_ack_armed());
  ASSERT_TRUE(run_until([&] { return !b_->tap.sent.empty(); }, 2000));
  run_for(20);
  acks = taken_acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].cumulative, 4u);
  EXPECT_FALSE(flow->delayed_ack_armed());
  EXPECT_EQ(timer_.timer_count(), idle);

  for (uint32_t seq = 5; seq <= 7; ++seq) feed(*flow, seq, 0, "c");
  EXPECT_TRUE(taken_acks().empty());
  EXPECT_EQ(timer_.timer_count(), idle + 1);
  feed(*flow, 8, 0, "d");
  acks = taken_acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].cumulative, 8u);
  EXPECT_FALSE(flow->delayed_ack_armed());
  EXPECT_EQ(timer_.timer_count(), idle);
  run_for(20);
  EXPECT_TRUE(taken_acks().empty());
}

// Holes show as ranges; a chunk already delivered is answered at once with
// the current state.
TEST_F(RtmfpRecvFlow, RangesAndRetransmittedChunks) {
  auto flow = make_flow(nullptr);
  for (uint32_t seq : {1u, 3u, 4u, 6u}) feed(*flow, seq, 0, "x");
  EXPECT_EQ(flow->cumulative_seq(), 1u);
  taken_acks();
  feed(*flow, 1, 0, "x");  // retransmission
  std::vector<CapturedAck> acks = taken_acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].cumulative, 1u);
  ASSERT_EQ(acks[0].ranges.size(), 2u);
  EXPECT_EQ(acks[0].ranges[0].first, 3u);
  EXPECT_EQ(acks[0].ranges[0].count, 2u);
  EXPECT_EQ(acks[0].ranges[1].first, 6u);
  EXPECT_EQ(acks[0].ranges[1].count, 1u);
  feed(*flow, 4, 0, "x");  // a duplicate above the cumulative one
  EXPECT_EQ(taken_acks().size(), 1u);

  // At most 65 ranges go out.
  for (uint32_t seq = 8; seq < 8 + 2 * 80; seq += 2) feed(*flow, seq, 0, "y");
  taken_acks();
  feed(*flow, 1, 0, "x");
  acks = taken_acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].ranges.size(), 65u);
  EXPECT_EQ(acks[0].ranges[64].first, 6u + 2 * 63);
}

TEST_F(RtmfpRecvFlow, FragmentsOutOfOrderMakeOneMessage) {
  Messages messages;
  auto flow = make_flow(&messages);
  feed(*flow, 1, 1, "he");
  feed(*flow, 3, 2, "lo");
  EXPECT_TRUE(messages.offered.empty());
  feed(*flow, 2, 3, "l");
  EXPECT_EQ(messages.offered, std::vector<std::string>{"hello"});
  feed(*flow, 4, 0, "!");
  EXPECT_EQ(messages.offered, (std::vector<std::string>{"hello", "!"}));
  EXPECT_EQ(flow->buffered_bytes(), 0);
  EXPECT_EQ(flow->ordered_count(), 0u);
}

// In arrival order a whole message ahead of a gap is handed over at once
// and its place kept without its payload: it is not handed over again when
// the gap fills or when it comes again; fragmented messages keep their
// turn; the acks name the early chunk as received.
TEST_F(RtmfpRecvFlow, ArrivalOrderHandsOverWholeMessagesAheadOfAGap) {
  Messages messages;
  auto flow = make_flow(&messages);
  flow->set_arrival_order(true);
  feed(*flow, 1, 0, "A");
  feed(*flow, 3, 0, "C");                 // ahead of the gap at 2
  feed(*flow, 4, 1, "fr");                // a fragmented message waits
  feed(*flow, 5, 2, "ag");
  feed(*flow, 3, 0, "C");                 // sent again: a duplicate
  EXPECT_EQ(messages.offered, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(flow->buffered_bytes(), 4);   // only the fragments are held
  taken_acks();
  feed(*flow, 7, 0, "E");
  feed(*flow, 1, 0, "A");                 // elicits an ack with the ranges
  std::vector<CapturedAck> acks = taken_acks();
  ASSERT_FALSE(acks.empty());
  ASSERT_EQ(acks.back().ranges.size(), 2u);
  EXPECT_EQ(acks.back().ranges[0].first, 3u);
  EXPECT_EQ(acks.back().ranges[0].count, 3u);
  feed(*flow, 2, 0, "B");                 // the gap fills
  EXPECT_EQ(messages.offered, (std::vector<std::string>{"A", "C", "E", "B", "frag"}));
  feed(*flow, 6, 0, "D");                 // next in order: delivered as usual
  EXPECT_EQ(messages.offered.back(), "D");
  EXPECT_EQ(flow->cumulative_seq(), 7u);
  EXPECT_EQ(messages.offered.size(), 6u);
  EXPECT_EQ(flow->buffered_bytes(), 0);
  EXPECT_EQ(flow->ordered_count() + flow->unordered_count(), 0u);
  EXPECT_EQ(flow->early_messages(), 2u);
}

// A refused message is gone; later ones wait for the next arrival.
TEST_F(RtmfpRecvFlow, RefusedMessageIsNotOfferedAgain) {
  Messages messages;
  messages.refuse_first = 1;
  auto flow = make_flow(&messages);
  EXPECT_EQ(feed(*flow, 2, 0, "B"), 0);
  EXPECT_EQ(feed(*flow, 1, 0, "A"), -1);
  EXPECT_EQ(messages.offered, std::vector<std::string>{"A"});
  EXPECT_EQ(feed(*flow, 3, 0, "C"), 0);
  EXPECT_EQ(messages.offered, (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(RtmfpRecvFlow, WindowClosesAtTwoMebibytes) {
  Messages messages;
  auto flow = make_flow(&messages);
  std::string piece = text(1420, 'w');
  uint32_t seq = 2;
  while (flow->buffered_bytes() < 2 * 1024 * 1024) feed(*flow, seq++, 0, piece);
  EXPECT_EQ(flow->available_readable_bytes(), 0);
  taken_acks();
  feed(*flow, 2, 0, piece);  // duplicate: ack with the state
  std::vector<CapturedAck> acks = taken_acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].buffer_bytes, 0u);
  // With the window under 2 KiB at the last ack, every chunk is acked at once.
  feed(*flow, seq++, 0, piece);
  EXPECT_EQ(taken_acks().size(), 1u);
  feed(*flow, 1, 0, piece);
  EXPECT_EQ(messages.offered.size(), seq - 1);
  EXPECT_EQ(flow->available_readable_bytes(), 2 * 1024 * 1024);
  acks = taken_acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].cumulative, seq - 1);
}

// Messages longer than the initial 32 KiB buffer grow it, up to 1 MiB; a
// longer one is dropped whole and the flow goes on.
TEST_F(RtmfpRecvFlow, LongMessagesGrowTheBufferUpTo1MiB) {
  Messages messages;
  auto flow = make_flow(&messages);
  std::string big = text(48 * 1024, 'a');
  std::string max = text(1024 * 1024, 'm');
  std::string over = text(1024 * 1024 + 1, 'o');
  uint32_t seq = feed_message(*flow, 1, big);
  ASSERT_EQ(messages.offered.size(), 1u);
  EXPECT_EQ(messages.offered[0], big);
  EXPECT_GE(flow->message_buffer_size(), big.size());
  seq = feed_message(*flow, seq, max);
  ASSERT_EQ(messages.offered.size(), 2u);
  EXPECT_EQ(messages.offered[1], max);
  testing::internal::CaptureStdout();
  seq = feed_message(*flow, seq, over);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR"), std::string::npos);
  EXPECT_NE(out.find("message longer than 1048576 bytes dropped"), std::string::npos);
  EXPECT_EQ(flow->dropped_messages(), 1u);
  EXPECT_EQ(messages.offered.size(), 2u);
  EXPECT_EQ(flow->buffered_bytes(), 0);
  // Out of order this time: the over-long one's tail arrives last.
  uint32_t start = seq;
  std::string after = "after";
  uint32_t end = start + static_cast<uint32_t>((over.size() + 1419) / 1420);
  feed(*flow, end, 0, after);
  feed_message(*flow, start, over);
  EXPECT_EQ(flow->dropped_messages(), 2u);
  ASSERT_EQ(messages.offered.size(), 3u);
  EXPECT_EQ(messages.offered[2], after);
  EXPECT_EQ(flow->buffered_bytes(), 0);
  EXPECT_LE(flow->message_buffer_size(), 1024u * 1024);
}

// What a peer can make the flow hold is bounded; the next chunk in order
// is always taken.
TEST_F(RtmfpRecvFlow, StorageIsBounded) {
  Messages messages;
  auto flow = make_flow(&messages);
  feed(*flow, RecvFlowImpl::kMaxChunksAhead + 1, 0, "far");
  EXPECT_EQ(flow->refused_chunks(), 1u);
  EXPECT_EQ(flow->unordered_count(), 0u);
  feed(*flow, 0xFFFFFFFFu, 0, "top");
  EXPECT_EQ(flow->refused_chunks(), 2u);
  feed(*flow, RecvFlowImpl::kMaxChunksAhead, 0, "edge");
  EXPECT_EQ(flow->unordered_count(), 1u);

  std::string piece(60000, 'p');  // one chunk may carry almost 64 KiB
  for (uint32_t seq = 2; seq < 200; ++seq) feed(*flow, seq, 0, piece);
  EXPECT_LE(flow->buffered_bytes(), RecvFlowImpl::kMaxBufferedBytes);
  EXPECT_GT(flow->refused_chunks(), 2u);
  feed(*flow, 1, 0, "first");
  EXPECT_GE(messages.offered.size(), 2u);
  EXPECT_EQ(messages.offered[0], "first");

  // A message that never ends holds at most 1 MiB.
  flow = make_flow(&messages);
  uint32_t seq = 1;
  feed(*flow, seq++, 1, piece);
  for (int i = 0; i < 100; ++i) feed(*flow, seq++, 3, piece);
  EXPECT_LE(flow->buffered_bytes(), static_cast<int64_t>(RecvFlowImpl::kMaxMessageBytes));
  feed(*flow, seq++, 2, piece);
  feed(*flow, seq++, 0, "next");
  EXPECT_EQ(messages.offered.back(), "next");
  EXPECT_EQ(flow->buffered_bytes(), 0);
}

// The message callback closes the session (and with it the flow) while
// another message is ready: nothing is touched afterwards.
TEST_F(RtmfpRecvFlow, CallbackMayCloseTheSession) {
  Messages messages;
  messages.close_session = true;
  RecvFlowHandle handle = b_->passive.last.create_recv_flow(3);
  ASSERT_TRUE(handle.valid());
  ASSERT_EQ(handle.set_callback(&Messages::on_message, &messages), 0);
  protocol::UserDataHeader h;
  h.flow_id = 3;
  h.sequence_number = 2;
  ASSERT_EQ(receiver_->on_user_data("127.0.0.1:1", h, reinterpret_cast<const uint8_t*>("B"), 1), 0);
  h.sequence_number = 1;
  receiver_->on_user_data("127.0.0.1:1", h, reinterpret_cast<const uint8_t*>("A"), 1);
  EXPECT_EQ(messages.offered, std::vector<std::string>{"A"});
  EXPECT_EQ(b_->impl()->session_count(), 0u);
}

}  // namespace
}  // namespace rtmfp_test
