/*
 * Turns the chunks of one flow into whole messages and acknowledges them. OnUserData puts an
 * accepted chunk in _unorderChunkMap, promoteInOrder moves the run that follows _cumulativeSeq on
 * to _orderChunkMap, and deliverMessages joins finished messages there and calls the listener.
 * Delivery comes last, since the listener may destroy the flow. Each map has a byte count that
 * must change with it, because the advertised window and the storage limit are worked out from
 * both.
 */
#include "rtmfp/src/recvflow_impl.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "rtmfp/src/session_impl.h"
#include "rtmfp/src/timer_impl.h"
#include "rtmfp/src/util.h"

namespace rtmfp {

RecvFlowImpl::RecvFlowImpl(uint32_t flowId, ContextImpl* context)
    : _flowId(flowId), _context(context), _messageBuffer(kInitialMessageBufferSize) {}

RecvFlowImpl::~RecvFlowImpl() {
  if (!_closed) Close();
  *_alive = false;
}

void RecvFlowImpl::setSession(SessionImpl* session) { _session = session; }

void RecvFlowImpl::setTimer(TimerImpl* timer) { _timer = timer; }

void RecvFlowImpl::SetCallback(RecvFlowMessageCallback callback, void* user) {
  _onMessage = callback;
  _onMessageUser = user;
}

uint32_t RecvFlowImpl::sessionId() const { return _session ? _session->Id() : 0; }

int RecvFlowImpl::availableReadableBytes() const {
  int64_t held = _orderChunkMapBytes + _unorderChunkMapBytes;
  return held >= kWindowBytes ? 0 : static_cast<int>(kWindowBytes - held);
}

int RecvFlowImpl::OnUserData(const protocol::UserDataHeader& header, const uint8_t* data, size_t length) {
  if (_closed) return 0;
  uint32_t seq = header.sequenceNumber;
  if (seq <= _cumulativeSeq || _unorderChunkMap.count(seq) != 0) {
    // A retransmission of something we have: the sender's acks may have
    // been lost, so tell it the state at once.
    ++_chunksSinceAck;
    sendAck();
    return 0;
  }
  bool next = seq == _cumulativeSeq + 1;
  // Widened to 64 bits so that a cumulative number near the top does not wrap. At cumulative 100,
  // seq 8292 is the last one accepted.
  bool tooFar = static_cast<uint64_t>(seq) > static_cast<uint64_t>(_cumulativeSeq) + kMaxChunksAhead;
  bool tooMuch = BufferedBytes() + static_cast<int64_t>(length) > kMaxBufferedBytes;
  if (tooFar || (!next && tooMuch)) {
    // The next chunk in order is always taken, so the flow can go on.
    ++_refusedChunks;
    // Logs refusals 1, 1025, 2049 and so on, so a flood of refused chunks does not flood the log.
    if ((_refusedChunks & 1023) == 1) {
      RTMFP_WARN("%u:%u, refused seq:%u, cumulative_seq:%u, buffered:%lld, refused so far:%llu\n", sessionId(),
                 _flowId, seq, _cumulativeSeq, static_cast<long long>(BufferedBytes()),
                 static_cast<unsigned long long>(_refusedChunks));
    }
    return 0;
  }
  ++_chunksSinceAck;
  // _lastWindowKiB starts at 0, so the flow's first accepted chunk is acknowledged at once.
  bool immediate = _chunksSinceAck > kImmediateAckChunks || _lastWindowKiB < kImmediateAckWindowKiB;
  _unorderChunkMap.emplace(seq, FlowChunk(FragmentOf(header.flags), seq, data, static_cast<uint32_t>(length)));
  _unorderChunkMapBytes += static_cast<int64_t>(length);
  promoteInOrder();
  if (immediate) {
    sendAck();
  } else if (_delayTimerId == 0 && _timer) {
    _delayTimerId = _timer->addOnceTimer(kDelayedAckMs, &OnDelayTimer, this);
  }
  // Has to stay last: the callback inside may destroy this object.
  return deliverMessages();
}

void RecvFlowImpl::promoteInOrder() {
  // With cumulative 4 and chunks 6 and 7 held, the arrival of 5 moves all three and leaves
  // cumulative at 7.
  while (!_unorderChunkMap.empty() && _unorderChunkMap.begin()->first == _cumulativeSeq + 1) {
    auto node = _unorderChunkMap.extract(_unorderChunkMap.begin());
    _unorderChunkMapBytes -= node.mapped()._dataLength;
    ++_cumulativeSeq;
    acceptInOrder(std::move(node.mapped()));
  }
}

void RecvFlowImpl::acceptInOrder(FlowChunk chunk) {
  bool ends = EndsMessage(chunk.fc);
  // _cumulativeSeq has already passed this chunk, so a discarded one is still acknowledged and not
  // sent again.
  if (_discarding) {
    if (ends) _discarding = false;
    return;  // the chunk's payload goes with it
  }
  if (_openBytes + chunk._dataLength > kMaxMessageBytes) {
    RTMFP_ERROR("%u:%u, message longer than %u bytes dropped, at seq:%u\n", sessionId(), _flowId,
                static_cast<unsigned>(kMaxMessageBytes), chunk.seq);
    ++_droppedMessages;
    dropOpenMessage();
    _discarding = !ends;
    return;
  }
  _orderChunkMapBytes += chunk._dataLength;
  uint32_t seq = chunk.seq;
  _orderChunkMap.emplace(seq, std::move(chunk));
  if (ends) {
    ++_completeMessages;
    _openChunks = 0;
    _openBytes = 0;
  } else {
    ++_openChunks;
    // `chunk` has been moved from, so the length is read from the map, whose last entry is the one
    // just added.
    _openBytes += _orderChunkMap.rbegin()->second._dataLength;
  }
}

void RecvFlowImpl::dropOpenMessage() {
  for (; _openChunks > 0; --_openChunks) {
    auto last = std::prev(_orderChunkMap.end());
    _orderChunkMapBytes -= last->second._dataLength;
    _orderChunkMap.erase(last);
  }
  _openBytes = 0;
}

int RecvFlowImpl::deliverMessages() {
  while (_completeMessages > 0) {
    size_t total = 0;
    for (auto it = _orderChunkMap.begin(); it != _orderChunkMap.end(); ++it) {
      total += it->second._dataLength;
      if (EndsMessage(it->second.fc)) break;
    }
    // Whole messages are at most kMaxMessageBytes (longer ones never get here).
    RTMFP_ASSERT(total <= kMaxMessageBytes);
    if (total > _messageBuffer.size()) {
      // At least doubles, up to the limit: a 40,000-byte message takes the buffer from 32,768 to
      // 65,536 bytes.
      _messageBuffer.resize(std::min(kMaxMessageBytes, std::max(total, 2 * _messageBuffer.size())));
    }
    size_t used = 0;
    bool ends = false;
    while (!ends) {
      auto it = _orderChunkMap.begin();
      FlowChunk& chunk = it->second;
      ends = EndsMessage(chunk.fc);
      if (chunk._dataLength > 0) std::memcpy(_messageBuffer.data() + used, chunk.data.get(), chunk._dataLength);
      used += chunk._dataLength;
      _orderChunkMapBytes -= chunk._dataLength;
      _orderChunkMap.erase(it);
    }
    // The message has left the map before the callback runs, so a refused one is not delivered
    // again.
    --_completeMessages;
    if (!_onMessage) continue;  // nobody listens: the message is discarded
    std::shared_ptr<bool> alive = _alive;
    int rc = _onMessage(RecvFlowHandle{_flowId, sessionId(), _context}, _messageBuffer.data(), used,
                        _onMessageUser);
    // The callback may have closed the session and with it this flow:
    // nothing of this object is touched once it is gone.
    if (!*alive) return rc < 0 ? -1 : 0;
    if (_closed) return rc < 0 ? -1 : 0;
    if (rc < 0) return -1;
  }
  return 0;
}

void RecvFlowImpl::sendAck() {
  _chunksSinceAck = 0;
  int available = availableReadableBytes();
  _lastWindowKiB = available / 1024;
  // This ack reports all that the pending delayed one would have, so that timer is dropped.
  if (_delayTimerId != 0) {
    if (_timer) _timer->removeTimer(_delayTimerId);
    _delayTimerId = 0;
  }
  // RFC 7016 §3.6.3.4: runs of received sequence numbers above the
  // cumulative one, at most 65 of them.
  _ranges.clear();
  for (const auto& [seq, chunk] : _unorderChunkMap) {
    // Held chunks 7, 8 and 10 give the ranges {7, 2} and {10, 1}.
    if (!_ranges.empty() && static_cast<uint64_t>(_ranges.back().first) + _ranges.back().count == seq) {
      ++_ranges.back().count;
      continue;
    }
    if (_ranges.size() >= kMaxAckRanges) break;
    _ranges.push_back({seq, 1});
  }
  if (_session) _session->SendRangeAck(_flowId, static_cast<uint64_t>(available), _cumulativeSeq, _ranges);
}

int RecvFlowImpl::OnDelayTimer(void* arg) {
  static_cast<RecvFlowImpl*>(arg)->sendAck();
  return 0;
}

void RecvFlowImpl::Close() {
  if (_closed) return;
  _closed = true;
  // The timer holds a bare pointer to this object, so it must not stay armed once the flow is
  // closed.
  if (_delayTimerId != 0 && _timer) _timer->removeTimer(_delayTimerId);
  _delayTimerId = 0;
  _orderChunkMap.clear();
  _unorderChunkMap.clear();
  _orderChunkMapBytes = 0;
  _unorderChunkMapBytes = 0;
  _completeMessages = 0;
  _openChunks = 0;
  _openBytes = 0;
  // The callback's data pointer points into this buffer, so a callback that closes the flow must
  // not read the message afterwards.
  _messageBuffer.clear();
  _messageBuffer.shrink_to_fit();
}

}  // namespace rtmfp
