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
  int refuseFirst = 0;  // this many offers are refused
  bool closeSession = false;
  static int OnMessage(RecvFlowHandle flow, const uint8_t* data, size_t length, void* user) {
    auto* self = static_cast<Messages*>(user);
    self->offered.emplace_back(reinterpret_cast<const char*>(data), length);
    if (self->closeSession) Session(flow.sessionId, flow.context).Close();
    if (self->refuseFirst > 0) {
      --self->refuseFirst;
      return -1;
    }
    return 0;
  }
};

class RtmfpRecvFlow : public FlowPairTest {
 protected:
  std::unique_ptr<RecvFlowImpl> MakeFlow(Messages* messages) {
    auto flow = std::make_unique<RecvFlowImpl>(3, b_->impl());
    flow->setSession(receiver_);
    flow->setTimer(&timer_);
    if (messages) flow->SetCallback(&Messages::OnMessage, messages);
    return flow;
  }
  static int Feed(RecvFlow& flow, uint32_t seq, uint8_t fc, const std::string& bytes) {
    protocol::UserDataHeader h;
    h.flags = static_cast<uint8_t>(fc << 4);
    h.flowId = 3;
    h.sequenceNumber = seq;
    return flow.OnUserData(h, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // Feeds `message` as fragments of `piece` bytes from `seq` on; the next seq.
  static uint32_t FeedMessage(RecvFlow& flow, uint32_t seq, const std::string& message, size_t piece = 1420) {
    if (message.size() <= piece) {
      Feed(flow, seq, 0, message);
      return seq + 1;
    }
    for (size_t offset = 0; offset < message.size(); offset += piece) {
      uint8_t fc = offset == 0 ? 1 : offset + piece >= message.size() ? 2 : 3;
      Feed(flow, seq++, fc, message.substr(offset, piece));
    }
    return seq;
  }
  std::vector<CapturedAck> Acks() { return TakeAcks().acks; }
};

std::string Text(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 13);
  return s;
}

// The first chunk is acknowledged at once; three more wait for the 5 ms
// timer (one ack); the fourth since an ack goes at once and stops it.
TEST_F(RtmfpRecvFlow, ImmediateAndDelayedAcks) {
  setFrozenClockUsForTest(0);  // the delayed ack runs on the event loop
  auto flow = MakeFlow(nullptr);
  size_t idle = timer_.timerCount();
  Feed(*flow, 1, 0, "a");
  std::vector<CapturedAck> acks = Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].cumulative, 1u);
  EXPECT_EQ(acks[0].flowId, 3u);
  EXPECT_EQ(acks[0].bufferBytes, 2047u * 1024);  // the ack leaves before the byte is delivered

  for (uint32_t seq = 2; seq <= 4; ++seq) Feed(*flow, seq, 0, "b");
  EXPECT_TRUE(Acks().empty());
  EXPECT_TRUE(flow->DelayedAckArmed());
  ASSERT_TRUE(RunUntil([&] { return !b_->tap.sent.empty(); }, 2000));
  RunFor(20);
  acks = Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].cumulative, 4u);
  EXPECT_FALSE(flow->DelayedAckArmed());
  EXPECT_EQ(timer_.timerCount(), idle);

  for (uint32_t seq = 5; seq <= 7; ++seq) Feed(*flow, seq, 0, "c");
  EXPECT_TRUE(Acks().empty());
  EXPECT_EQ(timer_.timerCount(), idle + 1);
  Feed(*flow, 8, 0, "d");
  acks = Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].cumulative, 8u);
  EXPECT_FALSE(flow->DelayedAckArmed());
  EXPECT_EQ(timer_.timerCount(), idle);
  RunFor(20);
  EXPECT_TRUE(Acks().empty());
}

