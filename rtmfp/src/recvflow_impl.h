// The receiving half of one RTMFP flow (RFC 7016 §3.6.3): drops duplicates,
// restores sequence order, joins fragments into whole messages, hands each
// message to the layer above and acknowledges with Range Acks, at once or
// after a short delay (§3.6.3.4). The sender never abandons a chunk, so the
// forward sequence number offset and the abandon and final flags are not
// used.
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

#include "rtmfp/src/flow_internal.h"
#include "rtmfp/src/flow_chunk.h"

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
  RecvFlowImpl(uint32_t flowId, ContextImpl* context);
  RecvFlowImpl(const RecvFlowImpl&) = delete;
  RecvFlowImpl& operator=(const RecvFlowImpl&) = delete;
  ~RecvFlowImpl() override;

  void setSession(SessionImpl* session);
  void setTimer(TimerImpl* timer);

  // --- RecvFlow ---
  uint32_t FlowId() const override { return _flowId; }
  void SetCallback(RecvFlowMessageCallback callback, void* user) override;
  // 0, or -1 when the message callback refused a message.
  int OnUserData(const protocol::UserDataHeader& header, const uint8_t* data, size_t length) override;
  void Close() override;

  // The receive window: 2 MiB minus the bytes held, never below 0.
  int availableReadableBytes() const;

  // --- state, for tests ---
  uint32_t CumulativeSeq() const { return _cumulativeSeq; }
  size_t OrderedCount() const { return _orderChunkMap.size(); }
  size_t UnorderedCount() const { return _unorderChunkMap.size(); }
  int64_t BufferedBytes() const { return _orderChunkMapBytes + _unorderChunkMapBytes; }
  size_t MessageBufferSize() const { return _messageBuffer.size(); }
  bool DelayedAckArmed() const { return _delayTimerId != 0; }
  uint64_t RefusedChunks() const { return _refusedChunks; }
  uint64_t DroppedMessages() const { return _droppedMessages; }

 private:
  static int OnDelayTimer(void* arg);

  void promoteInOrder();
  // Takes one chunk that has just become in order.
  void acceptInOrder(FlowChunk chunk);
  // Drops the chunks of the message still open at the tail of the in-order map.
  void dropOpenMessage();
  int deliverMessages();
  void sendAck();
  uint32_t sessionId() const;

  uint32_t _flowId;
  uint32_t _chunksSinceAck = 0;
  int32_t _lastWindowKiB = 0;
  SessionImpl* _session = nullptr;
  TimerImpl* _timer = nullptr;
  ContextImpl* _context;
  RecvFlowMessageCallback _onMessage = nullptr;
  void* _onMessageUser = nullptr;
  int64_t _orderChunkMapBytes = 0;
  int64_t _unorderChunkMapBytes = 0;
  uint32_t _cumulativeSeq = 0;
  int32_t _delayTimerId = 0;
  std::map<uint32_t, FlowChunk> _orderChunkMap;
  std::map<uint32_t, FlowChunk> _unorderChunkMap;
  std::vector<uint8_t> _messageBuffer;
  // The in-order map holds _completeMessages whole messages, then the
  // chunks of one open message: _openChunks of them, _openBytes long.
  uint32_t _completeMessages = 0;
  uint32_t _openChunks = 0;
  uint64_t _openBytes = 0;
  bool _discarding = false;  // dropping the rest of an over-long message
  bool _closed = false;
  uint64_t _refusedChunks = 0;
  uint64_t _droppedMessages = 0;
  std::vector<protocol::AckRange> _ranges;  // reused by each ack
  // False once this object is destroyed; checked after the message callback.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace rtmfp
