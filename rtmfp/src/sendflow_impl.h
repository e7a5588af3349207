// The sending half of one RTMFP flow (RFC 7016 §3.6.2): cuts messages into
// user-data chunks, numbers them, sends them at the pace of the flow's BBR
// state, keeps each chunk until the peer acknowledges it and retransmits
// what acknowledgements or time-outs show to be lost. Delivery is reliable
// and ordered: no chunk is ever abandoned and the final flag is never set.
//
// Two numberings run side by side: the sequence number the peer
// acknowledges, and a transmission sequence number (TSN) private to this
// side, one per transmission, which orders transmissions in time and drives
// loss detection.
//
// Single-threaded on the event loop: write, acknowledgements and the timer
// passes never overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "rtmfp/src/bbr.h"
#include "rtmfp/src/flow_chunk.h"
#include "rtmfp/src/flow_internal.h"

namespace rtmfp {

class SessionImpl;
class TimerImpl;

// Counters of one send flow, in the order of the statistics snapshot.
struct SendFlowCounters {
  uint64_t produced_bytes = 0;
  uint32_t chunks_sent = 0;
  uint32_t timeout_losses = 0;
  uint32_t nack_losses = 0;
  uint32_t chunks_retransmitted = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_retransmitted = 0;
  uint32_t acks_processed = 0;
  uint32_t cumulative_acked = 0;
  uint32_t range_acked = 0;
  uint32_t duplicate_ranges = 0;
  uint64_t dup_pkt_ack = 0;  // range entries whose chunk was already gone
  uint64_t ranges_received = 0;
  uint64_t bytes_acked = 0;
};

// One statistics snapshot.
struct SendQueueStat {
  int32_t rtt = 0;
  int32_t srtt = 0;
  uint32_t min_rtt = 0;
  int32_t rttvar = 0;
  uint32_t cwnd = 0;
  uint32_t in_flight = 0;
  uint32_t bw_pps = 0;
  uint32_t pacing_rate = 0;
  SendFlowCounters counters;
};

class SendFlowImpl : public SendFlow {
 public:
  static constexpr size_t kMaxChunkPayload = 1420;
  static constexpr size_t kMaxQueuedChunks = 6000;
  static constexpr uint32_t kNackTsnDistance = 4;
  static constexpr uint32_t kMaxNackPerPass = 128;
  static constexpr int64_t kSendIntervalMs = 2;
  static constexpr int64_t kMonitorIntervalMs = 20;
  static constexpr int32_t kErtoDoublingLimitMs = 4000;
  static constexpr uint32_t kStatIntervalSec = 10;
  // RFC 7016 §2.3.11.1.2: Return Flow Association option type.
  static constexpr uint8_t kOptionReturnFlow = 0x0A;

  // `assoc_flow_id` is the peer's flow this flow answers (0 for none).
  SendFlowImpl(uint32_t flow_id, uint32_t assoc_flow_id);
  SendFlowImpl(const SendFlowImpl&) = delete;
  SendFlowImpl& operator=(const SendFlowImpl&) = delete;
  ~SendFlowImpl() override;

  // Called in this order right after construction.
  void set_signature(std::span<const uint8_t> signature);
  void set_session(SessionImpl* session);
  void set_timer(TimerImpl* timer);  // arms the statistics timer

  // --- SendFlow ---
  uint32_t flow_id() const override { return flow_id_; }
  // 0 queued; -1 closed; -2 more than 6000 chunks already queued.
  int write(const uint8_t* data, size_t length) override;
  int on_range_ack(uint64_t buffer_bytes_available, uint32_t cumulative_ack,
                 const std::vector<protocol::AckRange>* ranges) override;
  void close() override;

  // The timer passes, public so that tests can run one at a time.
  void send_pass();
  void check_timeouts();
  void stat_tick();

