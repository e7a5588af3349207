/*
 * Moves chunks between three maps. write() cuts a message into send_queue_, send_chunk() files a
 * transmission by TSN in send_queue_tsn2_seq_, and nack_pass() or check_timeouts() moves a lost
 * one from there to resend_index_map_, which send_pass() serves before new data. Between passes, a
 * chunk that was sent but not acknowledged is in exactly one of the last two maps, while its
 * payload stays in send_queue_ until ack_chunk() erases it. A write into an empty queue starts the
 * send and monitor timers, and the acknowledgement that empties the queue stops them. The
 * in-flight count kept by BBR must match the TSN map after a send, acknowledgement or time-out
 * pass; a mismatch closes the session.
 */
#include "rtmfp/src/sendflow_impl.h"

#include <algorithm>

#include "rtmfp/src/binary.h"
#include "rtmfp/src/session_impl.h"
#include "rtmfp/src/timer_impl.h"
#include "rtmfp/src/util.h"

namespace rtmfp {

namespace {

constexpr const char* kVersion = "20170113203800";

// The microsecond clock cut to 32 bits wraps about every 71.6 minutes, so two such stamps are
// compared by their signed difference, as ack_chunk does.
uint32_t now32() { return static_cast<uint32_t>(now_us()); }

// Divides before shifting, both rounding down: 1048576 bytes over 10 s give 104857 bytes per
// second, shown as 102. `seconds` must not be 0.
uint32_t per_second_ki_b(uint64_t delta, uint32_t seconds) {
  return static_cast<uint32_t>((delta / seconds) >> 10);
}

// a * 10000 / b in unsigned arithmetic, 0 when b is 0.
uint32_t ratio(uint64_t a, uint64_t b) { return b == 0 ? 0 : static_cast<uint32_t>(a * 10000 / b); }

}  // namespace

SendFlowImpl::SendFlowImpl(uint32_t flow_id, uint32_t assoc_flow_id)
    : flow_id_(flow_id), assoc_flow_id_(assoc_flow_id), bbr_(bbr_create(now32())) {
  RTMFP_INFO("SendFlowImpl::init, version:%s\n", kVersion);
  // Out of memory: the flow is born closed and its factory refuses it.
  if (bbr_ == nullptr) {
    RTMFP_ERROR("no memory for the send flow's rate state, flowid:%u\n", flow_id_);
    // With closed_ set from the start, the timer passes, write() and on_range_ack() return before
    // they reach the null bbr_, set_timer() arms nothing and the destructor skips close().
    closed_ = true;
  }
}

SendFlowImpl::~SendFlowImpl() {
  // The timers hold a raw pointer to this object, so they have to be removed before it goes away.
  if (!closed_) close();
}

void SendFlowImpl::set_signature(std::span<const uint8_t> signature) {
  signature_.assign(signature.begin(), signature.end());
}

void SendFlowImpl::set_session(SessionImpl* session) {
  session_ = session;
  // The peer id is read once, here, for the statistics line; an id the session learns afterwards
  // would not show up in it.
  std::vector<uint8_t> peer_id = session ? session->remote_peer_id() : std::vector<uint8_t>();
  peer_id_hex_ = hex_string(peer_id.data(), static_cast<long>(peer_id.size()));
}

void SendFlowImpl::set_timer(TimerImpl* timer) {
  timer_ = timer;
  // Armed at most once, and not on a closed flow, whose close() would return early and leave the
  // timer running.
  if (timer_ && stat_timer_id_ == 0 && !closed_)
    stat_timer_id_ = timer_->add_repeat_timer(static_cast<int64_t>(stat_interval_sec_) * 1000, &on_stat_timer, this);
}

uint32_t SendFlowImpl::session_id() const { return session_ ? session_->id() : 0; }

const FlowChunk* SendFlowImpl::find_chunk(uint32_t seq) const {
  // The pointer stays good while other chunks come and go, because map nodes do not move; it
  // dangles once this chunk is acknowledged or the flow closes.
  auto it = send_queue_.find(seq);
  return it == send_queue_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------- write

int SendFlowImpl::write(const uint8_t* data, size_t length) {
  if (closed_) return -1;
  // Tested once per message, before any fragment is queued, so a message goes in whole or not at
  // all. With exactly 6000 chunks queued the write is still taken, and its fragments may carry the
  // queue past that number.
  if (send_queue_.size() > kMaxQueuedChunks) return -2;
  if (data == nullptr && length > 0) return -1;
  // The timers run only while something is queued, so they are started on the step from empty to
  // non-empty. take_ack() stops them when the queue empties again.
  if (send_timer_id_ == 0 && send_queue_.empty() && !start_send_timers()) {
    fail_invariant();
    return -1;
  }
  // RFC 7016 §3.6.2.1: a message longer than one chunk goes as fragments
  // (first, middle..., last).
  size_t offset = 0;
  // The body runs at least once, so an empty message still becomes one whole chunk without
  // payload. A message of 3000 bytes gives 1420 (begin), 1420 (middle) and 160 (end); one of
  // exactly 1420 stays whole.
  do {
    size_t piece = std::min(length - offset, kMaxChunkPayload);
    uint8_t fc = kFragmentWhole;
    if (length > kMaxChunkPayload) {
      if (offset == 0) fc = kFragmentBegin;
      else if (offset + piece == length) fc = kFragmentEnd;
      else fc = kFragmentMiddle;
    }
    // Sequence numbers start at 1 and have no holes. send_pass() finds the next unsent chunk as
    // last_sent_seq_ + 1, and send_chunk() attaches the flow's options to number 1.
    uint32_t seq = ++last_seq_;
    send_queue_.emplace(seq, FlowChunk(fc, seq, data + offset, static_cast<uint32_t>(piece)));
    offset += piece;
  } while (offset < length);
  counters_.produced_bytes += length;
  return 0;
}

// ---------------------------------------------------------------- sending

void SendFlowImpl::send_pass() {
  if (closed_) return;
  uint32_t now = now32();
  // The quota counts chunks, not bytes. Retransmissions use it first and new chunks get the rest:
  // with a quota of 10 and 3 resent, up to 7 new ones follow.
  uint32_t quota = bbr_send_quota(bbr_, now);
  if (quota == 0) return;
  // Nothing is acknowledged during a pass: one stamp serves all its chunks.
  const BbrSendStamp stamp = bbr_stamp_send(bbr_, now);
  uint64_t resent_bytes = 0;
  uint32_t resent = resend_from_index(quota, stamp, &resent_bytes);
  uint32_t remain = quota - resent;
  uint32_t send_count = 0;
  uint64_t new_bytes = 0;
  if (remain > 0) {
    // Acknowledgements are cut off at last_sent_seq_, so the unsent chunks are still all queued
    // and contiguous. When none is left, find() returns end() and the loop does not run.
    for (auto it = send_queue_.find(last_sent_seq_ + 1); it != send_queue_.end(); ++it) {
      // A failed hand-off ends the pass without advancing last_sent_seq_, so the next pass starts
      // again with the same chunk.
      if (send_chunk(it->second, stamp) != 0) break;
      ++last_sent_seq_;
      ++send_count;
      new_bytes += it->second.data_length;
      if (!RTMFP_CHECK(send_count <= remain, kClosingTheSession)) return fail_invariant();
      if (send_count == remain) break;
    }
  }
  if (resent + send_count > 0) {
    // send_chunk() has already added the TSN entries, so BBR has to be told the same number before
    // the two are compared.
    bbr_on_sent(bbr_, resent + send_count, now);
    if (!check_in_flight("send")) return fail_invariant();
  }
  counters_.chunks_sent += resent + send_count;
  counters_.bytes_sent += new_bytes + resent_bytes;
  counters_.chunks_retransmitted += resent;
  counters_.bytes_retransmitted += resent_bytes;
}

uint32_t SendFlowImpl::resend_from_index(uint32_t limit, const BbrSendStamp& stamp, uint64_t* bytes) {
  uint32_t sent = 0;
  // The index is ordered by sequence number, so the oldest missing chunk, the one that holds up
  // in-order delivery at the peer, is sent first.
  auto it = resend_index_map_.begin();
  while (it != resend_index_map_.end() && sent < limit) {
    auto c = send_queue_.find(it->first);
    if (c == send_queue_.end()) {
      RTMFP_WARN("%u:%u resend chunk, can not find sequence:%u\n", session_id(), flow_id_, it->first);
      // ack_chunk() removes the index entry together with its chunk, so a miss is not expected.
      // The stale entry is dropped without using up any of the limit.
      it = resend_index_map_.erase(it);
      continue;
    }
    // The entry is erased only after a successful send; on failure it stays in the index for the
    // next pass.
    if (send_chunk(c->second, stamp) != 0) break;
    ++sent;
    *bytes += c->second.data_length;
    it = resend_index_map_.erase(it);
  }
  return sent;
}

size_t SendFlowImpl::build_options(uint8_t* area, size_t size) const {
  binary::BinaryWriter w(area, size);
  // The signature goes in as it stands, with no length or type added here, so it must already be
  // in option form.
  if (!signature_.empty()) w.write_bytes(signature_.data(), signature_.size());
  if (assoc_flow_id_ != 0) {
    // RFC 7016 §2.3.11.1.2: length, type, the associated flow id.
    w.write_vlu(1 + binary::vlu_size(assoc_flow_id_));
    // For associated flow 5 the bytes are 02 0A 05: the length 2 covers the type and the one-byte
    // id, not itself.
    w.write8(kOptionReturnFlow);
    w.write_vlu(assoc_flow_id_);
  }
  // With no option written there is no terminator either; the caller sees 0 and leaves the options
  // flag off. A list that does not fit also yields 0, so a truncated one is never sent.
  if (w.position() == 0) return 0;
  w.write8(0);  // end of the option list
  return w.error() == binary::kIoOk ? w.position() : 0;
}

int SendFlowImpl::send_chunk(FlowChunk& chunk, const BbrSendStamp& stamp) {
  // The chunk's transmission state changes only once the hand-off worked,
  // so a failed one leaves nothing that was never sent.
  uint32_t tsn = last_tsn_ + 1;
  int64_t now = now_us();
  protocol::UserDataHeader header;
  // The fragment code takes bits 4 and 5 of the flags: code 3 becomes 0x30.
  header.flags = static_cast<uint8_t>((chunk.fc & 3) << 4);
  header.flow_id = flow_id_;
  header.sequence_number = chunk.seq;
  // Distance to the highest cumulative acknowledgement so far: chunk 15 with forward_seq_ 12 gives
  // 3. It is at least 1, because chunks up to forward_seq_ have left the queue.
  header.fsn_offset = chunk.seq - forward_seq_;
  // Tied to the sequence number and not to the first transmission, so a retransmission of chunk 1
  // carries the options again.
  if (chunk.seq == 1) {
    header.options_length = static_cast<uint32_t>(build_options(header.options, sizeof header.options));
    if (header.options_length != 0) header.flags |= protocol::kUserDataOptions;
  }
  int rc = session_ ? session_->send_user_data(header, chunk.data.get(), chunk.data_length) : -1;
  if (rc != 0) return rc;
  last_tsn_ = tsn;
  // Stops at 255 instead of wrapping: a count that came round to 1 would make ack_chunk() take an
  // RTT sample from a retransmitted chunk.
  if (chunk.send_cnt < UINT8_MAX) ++chunk.send_cnt;
  chunk.nak = 0;
  chunk.in_flight = true;
  chunk.tsn = tsn;
  chunk.send_time = now;
  chunk.rate_stamp = stamp;
  // The entry of an earlier transmission was erased when that one was declared lost, so a chunk
  // has at most one TSN entry.
  send_queue_tsn2_seq_.emplace(tsn, chunk.seq);
  return 0;
}

// ---------------------------------------------------------------- acknowledgements

int SendFlowImpl::on_range_ack(uint64_t buffer_bytes_available, uint32_t cumulative_ack,
                             const std::vector<protocol::AckRange>* ranges) {
  // An acknowledgement that arrives after the close is ignored and is not an error.
  if (closed_) return 0;
  if (take_ack(buffer_bytes_available, cumulative_ack, ranges)) return 0;
  fail_invariant();
  return -1;
}

bool SendFlowImpl::take_ack(uint64_t buffer_bytes_available, uint32_t cumulative_ack,
                            const std::vector<protocol::AckRange>* ranges) {
  // Nothing above the last chunk sent can have been received: such parts
  // of an acknowledgement are counted and ignored, so that only chunks in
  // flight or declared lost are ever acknowledged.
  uint64_t ignored_before = ignored_ack_entries_;
  uint32_t peer_cumulative_ack = cumulative_ack;
  // With last_sent_seq_ 10, a cumulative acknowledgement of 15 adds 5 to the ignored count and is
  // then treated as 10.
  if (cumulative_ack > last_sent_seq_) {
    ignored_ack_entries_ += cumulative_ack - last_sent_seq_;
    cumulative_ack = last_sent_seq_;
  }
  // Acknowledgements may arrive out of order: the forward point never moves back.
  if (cumulative_ack > forward_seq_) forward_seq_ = cumulative_ack;
  AckResult acked = process_ack(cumulative_ack, ranges);
  if (acked.broken) return false;
  if (ignored_ack_entries_ != ignored_before) {
    RTMFP_WARN("%u:%u, ack beyond the last sent sequence:%u ignored, cumulativeAck:%u, entries:%llu\n",
               session_id(), flow_id_, last_sent_seq_, peer_cumulative_ack,
               static_cast<unsigned long long>(ignored_ack_entries_ - ignored_before));
  }
  uint32_t nack_count = 0;
  // Runs after the acknowledged chunks have left the TSN map, so a chunk named in this
  // acknowledgement cannot be declared lost by it. If nothing was newly acknowledged, max_tsn is 0
  // and no loss is found.
  if (!nack_pass(acked.max_tsn, &nack_count)) return false;
  if (buffer_bytes_available == 0) RTMFP_INFO("%u:%u, recv windows full\n", session_id(), flow_id_);
  // With 5 acknowledged, 2 of them already declared lost, only 3 TSN entries went away. Adding 2
  // here and taking off 5 below leaves the same net change of -3.
  if (acked.misjudged > 0) {
    // Counted out once as lost, about to be counted out again as acknowledged.
    bbr_add_in_flight(bbr_, acked.misjudged);
    if (!RTMFP_CHECK(acked.ack_count >= acked.misjudged, kClosingTheSession)) return false;
  }
  if (acked.ack_count != 0 || nack_count != 0) {
    // An RTT of 0 stands for no sample yet. BBR then gets no acknowledgement event, only the
    // corrected in-flight count, which must still follow the TSN map.
    if (session_->rtt() != 0) {
      bbr_on_ack(bbr_, now32(), session_->rtt(), acked.ack_count, nack_count, send_queue_.empty(),
                 acked.has_newest ? &acked.newest : nullptr);
    } else {
      if (!RTMFP_CHECK(session_->srtt() == 0, kClosingTheSession)) return false;
      // Widened to a signed type before negating, since an unsigned count would wrap: 4
      // acknowledged and 1 lost give -5.
      bbr_add_in_flight(bbr_, -static_cast<int64_t>(acked.ack_count) - nack_count);
    }
    // With no chunk queued nothing can be in flight or waiting to be resent, so both timers can
    // stop until the next write.
    if (send_queue_.empty()) {
      if (!RTMFP_CHECK(send_queue_tsn2_seq_.empty(), kClosingTheSession)) return false;
      if (!stop_send_timers()) return false;
    }
  }
  return check_in_flight("ack");
}

SendFlowImpl::AckResult SendFlowImpl::process_ack(uint32_t cumulative_ack,
                                                 const std::vector<protocol::AckRange>* ranges) {
  int64_t now = now_us();
  AckResult result;
  uint32_t cumulative_count = 0;
  uint32_t range_count = 0;
  uint32_t duplicate_ranges = 0;
  uint64_t gone = 0;
  size_t range_total = ranges ? ranges->size() : 0;
  // ack_chunk() erases the entry, so the front of the map is read afresh on each turn.
  while (!send_queue_.empty() && send_queue_.begin()->first <= cumulative_ack && !result.broken) {
    ack_chunk(send_queue_.begin(), now, &result);
    ++cumulative_count;
  }
  if (send_queue_.empty()) {
    // With nothing left to match, the ranges are counted as duplicates without a walk, and their
    // entries are not added to dup_pkt_ack.
    duplicate_ranges = static_cast<uint32_t>(range_total);
  } else if (ranges) {
    for (const protocol::AckRange& range : *ranges) {
      // Only [first, first + count) up to the last chunk sent is looked at;
      // the walk goes over queued chunks only, whatever the count says.
      uint64_t first = range.first;
      // Computed in 64 bits, so a large count cannot wrap the end round to a small number.
      uint64_t end = first + range.count;  // one past the range
      uint64_t limit = static_cast<uint64_t>(last_sent_seq_) + 1;
      // With last_sent_seq_ 10, the range 9 to 13 has end 14 and limit 11: 3 entries are ignored
      // and 9 and 10 remain. A range wholly above the limit becomes empty and its full count is
      // ignored.
      if (end > limit) {
        ignored_ack_entries_ += end - std::max(first, limit);
        end = std::max(first, limit);
      }
      uint32_t found = 0;
      if (first < end) {
        auto it = send_queue_.lower_bound(static_cast<uint32_t>(first));
        while (it != send_queue_.end() && it->first < end && !result.broken) {
          it = ack_chunk(it, now, &result);
          ++found;
        }
      }
      range_count += found;
      // Entries within the limit that matched no queued chunk were acknowledged before: if 9 and
      // 10 are covered and only 10 is still queued, this adds 1.
      gone += (end > first ? end - first : 0) - found;
      if (found == 0) ++duplicate_ranges;
    }
  }
  result.ack_count = cumulative_count + range_count;
  ++counters_.acks_processed;
  counters_.cumulative_acked += cumulative_count;
  counters_.range_acked += range_count;
  counters_.ranges_received += range_total;
  counters_.duplicate_ranges += duplicate_ranges;
  counters_.dup_pkt_ack += gone;
  return result;
}

std::map<uint32_t, FlowChunk>::iterator SendFlowImpl::ack_chunk(std::map<uint32_t, FlowChunk>::iterator it,
                                                               int64_t now, AckResult* result) {
  FlowChunk& chunk = it->second;
  result->max_tsn = std::max(result->max_tsn, chunk.tsn);
  // The latest send wins; within one pass every stamp is the same.
  if (!result->has_newest || static_cast<int32_t>(chunk.rate_stamp.sent_at - result->newest.sent_at) > 0) {
    result->has_newest = true;
    result->newest = chunk.rate_stamp;
  }
  // Only first transmissions give RTT samples: a retransmitted chunk's
  // acknowledgement may answer any of its transmissions.
  int32_t sample = static_cast<int32_t>(static_cast<uint32_t>(now - chunk.send_time));
  // A zero RTT is read in this class as no sample yet, so a measured 0 is replaced by 1000
  // microseconds.
  if (sample == 0) sample = 1000;
  if (chunk.send_cnt == 1) session_->update_rtt(sample);
  size_t c2 = resend_index_map_.erase(chunk.seq);
  // A chunk declared lost has no TSN entry any more, so the map is touched only for one in flight.
  // Together with the index erase above, this tells a normal acknowledgement from a misjudged
  // loss.
  size_t c3 = chunk.in_flight ? send_queue_tsn2_seq_.erase(chunk.tsn) : 0;
  if (c2 == 1) {
    // Declared lost, acknowledged before its retransmission.
    if (!RTMFP_CHECK(c3 == 0, kClosingTheSession)) result->broken = true;
    ++result->misjudged;
  }
  counters_.bytes_acked += chunk.data_length;
  // Destroys the chunk that the reference above names, so this has to stay the last use of it.
  return send_queue_.erase(it);
}

bool SendFlowImpl::nack_pass(uint32_t max_tsn, uint32_t* lost) {
  uint32_t count = 0;
  // The map is in TSN order, so the walk ends at the first entry that is too recent. With max_tsn
  // 10, TSN 6 is lost (6 + 4 is not above 10) and TSN 7 stays.
  while (!send_queue_tsn2_seq_.empty()) {
    auto it = send_queue_tsn2_seq_.begin();
    // A transmission is lost once one sent at least four TSNs later was
    // acknowledged.
    if (static_cast<uint64_t>(it->first) + kNackTsnDistance > max_tsn) break;
    auto c = send_queue_.find(it->second);
    if (!RTMFP_CHECK(c != send_queue_.end(), kClosingTheSession)) return false;
    FlowChunk& chunk = c->second;
    if (chunk.nak < UINT8_MAX) ++chunk.nak;
    chunk.in_flight = false;
    resend_index_map_[chunk.seq] = 1;
    // Copied because the erase below invalidates the iterator and the log line still needs the
    // number.
    uint32_t tsn = it->first;
    send_queue_tsn2_seq_.erase(it);
    ++count;
    // Tested after counting, so one pass declares at most 129 chunks lost. The rest stay in the
    // TSN map for a later pass or a time-out.
    if (count > kMaxNackPerPass) {
      uint32_t tail = send_queue_tsn2_seq_.empty() ? 0 : send_queue_tsn2_seq_.rbegin()->first;
      RTMFP_INFO("%u:%u, nack exceed limit, break. chunk.seq:%u, tsn:%u, maxtsn:%u, tailtsn:%u\n", session_id(),
                 flow_id_, chunk.seq, tsn, max_tsn, tail);
      break;
    }
  }
  counters_.nack_losses += count;
  *lost = count;
  return true;
}

bool SendFlowImpl::check_in_flight(const char* where) {
  // The two sides are updated by separate calls, so this may be asked only after both have been
  // brought up to date.
  if (bbr_in_flight(bbr_) == send_queue_tsn2_seq_.size()) return true;
  RTMFP_ERROR("Assertion bbr_in_flight(bbr_) == send_queue_tsn2_seq_.size() failed! %s, "
              "%u:%u, %s, inflight:%u, cwnd:%u, pacerate:%u, rtt:%d, minrtt:%u, sendq:%u, tsnq:%u, resendq:%u\n",
              kClosingTheSession, session_id(), flow_id_, where, bbr_in_flight(bbr_), bbr_cwnd(bbr_),
              bbr_pacing_rate(bbr_), session_ ? session_->rtt() : 0, bbr_min_rtt(bbr_),
              static_cast<unsigned>(send_queue_.size()), static_cast<unsigned>(send_queue_tsn2_seq_.size()),
              static_cast<unsigned>(resend_index_map_.size()));
  return false;
}

void SendFlowImpl::fail_invariant() {
  if (session_) session_->fail_invariant();
  // close() clears the maps and frees bbr_, so iterators, chunk references and BBR state held by a
  // caller are dead after this.
  close();  // already done when the session holds this flow
}

// ---------------------------------------------------------------- time-outs

void SendFlowImpl::check_timeouts() {
  if (closed_) return;
  int64_t now = now_us();
  int64_t erto_us = static_cast<int64_t>(session_->erto()) * 1000;
  uint32_t count = 0;
  // TSNs are given out in sending order, so the first entry is the oldest transmission and the
  // loop can stop at the first one that has not expired.
  while (!send_queue_tsn2_seq_.empty()) {
    auto it = send_queue_tsn2_seq_.begin();
    auto c = send_queue_.find(it->second);
    if (!RTMFP_CHECK(c != send_queue_.end(), kClosingTheSession)) return fail_invariant();
    FlowChunk& chunk = c->second;
    if (!RTMFP_CHECK(chunk.in_flight && chunk.tsn == it->first, kClosingTheSession)) return fail_invariant();
    if (now - chunk.send_time < erto_us) break;
    chunk.in_flight = false;
    resend_index_map_[chunk.seq] = 1;
    send_queue_tsn2_seq_.erase(it);
    ++count;
  }
  if (count == 0) return;
  RTMFP_DEBUG("%u:%u, sendq:%u, resend:%u, cwnd:%u, rtt:%u, srtt:%u, in_flight:%u, tsnq:%u\n", session_id(), flow_id_,
              static_cast<unsigned>(send_queue_.size()), static_cast<unsigned>(resend_index_map_.size()),
              bbr_cwnd(bbr_), session_->rtt(), session_->srtt(), bbr_in_flight(bbr_),
              static_cast<unsigned>(send_queue_tsn2_seq_.size()));
  if (session_->rtt() != 0) {
    // Expired chunks are reported as losses with nothing acknowledged, hence the 0 and the missing
    // rate stamp.
    bbr_on_ack(bbr_, now32(), session_->rtt(), 0, count, send_queue_.empty(), nullptr);
  } else {
    if (!RTMFP_CHECK(session_->srtt() == 0, kClosingTheSession)) return fail_invariant();
    bbr_add_in_flight(bbr_, -static_cast<int64_t>(count));
    // No RTT sample yet: back off (200, 400, ... 6400 ms from the
    // session's initial value).
    if (session_->erto() < kErtoDoublingLimitMs) session_->set_erto(session_->erto() * 2);
  }
  counters_.timeout_losses += count;
  if (!check_in_flight("timeout")) return fail_invariant();
}

// ---------------------------------------------------------------- timers

bool SendFlowImpl::start_send_timers() {
  // Without a timer the ids stay 0 and nothing runs by itself; the passes must then be called
  // directly.
  if (!timer_) return true;
  if (!RTMFP_CHECK(send_timer_id_ == 0 && send_queue_monitor_timer_id_ == 0, kClosingTheSession)) return false;
  // The first pass is left to a timer with no delay, because write() arms the timers before it has
  // queued the fragments.
  send_timer_id_ = timer_->add_once_timer(0, &on_start_timer, this);
  send_queue_monitor_timer_id_ = timer_->add_repeat_timer(kMonitorIntervalMs, &on_monitor_timer, this);
  RTMFP_DEBUG("%d:%d, _sendTimerId:%d, _sendQueueMonitorTimerId:%d\n", static_cast<int>(session_id()),
              static_cast<int>(flow_id_), send_timer_id_, send_queue_monitor_timer_id_);
  return true;
}

bool SendFlowImpl::stop_send_timers() {
  RTMFP_DEBUG("%d:%d, _sendTimerId:%d, _sendQueueMonitorTimerId:%d\n", static_cast<int>(session_id()),
              static_cast<int>(flow_id_), send_timer_id_, send_queue_monitor_timer_id_);
  if (!timer_) return true;
  // The two timers are started and stopped as a pair, so one id without the other is a broken
  // invariant.
  if (!RTMFP_CHECK(send_timer_id_ != 0 && send_queue_monitor_timer_id_ != 0, kClosingTheSession)) return false;
  timer_->remove_timer(send_timer_id_);
  timer_->remove_timer(send_queue_monitor_timer_id_);
  send_timer_id_ = 0;
  send_queue_monitor_timer_id_ = 0;
  return true;
}

int SendFlowImpl::on_start_timer(void* arg) {
  auto* self = static_cast<SendFlowImpl*>(arg);
  self->send_pass();
  // The pass may have closed the flow (its timers with it).
  if (self->closed_) return 0;
  if (!RTMFP_CHECK(self->send_timer_id_ != 0, kClosingTheSession)) {
    self->fail_invariant();
    return 0;
  }
  // The first pass runs at once; from then on one every 2 ms.
  self->timer_->remove_timer(self->send_timer_id_);
  // The repeating timer takes over the same id field, so stop_send_timers() and close() remove
  // whichever of the two is current.
  self->send_timer_id_ = self->timer_->add_repeat_timer(kSendIntervalMs, &on_send_timer, self);
  RTMFP_DEBUG("%d:%d, _sendTimerId:%d, _sendQueueMonitorTimerId:%d\n", static_cast<int>(self->session_id()),
              static_cast<int>(self->flow_id_), self->send_timer_id_, self->send_queue_monitor_timer_id_);
  return 0;
}

int SendFlowImpl::on_send_timer(void* arg) {
  static_cast<SendFlowImpl*>(arg)->send_pass();
  return 0;
}

int SendFlowImpl::on_monitor_timer(void* arg) {
  static_cast<SendFlowImpl*>(arg)->check_timeouts();
  return 0;
}

int SendFlowImpl::on_stat_timer(void* arg) {
  static_cast<SendFlowImpl*>(arg)->stat_tick();
  return 0;
}

// ---------------------------------------------------------------- statistics

void SendFlowImpl::stat_tick() {
  if (closed_) return;
  // Two snapshots take turns: this one is overwritten, the other holds the previous tick and gives
  // the differences. On the first tick the other is all zeros, so the differences are the totals
  // so far.
  SendQueueStat& cur = stats_[current_stat_];
  const SendQueueStat& prev = stats_[1 - current_stat_];
  cur.rtt = session_->rtt();
  cur.srtt = session_->srtt();
  cur.rttvar = session_->rtt_var();
  cur.min_rtt = bbr_min_rtt(bbr_);
  cur.cwnd = bbr_cwnd(bbr_);
  cur.in_flight = bbr_in_flight(bbr_);
  cur.bw_pps = bbr_bw_pps(bbr_);
  cur.pacing_rate = bbr_pacing_rate(bbr_);
  cur.counters = counters_;
  const SendFlowCounters& c = cur.counters;
  const SendFlowCounters& p = prev.counters;
  uint32_t t = stat_interval_sec_;
  // Subtracted in 32 bits and widened afterwards, so a counter that wrapped between two ticks
  // still gives the right difference.
  uint64_t d_lost = (c.timeout_losses - p.timeout_losses) + static_cast<uint64_t>(c.nack_losses - p.nack_losses);
  uint64_t d_acked = (c.cumulative_acked - p.cumulative_acked) + static_cast<uint64_t>(c.range_acked - p.range_acked);
  // The loss rates are losses per 10000 acknowledged chunks, not per chunk sent: 50 lost against
  // 1000 acknowledged prints 500.
  uint64_t lost = static_cast<uint64_t>(c.timeout_losses) + c.nack_losses;
  uint64_t acked = static_cast<uint64_t>(c.cumulative_acked) + c.range_acked;
  RTMFP_INFO(
      "rtmfp_sq_stat|%u,%u,%s,%s,sq_len %u,send %u,ack %u,produce %u,cur_loss_rate %u,loss_rate %u,"
      "cur_retrans_rate %u,retrans_rate %u,avg_range_num %u,dup_range %u,dup_pkt_ack %u,rtt %u,srtt %u,"
      "minrtt %u,rttvar %u,cwnd %u,inflight %u,max_bw %u,pacing_rate %u\n",
      session_id(), flow_id_, peer_id_hex_.c_str(), session_->remote_address().c_str(),
      static_cast<unsigned>(send_queue_.size()), per_second_ki_b(c.bytes_sent - p.bytes_sent, t),
      per_second_ki_b(c.bytes_acked - p.bytes_acked, t), per_second_ki_b(c.produced_bytes - p.produced_bytes, t),
      ratio(d_lost, d_acked), ratio(lost, acked),
      ratio(c.chunks_retransmitted - p.chunks_retransmitted, c.chunks_sent - p.chunks_sent),
      ratio(c.chunks_retransmitted, c.chunks_sent),
      c.acks_processed == 0 ? 0u : static_cast<unsigned>(c.ranges_received / c.acks_processed),
      c.duplicate_ranges - p.duplicate_ranges, static_cast<unsigned>(c.dup_pkt_ack - p.dup_pkt_ack),
      static_cast<unsigned>(cur.rtt), static_cast<unsigned>(cur.srtt), cur.min_rtt,
      static_cast<unsigned>(cur.rttvar), cur.cwnd, cur.in_flight, cur.bw_pps, cur.pacing_rate);
  current_stat_ = 1 - current_stat_;
}

// ---------------------------------------------------------------- close

void SendFlowImpl::close() {
  if (closed_) return;
  RTMFP_INFO("SendFlowImpl::close, sessionid:%d, flowid:%d\n", static_cast<int>(session_id()),
             static_cast<int>(flow_id_));
  // Set before anything is torn down, so a nested or repeated close() returns at once and bbr_ is
  // freed a single time.
  closed_ = true;
  if (timer_) {
    if (send_timer_id_ != 0) timer_->remove_timer(send_timer_id_);
    if (send_queue_monitor_timer_id_ != 0) {
      RTMFP_DEBUG("%d:%d, timerid:%d\n", static_cast<int>(session_id()), static_cast<int>(flow_id_),
                  send_queue_monitor_timer_id_);
      timer_->remove_timer(send_queue_monitor_timer_id_);
    }
    if (stat_timer_id_ != 0) timer_->remove_timer(stat_timer_id_);
  }
  send_timer_id_ = 0;
  send_queue_monitor_timer_id_ = 0;
  stat_timer_id_ = 0;
  // Chunks still queued are dropped here, whether or not they were sent or acknowledged.
  send_queue_.clear();
  resend_index_map_.clear();
  send_queue_tsn2_seq_.clear();
  bbr_destroy(bbr_);
  bbr_ = nullptr;
}

}  // namespace rtmfp
