#include "rtmfp/src/recvflow_impl.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "rtmfp/src/session_impl.h"
#include "rtmfp/src/timer_impl.h"
#include "rtmfp/src/util.h"

namespace rtmfp {

RecvFlowImpl::RecvFlowImpl(uint32_t flow_id, ContextImpl* context)
    : flow_id_(flow_id), context_(context) {}

RecvFlowImpl::~RecvFlowImpl() {
  if (!closed_) close();
}

void RecvFlowImpl::set_session(SessionImpl* session) { session_ = session; }

void RecvFlowImpl::set_timer(TimerImpl* timer) { timer_ = timer; }

void RecvFlowImpl::set_callback(RecvFlowMessageCallback callback, void* user) {
  on_message_ = callback;
  on_message_user_ = user;
}

uint32_t RecvFlowImpl::session_id() const { return session_ ? session_->id() : 0; }

int RecvFlowImpl::available_readable_bytes() const {
  int64_t held = order_chunk_map_bytes_ + unorder_chunk_map_bytes_;
  return held >= kWindowBytes ? 0 : static_cast<int>(kWindowBytes - held);
}

int RecvFlowImpl::on_user_data(const protocol::UserDataHeader& header, const uint8_t* data, size_t length) {
  if (closed_) return 0;
  uint32_t seq = header.sequence_number;
  if (seq <= cumulative_seq_ || unorder_chunk_map_.count(seq) != 0) {
    // A retransmission of something we have: the sender's acks may have
    // been lost, so tell it the state at once.
    ++chunks_since_ack_;
    send_ack();
    return 0;
  }
  bool next = seq == cumulative_seq_ + 1;
  const uint8_t fc = fragment_of(header.flags);
  // Ahead of a gap, a whole message is handed over now and only its place kept.
  const bool early = arrival_order_ && !next && fc == kFragmentWhole;
  bool too_far = static_cast<uint64_t>(seq) > static_cast<uint64_t>(cumulative_seq_) + kMaxChunksAhead;
  bool too_much = !early && buffered_bytes() + static_cast<int64_t>(length) > kMaxBufferedBytes;
  if (too_far || (!next && too_much)) {
    // The next chunk in order is always taken, so the flow can go on.
    ++refused_chunks_;
    if ((refused_chunks_ & 1023) == 1) {
      RTMFP_WARN("%u:%u, refused seq:%u, cumulative_seq:%u, buffered:%lld, refused so far:%llu\n", session_id(),
                 flow_id_, seq, cumulative_seq_, static_cast<long long>(buffered_bytes()),
                 static_cast<unsigned long long>(refused_chunks_));
    }
    return 0;
  }
  ++chunks_since_ack_;
  bool immediate = chunks_since_ack_ > kImmediateAckChunks || last_window_ki_b_ < kImmediateAckWindowKiB;
  if (early) {
    FlowChunk place;
    place.seq = seq;
    place.delivered = true;
    unorder_chunk_map_.emplace(seq, std::move(place));
  } else {
    unorder_chunk_map_.emplace(seq, FlowChunk(fc, seq, data, static_cast<uint32_t>(length)));
    unorder_chunk_map_bytes_ += static_cast<int64_t>(length);
  }
  promote_in_order();
  if (immediate) {
    send_ack();
  } else if (delay_timer_id_ == 0 && timer_) {
    delay_timer_id_ = timer_->add_once_timer(kDelayedAckMs, &on_delay_timer, this);
  }
  if (early) {
    ++early_messages_;
    if (on_message_) {
      int rc = on_message_(RecvFlowHandle{flow_id_, session_id(), context_}, data, length, on_message_user_);
      if (closed_) return rc < 0 ? -1 : 0;
      if (rc < 0) return -1;
    }
  }
  return deliver_messages();
}

void RecvFlowImpl::promote_in_order() {
  while (!unorder_chunk_map_.empty() && unorder_chunk_map_.begin()->first == cumulative_seq_ + 1) {
    auto node = unorder_chunk_map_.extract(unorder_chunk_map_.begin());
    unorder_chunk_map_bytes_ -= node.mapped().data_length;
    ++cumulative_seq_;
    accept_in_order(std::move(node.mapped()));
  }
}

void RecvFlowImpl::accept_in_order(FlowChunk chunk) {
  if (chunk.delivered) {
    // A whole message the user already has: it ends whatever was open.
    discarding_ = false;
    drop_open_message();
    return;
  }
  bool ends = ends_message(chunk.fc);
  if (discarding_) {
    if (ends) discarding_ = false;
    return;  // the chunk's payload goes with it
  }
  if (open_bytes_ + chunk.data_length > kMaxMessageBytes) {
    RTMFP_ERROR("%u:%u, message longer than %u bytes dropped, at seq:%u\n", session_id(), flow_id_,
                static_cast<unsigned>(kMaxMessageBytes), chunk.seq);
    ++dropped_messages_;
    drop_open_message();
    discarding_ = !ends;
    return;
  }
  order_chunk_map_bytes_ += chunk.data_length;
  uint32_t seq = chunk.seq;
  order_chunk_map_.emplace(seq, std::move(chunk));
  if (ends) {
    ++complete_messages_;
    open_chunks_ = 0;
    open_bytes_ = 0;
  } else {
    ++open_chunks_;
    open_bytes_ += order_chunk_map_.rbegin()->second.data_length;
  }
}

void RecvFlowImpl::drop_open_message() {
  for (; open_chunks_ > 0; --open_chunks_) {
    auto last = std::prev(order_chunk_map_.end());
    order_chunk_map_bytes_ -= last->second.data_length;
    order_chunk_map_.erase(last);
  }
  open_bytes_ = 0;
}

int RecvFlowImpl::deliver_messages() {
  while (complete_messages_ > 0) {
    size_t total = 0;
    for (auto it = order_chunk_map_.begin(); it != order_chunk_map_.end(); ++it) {
      total += it->second.data_length;
      if (ends_message(it->second.fc)) break;
    }
    // Whole messages are at most kMaxMessageBytes (longer ones never get here).
    if (!RTMFP_CHECK(total <= kMaxMessageBytes, kClosingTheSession)) return fail_invariant();
    if (total > message_buffer_.size() || message_buffer_.empty()) {
      // Allocated at the first message: a flow that never completes one
      // costs nothing here.
      message_buffer_.resize(
          std::min(kMaxMessageBytes, std::max({total, 2 * message_buffer_.size(), kInitialMessageBufferSize})));
    }
    size_t used = 0;
    bool ends = false;
    while (!ends) {
      auto it = order_chunk_map_.begin();
      FlowChunk& chunk = it->second;
      ends = ends_message(chunk.fc);
      if (chunk.data_length > 0) std::memcpy(message_buffer_.data() + used, chunk.data.get(), chunk.data_length);
      used += chunk.data_length;
      order_chunk_map_bytes_ -= chunk.data_length;
      order_chunk_map_.erase(it);
    }
    --complete_messages_;
    if (!on_message_) continue;  // nobody listens: the message is discarded
    int rc = on_message_(RecvFlowHandle{flow_id_, session_id(), context_}, message_buffer_.data(), used,
                        on_message_user_);
    // The callback may have closed the session and with it this flow; both
    // stay until the loop's next turn.
    if (closed_) return rc < 0 ? -1 : 0;
    if (rc < 0) return -1;
  }
  return 0;
}

void RecvFlowImpl::send_ack() {
  chunks_since_ack_ = 0;
  int available = available_readable_bytes();
  last_window_ki_b_ = available / 1024;
  if (delay_timer_id_ != 0) {
    if (timer_) timer_->remove_timer(delay_timer_id_);
    delay_timer_id_ = 0;
  }
  // RFC 7016 §3.6.3.4: runs of received sequence numbers above the
  // cumulative one, at most 65 of them.
  ranges_.clear();
  for (const auto& [seq, chunk] : unorder_chunk_map_) {
    if (!ranges_.empty() && static_cast<uint64_t>(ranges_.back().first) + ranges_.back().count == seq) {
      ++ranges_.back().count;
      continue;
    }
    if (ranges_.size() >= kMaxAckRanges) break;
    ranges_.push_back({seq, 1});
  }
  if (session_) session_->send_range_ack(flow_id_, static_cast<uint64_t>(available), cumulative_seq_, ranges_);
}

int RecvFlowImpl::on_delay_timer(void* arg) {
  static_cast<RecvFlowImpl*>(arg)->send_ack();
  return 0;
}

int RecvFlowImpl::fail_invariant() {
  if (session_) session_->fail_invariant();
  close();  // already done when the session holds this flow
  return -1;
}

void RecvFlowImpl::close() {
  if (closed_) return;
  closed_ = true;
  if (delay_timer_id_ != 0 && timer_) timer_->remove_timer(delay_timer_id_);
  delay_timer_id_ = 0;
  order_chunk_map_.clear();
  unorder_chunk_map_.clear();
  order_chunk_map_bytes_ = 0;
  unorder_chunk_map_bytes_ = 0;
  complete_messages_ = 0;
  open_chunks_ = 0;
  open_bytes_ = 0;
  message_buffer_.clear();
  message_buffer_.shrink_to_fit();
}

}  // namespace rtmfp