  // --- state, for tests and the statistics ---
  size_t queue_size() const { return send_queue_.size(); }
  size_t in_flight_count() const { return send_queue_tsn2_seq_.size(); }
  size_t resend_count() const { return resend_index_map_.size(); }
  uint32_t last_sent_seq() const { return last_sent_seq_; }
  uint32_t last_tsn() const { return last_tsn_; }
  uint32_t forward_seq() const { return forward_seq_; }
  const FlowChunk* find_chunk(uint32_t seq) const;
  BbrState* bbr() const { return bbr_; }
  bool sending() const { return send_timer_id_ != 0; }
  // Closed by close(), by its session, or from birth when its state could
  // not be made.
  bool closed() const { return closed_; }
  const SendFlowCounters& counters() const { return counters_; }
  // Acknowledgement parts that named chunks never sent (counted, ignored).
  uint64_t ignored_ack_entries() const { return ignored_ack_entries_; }

 private:
  struct AckResult {
    uint32_t ack_count = 0;
    uint32_t max_tsn = 0;
    uint32_t misjudged = 0;
    // The rate stamp of the latest-sent chunk acknowledged.
    bool has_newest = false;
    BbrSendStamp newest;
    // An invariant broke while acknowledging (its line is written): the
    // walk stopped and the session is to be closed.
    bool broken = false;
  };

  static int on_start_timer(void* arg);
  static int on_send_timer(void* arg);
  static int on_monitor_timer(void* arg);
  static int on_stat_timer(void* arg);

  // Both false when an invariant broke (the caller closes the session).
  bool start_send_timers();
  bool stop_send_timers();
  uint32_t resend_from_index(uint32_t limit, const BbrSendStamp& stamp, uint64_t* bytes);
  int send_chunk(FlowChunk& chunk, const BbrSendStamp& stamp);
  size_t build_options(uint8_t* area, size_t size) const;
  // The work of on_range_ack; false when an invariant broke.
  bool take_ack(uint64_t buffer_bytes_available, uint32_t cumulative_ack,
                const std::vector<protocol::AckRange>* ranges);
  AckResult process_ack(uint32_t cumulative_ack, const std::vector<protocol::AckRange>* ranges);
  // Acknowledges the chunk at `it`; the iterator after it.
  std::map<uint32_t, FlowChunk>::iterator ack_chunk(std::map<uint32_t, FlowChunk>::iterator it,
                                                   int64_t now, AckResult* result);
  // Declares lost what a later acknowledged TSN shows lost; their number
  // in *lost. False when an invariant broke.
  bool nack_pass(uint32_t max_tsn, uint32_t* lost);
  // Whether bbr_in_flight equals the TSN map's size; otherwise one ERROR
  // line with the flow's state.
  bool check_in_flight(const char* where);
  // A broken invariant: closes the session (and so this flow); the caller
  // returns at once.
  void fail_invariant();
  uint32_t session_id() const;

  uint32_t flow_id_;
  uint32_t assoc_flow_id_;
  std::vector<uint8_t> signature_;
  bool closed_ = false;
  uint32_t last_seq_ = 0;
  uint32_t last_tsn_ = 0;
  uint32_t forward_seq_ = 0;
  SessionImpl* session_ = nullptr;
  TimerImpl* timer_ = nullptr;
  uint32_t last_sent_seq_ = 0;
  std::map<uint32_t, FlowChunk> send_queue_;
  std::map<uint32_t, uint8_t> resend_index_map_;
  std::map<uint32_t, uint32_t> send_queue_tsn2_seq_;
  BbrState* bbr_ = nullptr;
  int32_t send_timer_id_ = 0;
  int32_t send_queue_monitor_timer_id_ = 0;
  int32_t stat_timer_id_ = 0;
  uint32_t stat_interval_sec_ = kStatIntervalSec;
  std::string peer_id_hex_;
  SendFlowCounters counters_;
  uint64_t ignored_ack_entries_ = 0;
  SendQueueStat stats_[2];
  int current_stat_ = 0;
};

}  // namespace rtmfp
