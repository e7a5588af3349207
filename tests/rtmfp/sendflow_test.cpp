// The send flow driven one pass at a time on a frozen clock, over a real
// keyed session whose datagrams are captured: fragmentation, options of the
// first chunk, the queue limit, NACK and time-out losses, RTT samples, the
// erto back-off, the timers, and acknowledgements a peer may forge.
#include <memory>
#include <string>
#include <vector>

#include "support/flow_capture.h"
#include "support/log_capture.h"
#include "rtmfp/src/bbr.h"
#include "rtmfp/src/sendflow_impl.h"

namespace rtmfp_test {
namespace {

using protocol::AckRange;

class RtmfpSendFlow : public FlowPairTest {
 protected:
  std::unique_ptr<SendFlowImpl> make_flow(uint32_t assoc_flow_id = 0, std::vector<uint8_t> signature = {}) {
    auto flow = std::make_unique<SendFlowImpl>(1, assoc_flow_id);
    flow->set_signature(signature);
    flow->set_session(sender_);
    flow->set_timer(&timer_);
    return flow;
  }
  // One send pass 2 ms after the previous one.
  void pass(SendFlowImpl& flow) {
    advance(2000);
    flow.send_pass();
  }
  void write_one_byte_messages(SendFlowImpl& flow, int n) {
    for (int i = 0; i < n; ++i) {
      uint8_t byte = static_cast<uint8_t>(i);
      ASSERT_EQ(flow.write(&byte, 1), 0);
    }
  }
  static std::vector<uint32_t> seqs(const FlowChunkLog& log) {
    std::vector<uint32_t> seqs;
    for (const CapturedData& d : log.data) seqs.push_back(d.seq);
    return seqs;
  }
  static void expect_in_flight_matches(const SendFlowImpl& flow) {
    EXPECT_EQ(bbr_in_flight(flow.bbr()), flow.in_flight_count());
  }
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

TEST_F(RtmfpSendFlow, MessagesAreCutAt1420Bytes) {
  struct Piece {
    uint8_t fc;
    size_t length;
  };
  struct Case {
    size_t length;
    std::vector<Piece> pieces;
  };
  const std::vector<Case> cases = {
      {1, {{0, 1}}},
      {1420, {{0, 1420}}},
      {1421, {{1, 1420}, {2, 1}}},
      {3000, {{1, 1420}, {3, 1420}, {2, 160}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    auto flow = make_flow();
    std::vector<uint8_t> message = pattern(c.length);
    ASSERT_EQ(flow->write(message.data(), message.size()), 0);
    EXPECT_EQ(flow->queue_size(), c.pieces.size());
    pass(*flow);
    FlowChunkLog sent = take_sent();
    ASSERT_EQ(sent.data.size(), c.pieces.size());
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      const CapturedData& d = sent.data[i];
      EXPECT_EQ(d.seq, i + 1);
      EXPECT_EQ(d.fsn_offset, i + 1);  // nothing acknowledged yet
      EXPECT_EQ(d.flow_id, 1u);
      EXPECT_EQ(d.fc(), c.pieces[i].fc);
      EXPECT_EQ(d.data.size(), c.pieces[i].length);
      EXPECT_EQ(d.flags & (protocol::kUserDataAbandon | protocol::kUserDataFinal), 0);
      joined.insert(joined.end(), d.data.begin(), d.data.end());
    }
    EXPECT_EQ(joined, message);
    EXPECT_EQ(flow->counters().produced_bytes, c.length);
  }
}

// Signature and Return Flow Association go with seq 1 on every
// transmission, on no other chunk.
TEST_F(RtmfpSendFlow, OptionsGoWithEveryTransmissionOfTheFirstChunkOnly) {
  struct Case {
    uint32_t assoc;
    std::vector<uint8_t> signature;
    std::vector<uint8_t> options;  // expected, with the terminating 0
  };
  const std::vector<Case> cases = {
      {0, {}, {}},
      {5, {}, {0x02, 0x0A, 0x05, 0x00}},
      {200, {}, {0x03, 0x0A, 0x81, 0x48, 0x00}},
      {0, {0x03, 0x00, 'a', 'b'}, {0x03, 0x00, 'a', 'b', 0x00}},
      {3, {0x03, 0x00, 'a', 'b'}, {0x03, 0x00, 'a', 'b', 0x02, 0x0A, 0x03, 0x00}},
      {3, std::vector<uint8_t>(600, 0x01), {}},  // does not fit 512 bytes: none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assoc);
    auto flow = make_flow(c.assoc, c.signature);
    write_one_byte_messages(*flow, 3);
    for (int transmission = 0; transmission < 2; ++transmission) {
      pass(*flow);
      FlowChunkLog sent = take_sent();
      ASSERT_EQ(seqs(sent), (std::vector<uint32_t>{1, 2, 3}));
      EXPECT_EQ(sent.data[0].options, c.options);
      EXPECT_EQ((sent.data[0].flags & protocol::kUserDataOptions) != 0, !c.options.empty());
      for (size_t i = 1; i < sent.data.size(); ++i) {
        EXPECT_TRUE(sent.data[i].options.empty());
        EXPECT_EQ(sent.data[i].flags & protocol::kUserDataOptions, 0);
      }
      // Everything times out and goes again.
      advance(static_cast<int64_t>(sender_->erto()) * 1000);
      flow->check_timeouts();
      EXPECT_EQ(flow->resend_count(), 3u);
    }
  }
}

TEST_F(RtmfpSendFlow, QueueAcceptsOneMoreMessageAt6000Chunks) {
  auto flow = make_flow();
  write_one_byte_messages(*flow, 6000);
  std::vector<uint8_t> message = pattern(3000);
  EXPECT_EQ(flow->write(message.data(), message.size()), 0);  // 6000 queued: accepted whole
  EXPECT_EQ(flow->queue_size(), 6003u);
  EXPECT_EQ(flow->write(message.data(), 1), -2);
  EXPECT_EQ(flow->queue_size(), 6003u);
  flow->close();
  EXPECT_EQ(flow->write(message.data(), 1), -1);
}

// Ten in flight (TSN 1 to 10); an ack of TSN 10 alone declares TSN 1 to 6
// lost. Acking 1 to 3 before their retransmission counts them as misjudged
// and keeps bbr_in_flight equal to the TSN map.
TEST_F(RtmfpSendFlow, NackAndMisjudgedLoss) {
  auto flow = make_flow();
  write_one_byte_messages(*flow, 10);
  pass(*flow);
  ASSERT_EQ(take_sent().data.size(), 10u);  // the initial window
  ASSERT_EQ(flow->last_tsn(), 10u);
  expect_in_flight_matches(*flow);

  std::vector<AckRange> newest{{10, 1}};
  ASSERT_EQ(flow->on_range_ack(65536, 0, &newest), 0);
  EXPECT_EQ(flow->resend_count(), 6u);
  EXPECT_EQ(flow->in_flight_count(), 3u);
  for (uint32_t seq = 1; seq <= 9; ++seq) EXPECT_EQ(flow->find_chunk(seq)->in_flight, seq >= 7) << seq;
  EXPECT_EQ(flow->find_chunk(1)->nak, 1);
  EXPECT_EQ(flow->counters().nack_losses, 6u);
  expect_in_flight_matches(*flow);

  std::vector<AckRange> ranges{{10, 1}};
  ASSERT_EQ(flow->on_range_ack(65536, 3, &ranges), 0);
  EXPECT_EQ(flow->resend_count(), 3u);
  EXPECT_EQ(flow->in_flight_count(), 3u);
  EXPECT_EQ(flow->queue_size(), 6u);
  expect_in_flight_matches(*flow);

  // Retransmissions first, lowest seq first (20 ms of pacing budget).
  advance(18000);
  pass(*flow);
  EXPECT_EQ(seqs(take_sent()), (std::vector<uint32_t>{4, 5, 6}));
  EXPECT_EQ(flow->find_chunk(4)->send_cnt, 2);
  EXPECT_EQ(flow->find_chunk(4)->tsn, 11u);
  EXPECT_EQ(flow->counters().chunks_retransmitted, 3u);
  expect_in_flight_matches(*flow);
}

TEST_F(RtmfpSendFlow, OnlyFirstTransmissionsGiveRttSamples) {
  auto flow = make_flow();
  write_one_byte_messages(*flow, 1);
  pass(*flow);
  ASSERT_EQ(flow->on_range_ack(65536, 1, nullptr), 0);  // same microsecond
  EXPECT_EQ(sender_->rtt(), 1000);

  write_one_byte_messages(*flow, 1);
  pass(*flow);
  advance(5000);
  ASSERT_EQ(flow->on_range_ack(65536, 2, nullptr), 0);
  EXPECT_EQ(sender_->rtt(), 5000);

  write_one_byte_messages(*flow, 1);
  pass(*flow);
  advance(static_cast<int64_t>(sender_->erto()) * 1000);
  flow->check_timeouts();
  pass(*flow);
  ASSERT_EQ(flow->find_chunk(3)->send_cnt, 2);
  advance(7777);
  ASSERT_EQ(flow->on_range_ack(65536, 3, nullptr), 0);
  EXPECT_EQ(sender_->rtt(), 5000);
  EXPECT_EQ(flow->queue_size(), 0u);
}

TEST_F(RtmfpSendFlow, TimeoutsBeforeAnyRttSampleDoubleErtoUpTo6400) {
  ASSERT_EQ(sender_->rtt(), 0);
  ASSERT_EQ(sender_->erto(), 200);
  auto flow = make_flow();
  write_one_byte_messages(*flow, 1);
  pass(*flow);
  ASSERT_EQ(take_sent().data.size(), 1u);
  for (int32_t expected : {400, 800, 1600, 3200, 6400, 6400}) {
    advance(static_cast<int64_t>(sender_->erto()) * 1000 - 1);
    flow->check_timeouts();
    EXPECT_EQ(flow->resend_count(), 0u);  // not yet
    advance(1);
    flow->check_timeouts();
    EXPECT_EQ(flow->resend_count(), 1u);
    EXPECT_EQ(sender_->erto(), expected);
    expect_in_flight_matches(*flow);
    pass(*flow);
    EXPECT_EQ(seqs(take_sent()), std::vector<uint32_t>{1});
  }
  EXPECT_EQ(flow->counters().timeout_losses, 6u);
}

// Sending timers live while the queue holds chunks; a write into the empty
// queue starts with a zero-delay pass.
TEST_F(RtmfpSendFlow, TimersFollowTheQueue) {
  auto flow = make_flow();
  size_t idle = timer_.timer_count();  // the statistics timer
  for (uint32_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    advance(2000);
    write_one_byte_messages(*flow, 2);
    EXPECT_TRUE(flow->sending());
    EXPECT_EQ(timer_.timer_count(), idle + 2);
    EXPECT_TRUE(take_sent().data.empty());  // nothing goes out inside write
    event_base_loop(base_, EVLOOP_NONBLOCK);
    EXPECT_EQ(take_sent().data.size(), 2u);  // the zero-delay pass ran at once
    EXPECT_EQ(timer_.timer_count(), idle + 2);  // now the repeating pass
    ASSERT_EQ(flow->on_range_ack(65536, 2 * round, nullptr), 0);
    EXPECT_FALSE(flow->sending());
    EXPECT_EQ(timer_.timer_count(), idle);
  }
  flow->close();
  EXPECT_EQ(timer_.timer_count(), idle - 1);
}

TEST_F(RtmfpSendFlow, FullReceiveWindowOnlyLogs) {
  auto flow = make_flow();
  write_one_byte_messages(*flow, 30);
  pass(*flow);
  ASSERT_EQ(take_sent().data.size(), 10u);
  testing::internal::CaptureStdout();
  std::vector<AckRange> none;
  ASSERT_EQ(flow->on_range_ack(0, 10, &none), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(":1, recv windows full"), std::string::npos);
  pass(*flow);
  EXPECT_FALSE(take_sent().data.empty());
}

TEST_F(RtmfpSendFlow, StatisticsLine) {
  auto flow = make_flow();
  write_one_byte_messages(*flow, 10);
  pass(*flow);
  std::vector<AckRange> ranges{{2, 4}};
  ASSERT_EQ(flow->on_range_ack(65536, 0, &ranges), 0);  // 4 acknowledged, TSN 1 declared lost
  testing::internal::CaptureStdout();
  flow->stat_tick();
  std::string out = testing::internal::GetCapturedStdout();
  std::vector<uint8_t> peer = sender_->remote_peer_id();
  std::string prefix = "rtmfp_sq_stat|" + std::to_string(sender_->id()) + ",1," +
                       hex_string(peer.data(), static_cast<long>(peer.size())) + "," + sender_->remote_address() +
                       ",sq_len 6,send 0,ack 0,produce 0,cur_loss_rate 2500,loss_rate 2500,cur_retrans_rate 0,"
                       "retrans_rate 0,avg_range_num 1,dup_range 0,dup_pkt_ack 0,rtt ";
  EXPECT_NE(out.find(prefix), std::string::npos) << out;
  EXPECT_NE(out.find(",inflight 5,"), std::string::npos) << out;
  // The next line counts from this one.
  testing::internal::CaptureStdout();
  flow->stat_tick();
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(",cur_loss_rate 0,loss_rate 2500,"), std::string::npos) << out;
}

// Acknowledgements a peer may send that name chunks never sent, far beyond
// the last one, repeated, below the cumulative ack or with absurd counts:
// counted and ignored, the invariants hold, and the flow still gets
// everything across.
TEST_F(RtmfpSendFlow, ForgedAcknowledgementsAreIgnored) {
  struct Ack {
    uint32_t cumulative;
    std::vector<AckRange> ranges;
    bool bitmap = false;
  };
  struct Case {
    const char* name;
    std::vector<Ack> acks;
    size_t queue_after;     // of 20 queued, 10 sent
    uint64_t ignored_after;  // entries beyond the last sent seq
  };
  const std::vector<Case> cases = {
      {"cumulative beyond the last sent", {{15, {}}}, 10, 5},
      {"cumulative at the top", {{0xFFFFFFFFu, {}}}, 10, 0xFFFFFFFFull - 10},
      {"range of unsent", {{0, {{12, 5}}}}, 20, 5},
      {"range crossing the last sent", {{0, {{9, 4}}}}, 18, 2},
      {"huge count", {{0, {{2, 0xFFFFFFFFu}}}}, 11, 0xFFFFFFFFull + 2 - 11},
      {"range wrapping 2^32", {{0, {{0xFFFFFFFFu, 2}}}}, 20, 2},
      {"empty range", {{0, {{3, 0}}}}, 20, 0},
      {"repeated", {{2, {{5, 2}}}, {2, {{5, 2}}}, {2, {{5, 2}}}}, 16, 0},
      {"ranges below the cumulative", {{6, {{2, 3}, {1, 1}}}}, 14, 0},
      {"overlapping ranges", {{0, {{3, 4}, {4, 4}, {3, 1}}}}, 15, 0},
      {"cumulative going back", {{8, {}}, {3, {}}}, 12, 0},
      {"bitmap ack", {{4, {}, true}}, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto flow = make_flow();
    std::vector<uint8_t> message = pattern(20 * 1420);
    ASSERT_EQ(flow->write(message.data(), message.size()), 0);
    pass(*flow);
    std::map<uint32_t, std::vector<uint8_t>> received;
    for (CapturedData& d : take_sent().data) received[d.seq] = d.data;
    ASSERT_EQ(flow->last_sent_seq(), 10u);
    for (const Ack& ack : c.acks) {
      ASSERT_EQ(flow->on_range_ack(65536, ack.cumulative, ack.bitmap ? nullptr : &ack.ranges), 0);
      expect_in_flight_matches(*flow);
    }
    EXPECT_EQ(flow->queue_size(), c.queue_after);
    EXPECT_EQ(flow->ignored_ack_entries(), c.ignored_after);
    EXPECT_LE(flow->forward_seq(), flow->last_sent_seq());
    // An honest receiver from here on, acknowledging what it has: every
    // chunk not yet sent must still arrive intact.
    for (int step = 0; step < 200 && flow->queue_size() > 0; ++step) {
      advance(static_cast<int64_t>(sender_->erto()) * 1000);
      flow->check_timeouts();
      pass(*flow);
      for (CapturedData& d : take_sent().data) received[d.seq] = d.data;
      std::vector<AckRange> ranges;
      for (const auto& [seq, data] : received) {
        if (!ranges.empty() && ranges.back().first + ranges.back().count == seq) ++ranges.back().count;
        else ranges.push_back({seq, 1});
      }
      ASSERT_EQ(flow->on_range_ack(65536, 0, &ranges), 0);
      expect_in_flight_matches(*flow);
    }
    EXPECT_EQ(flow->queue_size(), 0u);
    EXPECT_FALSE(flow->sending());
    for (uint32_t seq = 11; seq <= 20; ++seq) {
      ASSERT_EQ(received.count(seq), 1u) << seq;
      EXPECT_EQ(received[seq], std::vector<uint8_t>(message.begin() + (seq - 1) * 1420,
                                                    message.begin() + seq * 1420));
    }
  }
}

// A broken invariant of a send flow (its rate state counts one chunk more
// in flight than the flow sent) ends its session and nothing more: one
// ERROR line, the session out of its context and closed with its flows, a
// close request to the peer, which ends its side; the retired session is
// freed at the loop's next turn.
TEST_F(RtmfpSendFlow, BrokenInvariantClosesItsSession) {
  SendFlowHandle handle = sender_->create_send_flow(-1, {});
  auto* flow = static_cast<SendFlowImpl*>(sender_->find_send_flow(static_cast<uint32_t>(handle.flow_id)));
  ASSERT_NE(flow, nullptr);
  write_one_byte_messages(*flow, 3);
  pass(*flow);
  ASSERT_EQ(take_sent().data.size(), 3u);
  bbr_add_in_flight(flow->bbr(), 1);

  uint32_t id = sender_->id();
  int rc = 0;
  std::string out = lumora::test::logged_while([&] {
    rc = sender_->on_range_ack(b_->address().c_str(), flow->flow_id(), 65536, 1, nullptr);
  });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(lumora::test::count_of(out, "ERROR ["), 1u) << out;
  EXPECT_NE(out.find("]:Assertion bbr_in_flight(bbr_) == send_queue_tsn2_seq_.size() failed! closing the session, "),
            std::string::npos)
      << out;
  EXPECT_EQ(sender_->get_state(), SessionImpl::State::kClosed);
  EXPECT_EQ(a_->impl()->find_session(id), nullptr);
  EXPECT_TRUE(flow->closed());
  EXPECT_EQ(flow->queue_size(), 0u);
  EXPECT_FALSE(flow->sending());  // its timers went with it
  uint8_t byte = 1;
  EXPECT_EQ(handle.write(&byte, 1), -1);

  ASSERT_EQ(a_->tap.sent.size(), 1u);
  Opened opened;
  ASSERT_TRUE(open(a_->tap.sent[0].bytes, sender_->encrypt_key(), &opened));
  EXPECT_EQ(opened.log.calls, std::vector<std::string>{"CloseRequest"});
  std::vector<uint8_t> datagram = a_->tap.sent[0].bytes;
  b_->impl()->on_recv(a_->address().c_str(), datagram.data(), datagram.size());
  EXPECT_EQ(b_->passive.count(kSessionEventPeerClosed), 1);

  event_base_loop(base_, EVLOOP_NONBLOCK);
  EXPECT_EQ(a_->impl()->session_count(), 0u);
}

}  // namespace
}  // namespace rtmfp_test
