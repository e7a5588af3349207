// The receiving half of one RTMFP flow (RFC 7016 §3.6.3): drops duplicates,
// restores sequence order, joins fragments into whole messages, hands each
// message to the layer above and acknowledges with Range Acks, at once or
// after a short delay (§3.6.3.4). The sender never abandons a chunk, so the
// forward sequence number offset and the abandon and final flags are not
// used. In arrival order, a message in one fragment that comes ahead of a
// gap goes to the user at once; its place in the sequence is kept without
// its payload and skipped when the gap fills.
//
// What a peer can make it store is bounded: chunks more than
// kMaxChunksAhead above the cumulative sequence number are refused, out-of-
// order chunks are refused once kMaxBufferedBytes are held, and a message
// longer than kMaxMessageBytes is dropped whole. A refused chunk is not
// acknowledged, so a conforming sender sends it again later.
//
// Single-threaded on the event loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "rtmfp/src/flow_chunk.h"
#include "rtmfp/src/flow_internal.h"

namespace rtmfp {

class ContextImpl;
class SessionImpl;
class TimerImpl;

class RecvFlowImpl : public RecvFlow {
 public:
  static constexpr int32_t kWindowBytes = 2 * 1024 * 1024;  // advertised at most
  static constexpr size_t kInitialMessageBufferSize = 32768;
  static constexpr size_t kMaxMessageBytes = 1024 * 1024;
  static constexpr uint32_t kMaxChunksAhead = 8192;
  static constexpr int64_t kMaxBufferedBytes = 2 * static_cast<int64_t>(kWindowBytes);
  static constexpr size_t kMaxAckRanges = 65;
  static constexpr uint32_t kImmediateAckChunks = 3;  // the 4th chunk since an ack goes at once
  static constexpr int32_t kImmediateAckWindowKiB = 2;
  static constexpr int64_t kDelayedAckMs = 5;

  // `context` is where the session lives (for the handles given to the
  // message callback); may be null in tests without one.
  RecvFlowImpl(uint32_t flow_id, ContextImpl* context);
  RecvFlowImpl(const RecvFlowImpl&) = delete;
  RecvFlowImpl& operator=(const RecvFlowImpl&) = delete;
  ~RecvFlowImpl() override;

  void set_session(SessionImpl* session);
  void set_timer(TimerImpl* timer);

  // --- RecvFlow ---
  uint32_t flow_id() const override { return flow_id_; }
  void set_callback(RecvFlowMessageCallback callback, void* user) override;
  void set_arrival_order(bool on) override { arrival_order_ = on; }
  // 0, or -1 when the message callback refused a message.
  int on_user_data(const protocol::UserDataHeader& header, const uint8_t* data, size_t length) override;
  void close() override;

  // The receive window: 2 MiB minus the bytes held, never below 0.
  int available_readable_bytes() const;

  // --- state, for tests ---
  uint32_t cumulative_seq() const { return cumulative_seq_; }
  size_t ordered_count() const { return order_chunk_map_.size(); }
  size_t unordered_count() const { return unorder_chunk_map_.size(); }
  int64_t buffered_bytes() const { return order_chunk_map_bytes_ + unorder_chunk_map_bytes_; }
  size_t message_buffer_size() const { return message_buffer_.size(); }
  bool delayed_ack_armed() const { return delay_timer_id_ != 0; }
  uint64_t refused_chunks() const { return refused_chunks_; }
  uint64_t dropped_messages() const { return dropped_messages_; }
  uint64_t early_messages() const { return early_messages_; }

 private:
  static int on_delay_timer(void* arg);

  void promote_in_order();
  // Takes one chunk that has just become in order.
  void accept_in_order(FlowChunk chunk);
  // Drops the chunks of the message still open at the tail of the in-order map.
  void drop_open_message();
  int deliver_messages();
  // A broken invariant: closes the session (and so this flow); -1.
  int fail_invariant();
  void send_ack();
  uint32_t session_id() const;

  uint32_t flow_id_;
  uint32_t chunks_since_ack_ = 0;
  int32_t last_window_ki_b_ = 0;
  SessionImpl* session_ = nullptr;
  TimerImpl* timer_ = nullptr;
  ContextImpl* context_;
  RecvFlowMessageCallback on_message_ = nullptr;
  void* on_message_user_ = nullptr;
  int64_t order_chunk_map_bytes_ = 0;
  int64_t unorder_chunk_map_bytes_ = 0;
  uint32_t cumulative_seq_ = 0;
  int32_t delay_timer_id_ = 0;
  std::map<uint32_t, FlowChunk> order_chunk_map_;
  std::map<uint32_t, FlowChunk> unorder_chunk_map_;
  std::vector<uint8_t> message_buffer_;
  // The in-order map holds complete_messages_ whole messages, then the
  // chunks of one open message: open_chunks_ of them, open_bytes_ long.
  uint32_t complete_messages_ = 0;
  uint32_t open_chunks_ = 0;
  uint64_t open_bytes_ = 0;
  bool discarding_ = false;  // dropping the rest of an over-long message
  bool arrival_order_ = false;
  bool closed_ = false;
  uint64_t refused_chunks_ = 0;
  uint64_t dropped_messages_ = 0;
  uint64_t early_messages_ = 0;
  std::vector<protocol::AckRange> ranges_;  // reused by each ack
};

}  // namespace rtmfp