// Holes show as ranges; a chunk already delivered is answered at once with
// the current state.
TEST_F(RtmfpRecvFlow, RangesAndRetransmittedChunks) {
  auto flow = MakeFlow(nullptr);
  for (uint32_t seq : {1u, 3u, 4u, 6u}) Feed(*flow, seq, 0, "x");
  EXPECT_EQ(flow->CumulativeSeq(), 1u);
  Acks();
  Feed(*flow, 1, 0, "x");  // retransmission
  std::vector<CapturedAck> acks = Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].cumulative, 1u);
  ASSERT_EQ(acks[0].ranges.size(), 2u);
  EXPECT_EQ(acks[0].ranges[0].first, 3u);
  EXPECT_EQ(acks[0].ranges[0].count, 2u);
  EXPECT_EQ(acks[0].ranges[1].first, 6u);
  EXPECT_EQ(acks[0].ranges[1].count, 1u);
  Feed(*flow, 4, 0, "x");  // a duplicate above the cumulative one
  EXPECT_EQ(Acks().size(), 1u);

  // At most 65 ranges go out.
  for (uint32_t seq = 8; seq < 8 + 2 * 80; seq += 2) Feed(*flow, seq, 0, "y");
  Acks();
  Feed(*flow, 1, 0, "x");
  acks = Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].ranges.size(), 65u);
  EXPECT_EQ(acks[0].ranges[64].first, 6u + 2 * 63);
}

TEST_F(RtmfpRecvFlow, FragmentsOutOfOrderMakeOneMessage) {
  Messages messages;
  auto flow = MakeFlow(&messages);
  Feed(*flow, 1, 1, "he");
  Feed(*flow, 3, 2, "lo");
  EXPECT_TRUE(messages.offered.empty());
  Feed(*flow, 2, 3, "l");
  EXPECT_EQ(messages.offered, std::vector<std::string>{"hello"});
  Feed(*flow, 4, 0, "!");
  EXPECT_EQ(messages.offered, (std::vector<std::string>{"hello", "!"}));
  EXPECT_EQ(flow->BufferedBytes(), 0);
  EXPECT_EQ(flow->OrderedCount(), 0u);
}

// A refused message is gone; later ones wait for the next arrival.
TEST_F(RtmfpRecvFlow, RefusedMessageIsNotOfferedAgain) {
  Messages messages;
  messages.refuseFirst = 1;
  auto flow = MakeFlow(&messages);
  EXPECT_EQ(Feed(*flow, 2, 0, "B"), 0);
  EXPECT_EQ(Feed(*flow, 1, 0, "A"), -1);
  EXPECT_EQ(messages.offered, std::vector<std::string>{"A"});
  EXPECT_EQ(Feed(*flow, 3, 0, "C"), 0);
  EXPECT_EQ(messages.offered, (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(RtmfpRecvFlow, WindowClosesAtTwoMebibytes) {
  Messages messages;
  auto flow = MakeFlow(&messages);
  std::string piece = Text(1420, 'w');
  uint32_t seq = 2;
  while (flow->BufferedBytes() < 2 * 1024 * 1024) Feed(*flow, seq++, 0, piece);
  EXPECT_EQ(flow->availableReadableBytes(), 0);
  Acks();
  Feed(*flow, 2, 0, piece);  // duplicate: ack with the state
  std::vector<CapturedAck> acks = Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].bufferBytes, 0u);
  // With the window under 2 KiB at the last ack, every chunk is acked at once.
  Feed(*flow, seq++, 0, piece);
  EXPECT_EQ(Acks().size(), 1u);
  Feed(*flow, 1, 0, piece);
  EXPECT_EQ(messages.offered.size(), seq - 1);
  EXPECT_EQ(flow->availableReadableBytes(), 2 * 1024 * 1024);
  acks = Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].cumulative, seq - 1);
}

