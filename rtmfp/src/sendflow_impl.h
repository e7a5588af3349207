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
#include "rtmfp/src/flow_internal.h"
#include "rtmfp/src/flow_chunk.h"

namespace rtmfp {

class SessionImpl;
class TimerImpl;

// Counters of one send flow, in the order of the statistics snapshot.
struct SendFlowCounters {
  uint64_t producedBytes = 0;
  uint32_t chunksSent = 0;
  uint32_t timeoutLosses = 0;
  uint32_t nackLosses = 0;
  uint32_t chunksRetransmitted = 0;
  uint64_t bytesSent = 0;
  uint64_t bytesRetransmitted = 0;
  uint32_t acksProcessed = 0;
  uint32_t cumulativeAcked = 0;
  uint32_t rangeAcked = 0;
  uint32_t duplicateRanges = 0;
  uint64_t dupPktAck = 0;  // range entries whose chunk was already gone
  uint64_t rangesReceived = 0;
  uint64_t bytesAcked = 0;
};

// One statistics snapshot.
struct SendQueueStat {
  int32_t rtt = 0;
  int32_t srtt = 0;
  uint32_t minRtt = 0;
  int32_t rttvar = 0;
  uint32_t cwnd = 0;
  uint32_t inFlight = 0;
  uint32_t bwPps = 0;
  uint32_t pacingRate = 0;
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

  // `assocFlowId` is the peer's flow this flow answers (0 for none).
  SendFlowImpl(uint32_t flowId, uint32_t assocFlowId);
  SendFlowImpl(const SendFlowImpl&) = delete;
  SendFlowImpl& operator=(const SendFlowImpl&) = delete;
  ~SendFlowImpl() override;

  // Called in this order right after construction.
  void setSignature(std::span<const uint8_t> signature);
  void setSession(SessionImpl* session);
  void setTimer(TimerImpl* timer);  // arms the statistics timer

  // --- SendFlow ---
  uint32_t FlowId() const override { return _flowId; }
  // 0 queued; -1 closed; -2 more than 6000 chunks already queued.
  int Write(const uint8_t* data, size_t length) override;
  int OnRangeAck(uint64_t bufferBytesAvailable, uint32_t cumulativeAck,
                 const std::vector<protocol::AckRange>* ranges) override;
  void Close() override;

  // The timer passes, public so that tests can run one at a time.
  void SendPass();
  void CheckTimeouts();
  void StatTick();

  // --- state, for tests and the statistics ---
  size_t QueueSize() const { return _sendQueue.size(); }
  size_t InFlightCount() const { return _sendQueueTsn2Seq.size(); }
  size_t ResendCount() const { return _resendIndexMap.size(); }
  uint32_t LastSentSeq() const { return _lastSentSeq; }
  uint32_t LastTsn() const { return _lastTsn; }
  uint32_t ForwardSeq() const { return _forwardSeq; }
  const FlowChunk* FindChunk(uint32_t seq) const;
  BbrState* Bbr() const { return _bbr; }
  bool Sending() const { return _sendTimerId != 0; }
  const SendFlowCounters& Counters() const { return _counters; }
  // Acknowledgement parts that named chunks never sent (counted, ignored).
  uint64_t IgnoredAckEntries() const { return _ignoredAckEntries; }

 private:
  struct AckResult {
    uint32_t ackCount = 0;
    uint32_t maxTsn = 0;
    uint32_t misjudged = 0;
    // The rate stamp of the latest-sent chunk acknowledged.
    bool hasNewest = false;
    BbrSendStamp newest;
  };

  static int OnStartTimer(void* arg);
  static int OnSendTimer(void* arg);
  static int OnMonitorTimer(void* arg);
  static int OnStatTimer(void* arg);

  void startSendTimers();
  void stopSendTimers();
  uint32_t resendFromIndex(uint32_t limit, const BbrSendStamp& stamp, uint64_t* bytes);
  int sendChunk(FlowChunk& chunk, const BbrSendStamp& stamp);
  size_t buildOptions(uint8_t* area, size_t size) const;
  AckResult processAck(uint32_t cumulativeAck, const std::vector<protocol::AckRange>* ranges);
  // Acknowledges the chunk at `it`; the iterator after it.
  std::map<uint32_t, FlowChunk>::iterator ackChunk(std::map<uint32_t, FlowChunk>::iterator it,
                                                   int64_t now, AckResult* result);
  uint32_t nackPass(uint32_t maxTsn);
  // bbr_in_flight equals the TSN map's size; otherwise an ERROR line and
  // the fatal assertion.
  void checkInFlight(const char* where);
  uint32_t sessionId() const;

  uint32_t _flowId;
  uint32_t _assocFlowId;
  std::vector<uint8_t> _signature;
  bool _closed = false;
  uint32_t _lastSeq = 0;
  uint32_t _lastTsn = 0;
  uint32_t _forwardSeq = 0;
  SessionImpl* _session = nullptr;
  TimerImpl* _timer = nullptr;
  uint32_t _lastSentSeq = 0;
  std::map<uint32_t, FlowChunk> _sendQueue;
  std::map<uint32_t, uint8_t> _resendIndexMap;
  std::map<uint32_t, uint32_t> _sendQueueTsn2Seq;
  BbrState* _bbr = nullptr;
  int32_t _sendTimerId = 0;
  int32_t _sendQueueMonitorTimerId = 0;
  int32_t _statTimerId = 0;
  uint32_t _statIntervalSec = kStatIntervalSec;
  std::string _peerIdHex;
  SendFlowCounters _counters;
  uint64_t _ignoredAckEntries = 0;
  SendQueueStat _stats[2];
  int _currentStat = 0;
};

}  // namespace rtmfp
