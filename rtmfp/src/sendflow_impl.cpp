/*
 * Sends one flow's messages and repeats what gets lost. Write cuts a message into numbered chunks
 * in _sendQueue, where each stays until it is acknowledged; SendPass, run by a timer, asks bbr for
 * a quota and sends lost chunks before new ones. A chunk that has been sent is either in flight,
 * listed by TSN in _sendQueueTsn2Seq, or declared lost by nackPass or CheckTimeouts and listed in
 * _resendIndexMap. OnRangeAck takes acknowledged chunks out of these maps. bbr's in-flight count
 * has to match the size of _sendQueueTsn2Seq, and asserts check this after sends, acks and
 * time-outs.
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

// Wraps about every 71.6 minutes (2^32 µs), so two of these stamps may be compared only by their
// signed difference, as ackChunk does.
uint32_t now32() { return static_cast<uint32_t>(nowUs()); }

uint32_t perSecondKiB(uint64_t delta, uint32_t seconds) {
  return static_cast<uint32_t>((delta / seconds) >> 10);
}

// a * 10000 / b in unsigned arithmetic, 0 when b is 0.
uint32_t ratio(uint64_t a, uint64_t b) { return b == 0 ? 0 : static_cast<uint32_t>(a * 10000 / b); }

}  // namespace

SendFlowImpl::SendFlowImpl(uint32_t flowId, uint32_t assocFlowId)
    : _flowId(flowId), _assocFlowId(assocFlowId), _bbr(bbr_create(now32())) {
  RTMFP_ASSERT(_bbr != nullptr);
  RTMFP_INFO("SendFlowImpl::init, version:%s\n", kVersion);
}

// Close still uses the session and the timer, so both must outlive a flow that has not been
// closed.
SendFlowImpl::~SendFlowImpl() {
  if (!_closed) Close();
}

// The bytes travel only in the options of chunk 1, so they must be set before that chunk is sent.
void SendFlowImpl::setSignature(std::span<const uint8_t> signature) {
  _signature.assign(signature.begin(), signature.end());
}

void SendFlowImpl::setSession(SessionImpl* session) {
  _session = session;
  std::vector<uint8_t> peerId = session ? session->RemotePeerId() : std::vector<uint8_t>();
  _peerIdHex = hexString(peerId.data(), static_cast<long>(peerId.size()));
}

void SendFlowImpl::setTimer(TimerImpl* timer) {
  _timer = timer;
  if (_timer && _statTimerId == 0)
    _statTimerId = _timer->addRepeatTimer(static_cast<int64_t>(_statIntervalSec) * 1000, &OnStatTimer, this);
}

uint32_t SendFlowImpl::sessionId() const { return _session ? _session->Id() : 0; }

const FlowChunk* SendFlowImpl::FindChunk(uint32_t seq) const {
  auto it = _sendQueue.find(seq);
  return it == _sendQueue.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------- write

int SendFlowImpl::Write(const uint8_t* data, size_t length) {
  if (_closed) return -1;
  // Tested once, before cutting, so a message is queued whole or not at all; a long one may carry
  // the queue past the limit.
  if (_sendQueue.size() > kMaxQueuedChunks) return -2;
  if (data == nullptr && length > 0) return -1;
  // The send timers run only while something is queued: OnRangeAck stops them when the queue
  // empties, and the next Write starts them here.
  if (_sendTimerId == 0 && _sendQueue.empty()) startSendTimers();
  // RFC 7016 §3.6.2.1: a message longer than one chunk goes as fragments
  // (first, middle..., last).
  size_t offset = 0;
  // Runs once even for length 0, so an empty message still goes out as one whole chunk. With a
  // payload limit L, 2L + 1 bytes become pieces of L, L and 1, marked begin, middle and end.
  do {
    size_t piece = std::min(length - offset, kMaxChunkPayload);
    uint8_t fc = kFragmentWhole;
    if (length > kMaxChunkPayload) {
      if (offset == 0) fc = kFragmentBegin;
      else if (offset + piece == length) fc = kFragmentEnd;
      else fc = kFragmentMiddle;
    }
    uint32_t seq = ++_lastSeq;
    _sendQueue.emplace(seq, FlowChunk(fc, seq, data + offset, static_cast<uint32_t>(piece)));
    offset += piece;
  } while (offset < length);
  _counters.producedBytes += length;
  return 0;
}

// ---------------------------------------------------------------- sending

void SendFlowImpl::SendPass() {
  if (_closed) return;
  uint32_t now = now32();
  uint32_t quota = bbr_send_quota(_bbr, now);
  if (quota == 0) return;
  // Nothing is acknowledged during a pass: one stamp serves all its chunks.
  const BbrSendStamp stamp = bbr_stamp_send(_bbr, now);
  uint64_t resentBytes = 0;
  uint32_t resent = resendFromIndex(quota, stamp, &resentBytes);
  uint32_t remain = quota - resent;
  uint32_t sendCount = 0;
  uint64_t newBytes = 0;
  if (remain > 0) {
    // Sequence numbers are consecutive and an unsent chunk is not erased before Close, so this
    // finds the oldest unsent chunk or the end.
    for (auto it = _sendQueue.find(_lastSentSeq + 1); it != _sendQueue.end(); ++it) {
      if (sendChunk(it->second, stamp) != 0) break;
      ++_lastSentSeq;
      ++sendCount;
      newBytes += it->second._dataLength;
      RTMFP_ASSERT(sendCount <= remain);
      if (sendCount == remain) break;
    }
  }
  if (resent + sendCount > 0) {
    // Each chunk sent above added one TSN entry; bbr has to count the same number, resends
    // included.
    bbr_on_sent(_bbr, resent + sendCount, now);
    RTMFP_ASSERT(bbr_in_flight(_bbr) == _sendQueueTsn2Seq.size());
  }
  _counters.chunksSent += resent + sendCount;
  _counters.bytesSent += newBytes + resentBytes;
  _counters.chunksRetransmitted += resent;
  _counters.bytesRetransmitted += resentBytes;
}

// Goes from the lowest sequence number up. An entry leaves the index only once its chunk was
// handed off, so a failure keeps it for the next pass.
uint32_t SendFlowImpl::resendFromIndex(uint32_t limit, const BbrSendStamp& stamp, uint64_t* bytes) {
  uint32_t sent = 0;
  auto it = _resendIndexMap.begin();
  while (it != _resendIndexMap.end() && sent < limit) {
    auto c = _sendQueue.find(it->first);
    if (c == _sendQueue.end()) {
      RTMFP_WARN("%u:%u resend chunk, can not find sequence:%u\n", sessionId(), _flowId, it->first);
      it = _resendIndexMap.erase(it);
      continue;
    }
    if (sendChunk(c->second, stamp) != 0) break;
    ++sent;
    *bytes += c->second._dataLength;
    it = _resendIndexMap.erase(it);
  }
  return sent;
}

// Returns 0 both when there is nothing to say and when the writer reports an error; the chunk then
// goes without options. The signature is written as given, with no length or type added.
size_t SendFlowImpl::buildOptions(uint8_t* area, size_t size) const {
  binary::BinaryWriter w(area, size);
  if (!_signature.empty()) w.writeBytes(_signature.data(), _signature.size());
  // The length counts the type byte and the id: for flow 5 it is 2, so the option takes 3 bytes
  // and the end mark a fourth.
  if (_assocFlowId != 0) {
    // RFC 7016 §2.3.11.1.2: length, type, the associated flow id.
    w.writeVLU(1 + binary::vluSize(_assocFlowId));
    w.write8(kOptionReturnFlow);
    w.writeVLU(_assocFlowId);
  }
  if (w.position() == 0) return 0;
  w.write8(0);  // end of the option list
  return w.error() == binary::E_NONE ? w.position() : 0;
}

int SendFlowImpl::sendChunk(FlowChunk& chunk, const BbrSendStamp& stamp) {
  // The chunk's transmission state changes only once the hand-off worked,
  // so a failed one leaves nothing that was never sent.
  uint32_t tsn = _lastTsn + 1;
  int64_t now = nowUs();
  protocol::UserDataHeader header;
  header.flags = static_cast<uint8_t>((chunk.fc & 3) << 4);
  header.flowId = _flowId;
  header.sequenceNumber = chunk.seq;
  // At least 1, since chunks up to _forwardSeq have left the queue: chunk 13 with forward point 10
  // gives 3.
  header.fsnOffset = chunk.seq - _forwardSeq;
  // Options ride on the first chunk alone, and on each retransmission of it.
  if (chunk.seq == 1) {
    header.optionsLength = static_cast<uint32_t>(buildOptions(header.options, sizeof header.options));
    if (header.optionsLength != 0) header.flags |= protocol::kUserDataOptions;
  }
  int rc = _session ? _session->SendUserData(header, chunk.data.get(), chunk._dataLength) : -1;
  if (rc != 0) return rc;
  _lastTsn = tsn;
  if (chunk.sendCnt < UINT8_MAX) ++chunk.sendCnt;
  chunk.nak = 0;
  chunk._inFlight = true;
  chunk._tsn = tsn;
  chunk.sendTime = now;
  chunk.rateStamp = stamp;
  // A resent chunk gets a new, higher TSN, so this map stays in order of sending; nackPass and
  // CheckTimeouts rely on that to stop early.
  _sendQueueTsn2Seq.emplace(tsn, chunk.seq);
  return 0;
}

// ---------------------------------------------------------------- acknowledgements

int SendFlowImpl::OnRangeAck(uint64_t bufferBytesAvailable, uint32_t cumulativeAck,
                             const std::vector<protocol::AckRange>* ranges) {
  if (_closed) return 0;
  // Nothing above the last chunk sent can have been received: such parts
  // of an acknowledgement are counted and ignored, so that only chunks in
  // flight or declared lost are ever acknowledged.
  uint64_t ignoredBefore = _ignoredAckEntries;
  uint32_t peerCumulativeAck = cumulativeAck;
  // An ack up to 12 when 9 is the last chunk sent counts 3 as ignored and goes on as 9.
  if (cumulativeAck > _lastSentSeq) {
    _ignoredAckEntries += cumulativeAck - _lastSentSeq;
    cumulativeAck = _lastSentSeq;
  }
  // Acknowledgements may arrive out of order: the forward point never moves back.
  if (cumulativeAck > _forwardSeq) _forwardSeq = cumulativeAck;
  // Comes before nackPass, which needs the highest acknowledged TSN and must no longer find the
  // chunks acknowledged here.
  AckResult acked = processAck(cumulativeAck, ranges);
  if (_ignoredAckEntries != ignoredBefore) {
    RTMFP_WARN("%u:%u, ack beyond the last sent sequence:%u ignored, cumulativeAck:%u, entries:%llu\n",
               sessionId(), _flowId, _lastSentSeq, peerCumulativeAck,
               static_cast<unsigned long long>(_ignoredAckEntries - ignoredBefore));
  }
  uint32_t nackCount = nackPass(acked.maxTsn);
  if (bufferBytesAvailable == 0) RTMFP_INFO("%u:%u, recv windows full\n", sessionId(), _flowId);
  // Say 2 chunks are in flight and a third was declared lost. An ack for all three lifts the count
  // from 2 to 3, and taking off 3 below then ends at 0, the size of the TSN map.
  if (acked.misjudged > 0) {
    // Counted out once as lost, about to be counted out again as acknowledged.
    bbr_add_in_flight(_bbr, acked.misjudged);
    RTMFP_ASSERT(acked.ackCount >= acked.misjudged);
  }
  if (acked.ackCount != 0 || nackCount != 0) {
    if (_session->Rtt() != 0) {
      bbr_on_ack(_bbr, now32(), _session->Rtt(), acked.ackCount, nackCount, _sendQueue.empty(),
                 acked.hasNewest ? &acked.newest : nullptr);
    } else {
      RTMFP_ASSERT(_session->SRTT() == 0);
      // Without an RTT sample bbr_on_ack is skipped, but the chunks must still be counted out of
      // flight, or checkInFlight would fail.
      bbr_add_in_flight(_bbr, -static_cast<int64_t>(acked.ackCount) - nackCount);
    }
    // Reached only when this ack removed or nacked something, so a repeated ack for an already
    // empty queue does not stop the timers twice, which stopSendTimers would reject by assert.
    if (_sendQueue.empty()) {
      RTMFP_ASSERT(_sendQueueTsn2Seq.empty());
      stopSendTimers();
    }
  }
  checkInFlight("ack");
  return 0;
}

// Erases what the cumulative number covers, then what the ranges cover, and returns the totals
// OnRangeAck passes to bbr. `cumulativeAck` must already be cut to _lastSentSeq, or chunks never
// sent would be erased.
SendFlowImpl::AckResult SendFlowImpl::processAck(uint32_t cumulativeAck,
                                                 const std::vector<protocol::AckRange>* ranges) {
  int64_t now = nowUs();
  AckResult result;
  uint32_t cumulativeCount = 0;
  uint32_t rangeCount = 0;
  uint32_t duplicateRanges = 0;
  uint64_t gone = 0;
  size_t rangeTotal = ranges ? ranges->size() : 0;
  while (!_sendQueue.empty() && _sendQueue.begin()->first <= cumulativeAck) {
    ackChunk(_sendQueue.begin(), now, &result);
    ++cumulativeCount;
  }
  if (_sendQueue.empty()) {
    duplicateRanges = static_cast<uint32_t>(rangeTotal);
  } else if (ranges) {
    for (const protocol::AckRange& range : *ranges) {
      // Only [first, first + count) up to the last chunk sent is looked at;
      // the walk goes over queued chunks only, whatever the count says.
      uint64_t first = range.first;
      uint64_t end = first + range.count;  // one past the range
      uint64_t limit = static_cast<uint64_t>(_lastSentSeq) + 1;
      // With 20 the last sent, a range of 5 from 18 ends at 23: 2 entries are ignored and 18 to 20
      // are searched. A range of 2 from 30 is ignored whole, as end falls back to first.
      if (end > limit) {
        _ignoredAckEntries += end - std::max(first, limit);
        end = std::max(first, limit);
      }
      uint32_t found = 0;
      if (first < end) {
        auto it = _sendQueue.lower_bound(static_cast<uint32_t>(first));
        while (it != _sendQueue.end() && it->first < end) {
          it = ackChunk(it, now, &result);
          ++found;
        }
      }
      rangeCount += found;
      // Numbers in the range with no queued chunk were acknowledged before: a range of 4 that
      // finds 3 adds 1.
      gone += (end > first ? end - first : 0) - found;
      if (found == 0) ++duplicateRanges;
    }
  }
  result.ackCount = cumulativeCount + rangeCount;
  ++_counters.acksProcessed;
  _counters.cumulativeAcked += cumulativeCount;
  _counters.rangeAcked += rangeCount;
  _counters.rangesReceived += rangeTotal;
  _counters.duplicateRanges += duplicateRanges;
  _counters.dupPktAck += gone;
  return result;
}

// Takes one sent chunk out of the maps that hold it and returns the next queue position, since
// erasing invalidates `it`. The values in `result` build up over all calls for one ack.
std::map<uint32_t, FlowChunk>::iterator SendFlowImpl::ackChunk(std::map<uint32_t, FlowChunk>::iterator it,
                                                               int64_t now, AckResult* result) {
  FlowChunk& chunk = it->second;
  result->maxTsn = std::max(result->maxTsn, chunk._tsn);
  // The latest send wins; within one pass every stamp is the same.
  if (!result->hasNewest || static_cast<int32_t>(chunk.rateStamp.sentAt - result->newest.sentAt) > 0) {
    result->hasNewest = true;
    result->newest = chunk.rateStamp;
  }
  // Only first transmissions give RTT samples: a retransmitted chunk's
  // acknowledgement may answer any of its transmissions.
  int32_t sample = static_cast<int32_t>(static_cast<uint32_t>(now - chunk.sendTime));
  // An RTT of 0 means no sample yet to OnRangeAck and CheckTimeouts, so an ack within the same
  // microsecond counts as 1000 µs.
  if (sample == 0) sample = 1000;
  if (chunk.sendCnt == 1) _session->UpdateRtt(sample);
  size_t c2 = _resendIndexMap.erase(chunk.seq);
  // Only a chunk in flight has a TSN entry; marking it lost removed the entry already.
  size_t c3 = chunk._inFlight ? _sendQueueTsn2Seq.erase(chunk._tsn) : 0;
  if (c2 == 1) {
    // Declared lost, acknowledged before its retransmission.
    RTMFP_ASSERT(c3 == 0);
    ++result->misjudged;
  }
  _counters.bytesAcked += chunk._dataLength;
  return _sendQueue.erase(it);
}

// Declares old transmissions lost, lowest TSN first, and moves them to the resend index. With a
// distance of 4 and maxTsn 10, TSN 6 is lost and TSN 7 still waits.
uint32_t SendFlowImpl::nackPass(uint32_t maxTsn) {
  uint32_t count = 0;
  while (!_sendQueueTsn2Seq.empty()) {
    auto it = _sendQueueTsn2Seq.begin();
    // A transmission is lost once one sent at least four TSNs later was
    // acknowledged.
    if (static_cast<uint64_t>(it->first) + kNackTsnDistance > maxTsn) break;
    auto c = _sendQueue.find(it->second);
    RTMFP_ASSERT(c != _sendQueue.end());
    FlowChunk& chunk = c->second;
    if (chunk.nak < UINT8_MAX) ++chunk.nak;
    chunk._inFlight = false;
    _resendIndexMap[chunk.seq] = 1;
    uint32_t tsn = it->first;
    _sendQueueTsn2Seq.erase(it);
    ++count;
    // The rest stays in flight and is looked at again on a later ack or by CheckTimeouts.
    if (count > kMaxNackPerPass) {
      uint32_t tail = _sendQueueTsn2Seq.empty() ? 0 : _sendQueueTsn2Seq.rbegin()->first;
      RTMFP_INFO("%u:%u, nack exceed limit, break. chunk.seq:%u, tsn:%u, maxtsn:%u, tailtsn:%u\n", sessionId(),
                 _flowId, chunk.seq, tsn, maxTsn, tail);
      break;
    }
  }
  _counters.nackLosses += count;
  return count;
}

void SendFlowImpl::checkInFlight(const char* where) {
  if (bbr_in_flight(_bbr) == _sendQueueTsn2Seq.size()) return;
  RTMFP_ERROR("%u:%u, %s, inflight:%u, cwnd:%u, pacerate:%u, rtt:%d, minrtt:%u, sendq:%u, tsnq:%u, resendq:%u\n",
              sessionId(), _flowId, where, bbr_in_flight(_bbr), bbr_cwnd(_bbr), bbr_pacing_rate(_bbr),
              _session ? _session->Rtt() : 0, bbr_min_rtt(_bbr), static_cast<unsigned>(_sendQueue.size()),
              static_cast<unsigned>(_sendQueueTsn2Seq.size()), static_cast<unsigned>(_resendIndexMap.size()));
  RTMFP_ASSERT(0);
}

// ---------------------------------------------------------------- time-outs

void SendFlowImpl::CheckTimeouts() {
  if (_closed) return;
  int64_t now = nowUs();
  int64_t ertoUs = static_cast<int64_t>(_session->Erto()) * 1000;
  uint32_t count = 0;
  while (!_sendQueueTsn2Seq.empty()) {
    auto it = _sendQueueTsn2Seq.begin();
    auto c = _sendQueue.find(it->second);
    RTMFP_ASSERT(c != _sendQueue.end());
    FlowChunk& chunk = c->second;
    RTMFP_ASSERT(chunk._inFlight);
    RTMFP_ASSERT(chunk._tsn == it->first);
    // Entries come in order of sending, so the first one young enough ends the search.
    if (now - chunk.sendTime < ertoUs) break;
    chunk._inFlight = false;
    _resendIndexMap[chunk.seq] = 1;
    _sendQueueTsn2Seq.erase(it);
    ++count;
  }
  if (count == 0) return;
  RTMFP_DEBUG("%u:%u, sendq:%u, resend:%u, cwnd:%u, rtt:%u, srtt:%u, in_flight:%u, tsnq:%u\n", sessionId(), _flowId,
              static_cast<unsigned>(_sendQueue.size()), static_cast<unsigned>(_resendIndexMap.size()),
              bbr_cwnd(_bbr), _session->Rtt(), _session->SRTT(), bbr_in_flight(_bbr),
              static_cast<unsigned>(_sendQueueTsn2Seq.size()));
  if (_session->Rtt() != 0) {
    bbr_on_ack(_bbr, now32(), _session->Rtt(), 0, count, _sendQueue.empty(), nullptr);
  } else {
    RTMFP_ASSERT(_session->SRTT() == 0);
    bbr_add_in_flight(_bbr, -static_cast<int64_t>(count));
    // No RTT sample yet: back off (200, 400, ... 6400 ms from the
    // session's initial value).
    if (_session->Erto() < kErtoDoublingLimitMs) _session->SetErto(_session->Erto() * 2);
  }
  checkInFlight("timeout");
  _counters.timeoutLosses += count;
}

// ---------------------------------------------------------------- timers

void SendFlowImpl::startSendTimers() {
  if (!_timer) return;
  RTMFP_ASSERT(_sendTimerId == 0);
  // OnStartTimer asserts that _sendTimerId is set, so this timer must fire after the call returns,
  // not inside it. Write also queues its chunks only after this.
  _sendTimerId = _timer->addOnceTimer(0, &OnStartTimer, this);
  RTMFP_ASSERT(_sendQueueMonitorTimerId == 0);
  _sendQueueMonitorTimerId = _timer->addRepeatTimer(kMonitorIntervalMs, &OnMonitorTimer, this);
  RTMFP_DEBUG("%d:%d, _sendTimerId:%d, _sendQueueMonitorTimerId:%d\n", static_cast<int>(sessionId()),
              static_cast<int>(_flowId), _sendTimerId, _sendQueueMonitorTimerId);
}

void SendFlowImpl::stopSendTimers() {
  RTMFP_DEBUG("%d:%d, _sendTimerId:%d, _sendQueueMonitorTimerId:%d\n", static_cast<int>(sessionId()),
              static_cast<int>(_flowId), _sendTimerId, _sendQueueMonitorTimerId);
  if (!_timer) return;
  RTMFP_ASSERT(_sendTimerId != 0);
  RTMFP_ASSERT(_sendQueueMonitorTimerId != 0);
  _timer->removeTimer(_sendTimerId);
  _timer->removeTimer(_sendQueueMonitorTimerId);
  _sendTimerId = 0;
  _sendQueueMonitorTimerId = 0;
}

int SendFlowImpl::OnStartTimer(void* arg) {
  auto* self = static_cast<SendFlowImpl*>(arg);
  self->SendPass();
  RTMFP_ASSERT(self->_sendTimerId != 0);
  // The first pass runs at once; from then on one every 2 ms.
  self->_timer->removeTimer(self->_sendTimerId);
  // _sendTimerId has to follow the switch to the repeating timer, or stopSendTimers and Close
  // would remove a dead id and leave SendPass running.
  self->_sendTimerId = self->_timer->addRepeatTimer(kSendIntervalMs, &OnSendTimer, self);
  RTMFP_DEBUG("%d:%d, _sendTimerId:%d, _sendQueueMonitorTimerId:%d\n", static_cast<int>(self->sessionId()),
              static_cast<int>(self->_flowId), self->_sendTimerId, self->_sendQueueMonitorTimerId);
  return 0;
}

int SendFlowImpl::OnSendTimer(void* arg) {
  static_cast<SendFlowImpl*>(arg)->SendPass();
  return 0;
}

int SendFlowImpl::OnMonitorTimer(void* arg) {
  static_cast<SendFlowImpl*>(arg)->CheckTimeouts();
  return 0;
}

int SendFlowImpl::OnStatTimer(void* arg) {
  static_cast<SendFlowImpl*>(arg)->StatTick();
  return 0;
}

// ---------------------------------------------------------------- statistics

void SendFlowImpl::StatTick() {
  if (_closed) return;
  // The two entries take turns: this tick fills one and compares it with the other, filled by the
  // tick before.
  SendQueueStat& cur = _stats[_currentStat];
  const SendQueueStat& prev = _stats[1 - _currentStat];
  cur.rtt = _session->Rtt();
  cur.srtt = _session->SRTT();
  cur.rttvar = _session->RttVar();
  cur.minRtt = bbr_min_rtt(_bbr);
  cur.cwnd = bbr_cwnd(_bbr);
  cur.inFlight = bbr_in_flight(_bbr);
  cur.bwPps = bbr_bw_pps(_bbr);
  cur.pacingRate = bbr_pacing_rate(_bbr);
  cur.counters = _counters;
  const SendFlowCounters& c = cur.counters;
  const SendFlowCounters& p = prev.counters;
  uint32_t t = _statIntervalSec;
  // Losses are set against acknowledged chunks, in hundredths of a percent: 5 lost with 200
  // acknowledged give 250. The cur_ rates cover the last interval, loss_rate and retrans_rate the
  // whole life of the flow.
  uint64_t dLost = (c.timeoutLosses - p.timeoutLosses) + static_cast<uint64_t>(c.nackLosses - p.nackLosses);
  uint64_t dAcked = (c.cumulativeAcked - p.cumulativeAcked) + static_cast<uint64_t>(c.rangeAcked - p.rangeAcked);
  uint64_t lost = static_cast<uint64_t>(c.timeoutLosses) + c.nackLosses;
  uint64_t acked = static_cast<uint64_t>(c.cumulativeAcked) + c.rangeAcked;
  RTMFP_INFO(
      "rtmfp_sq_stat|%u,%u,%s,%s,sq_len %u,send %u,ack %u,produce %u,cur_loss_rate %u,loss_rate %u,"
      "cur_retrans_rate %u,retrans_rate %u,avg_range_num %u,dup_range %u,dup_pkt_ack %u,rtt %u,srtt %u,"
      "minrtt %u,rttvar %u,cwnd %u,inflight %u,max_bw %u,pacing_rate %u\n",
      sessionId(), _flowId, _peerIdHex.c_str(), _session->RemoteAddress().c_str(),
      static_cast<unsigned>(_sendQueue.size()), perSecondKiB(c.bytesSent - p.bytesSent, t),
      perSecondKiB(c.bytesAcked - p.bytesAcked, t), perSecondKiB(c.producedBytes - p.producedBytes, t),
      ratio(dLost, dAcked), ratio(lost, acked),
      ratio(c.chunksRetransmitted - p.chunksRetransmitted, c.chunksSent - p.chunksSent),
      ratio(c.chunksRetransmitted, c.chunksSent),
      c.acksProcessed == 0 ? 0u : static_cast<unsigned>(c.rangesReceived / c.acksProcessed),
      c.duplicateRanges - p.duplicateRanges, static_cast<unsigned>(c.dupPktAck - p.dupPktAck),
      static_cast<unsigned>(cur.rtt), static_cast<unsigned>(cur.srtt), cur.minRtt,
      static_cast<unsigned>(cur.rttvar), cur.cwnd, cur.inFlight, cur.bwPps, cur.pacingRate);
  _currentStat = 1 - _currentStat;
}

// ---------------------------------------------------------------- close

void SendFlowImpl::Close() {
  if (_closed) return;
  RTMFP_INFO("SendFlowImpl::close, sessionid:%d, flowid:%d\n", static_cast<int>(sessionId()),
             static_cast<int>(_flowId));
  // Write, SendPass, OnRangeAck, CheckTimeouts and StatTick return early on this flag, which keeps
  // them off the null _bbr left below.
  _closed = true;
  if (_timer) {
    if (_sendTimerId != 0) _timer->removeTimer(_sendTimerId);
    if (_sendQueueMonitorTimerId != 0) {
      RTMFP_DEBUG("%d:%d, timerid:%d\n", static_cast<int>(sessionId()), static_cast<int>(_flowId),
                  _sendQueueMonitorTimerId);
      _timer->removeTimer(_sendQueueMonitorTimerId);
    }
    if (_statTimerId != 0) _timer->removeTimer(_statTimerId);
  }
  _sendTimerId = 0;
  _sendQueueMonitorTimerId = 0;
  _statTimerId = 0;
  _sendQueue.clear();
  _resendIndexMap.clear();
  _sendQueueTsn2Seq.clear();
  bbr_destroy(_bbr);
  _bbr = nullptr;
}

}  // namespace rtmfp