// Messages longer than the initial 32 KiB buffer grow it, up to 1 MiB; a
// longer one is dropped whole and the flow goes on.
TEST_F(RtmfpRecvFlow, LongMessagesGrowTheBufferUpTo1MiB) {
  Messages messages;
  auto flow = MakeFlow(&messages);
  std::string big = Text(48 * 1024, 'a');
  std::string max = Text(1024 * 1024, 'm');
  std::string over = Text(1024 * 1024 + 1, 'o');
  uint32_t seq = FeedMessage(*flow, 1, big);
  ASSERT_EQ(messages.offered.size(), 1u);
  EXPECT_EQ(messages.offered[0], big);
  EXPECT_GE(flow->MessageBufferSize(), big.size());
  seq = FeedMessage(*flow, seq, max);
  ASSERT_EQ(messages.offered.size(), 2u);
  EXPECT_EQ(messages.offered[1], max);
  testing::internal::CaptureStdout();
  seq = FeedMessage(*flow, seq, over);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR"), std::string::npos);
  EXPECT_NE(out.find("message longer than 1048576 bytes dropped"), std::string::npos);
  EXPECT_EQ(flow->DroppedMessages(), 1u);
  EXPECT_EQ(messages.offered.size(), 2u);
  EXPECT_EQ(flow->BufferedBytes(), 0);
  // Out of order this time: the over-long one's tail arrives last.
  uint32_t start = seq;
  std::string after = "after";
  uint32_t end = start + static_cast<uint32_t>((over.size() + 1419) / 1420);
  Feed(*flow, end, 0, after);
  FeedMessage(*flow, start, over);
  EXPECT_EQ(flow->DroppedMessages(), 2u);
  ASSERT_EQ(messages.offered.size(), 3u);
  EXPECT_EQ(messages.offered[2], after);
  EXPECT_EQ(flow->BufferedBytes(), 0);
  EXPECT_LE(flow->MessageBufferSize(), 1024u * 1024);
}

// What a peer can make the flow hold is bounded; the next chunk in order
// is always taken.
TEST_F(RtmfpRecvFlow, StorageIsBounded) {
  Messages messages;
  auto flow = MakeFlow(&messages);
  Feed(*flow, RecvFlowImpl::kMaxChunksAhead + 1, 0, "far");
  EXPECT_EQ(flow->RefusedChunks(), 1u);
  EXPECT_EQ(flow->UnorderedCount(), 0u);
  Feed(*flow, 0xFFFFFFFFu, 0, "top");
  EXPECT_EQ(flow->RefusedChunks(), 2u);
  Feed(*flow, RecvFlowImpl::kMaxChunksAhead, 0, "edge");
  EXPECT_EQ(flow->UnorderedCount(), 1u);

  std::string piece(60000, 'p');  // one chunk may carry almost 64 KiB
  for (uint32_t seq = 2; seq < 200; ++seq) Feed(*flow, seq, 0, piece);
  EXPECT_LE(flow->BufferedBytes(), RecvFlowImpl::kMaxBufferedBytes);
  EXPECT_GT(flow->RefusedChunks(), 2u);
  Feed(*flow, 1, 0, "first");
  EXPECT_GE(messages.offered.size(), 2u);
  EXPECT_EQ(messages.offered[0], "first");

  // A message that never ends holds at most 1 MiB.
  flow = MakeFlow(&messages);
  uint32_t seq = 1;
  Feed(*flow, seq++, 1, piece);
  for (int i = 0; i < 100; ++i) Feed(*flow, seq++, 3, piece);
  EXPECT_LE(flow->BufferedBytes(), static_cast<int64_t>(RecvFlowImpl::kMaxMessageBytes));
  Feed(*flow, seq++, 2, piece);
  Feed(*flow, seq++, 0, "next");
  EXPECT_EQ(messages.offered.back(), "next");
  EXPECT_EQ(flow->BufferedBytes(), 0);
}

// The message callback closes the session (and with it the flow) while
// another message is ready: nothing is touched afterwards.
TEST_F(RtmfpRecvFlow, CallbackMayCloseTheSession) {
  Messages messages;
  messages.closeSession = true;
  RecvFlowHandle handle = b_->passive.last.CreateRecvFlow(3);
  ASSERT_TRUE(handle.Valid());
  ASSERT_EQ(handle.SetCallback(&Messages::OnMessage, &messages), 0);
  protocol::UserDataHeader h;
  h.flowId = 3;
  h.sequenceNumber = 2;
  ASSERT_EQ(receiver_->OnUserData("127.0.0.1:1", h, reinterpret_cast<const uint8_t*>("B"), 1), 0);
  h.sequenceNumber = 1;
  receiver_->OnUserData("127.0.0.1:1", h, reinterpret_cast<const uint8_t*>("A"), 1);
  EXPECT_EQ(messages.offered, std::vector<std::string>{"A"});
  EXPECT_EQ(b_->impl()->SessionCount(), 0u);
}

}  // namespace
}  // namespace rtmfp_test
