// The probe's transfer modes: `listen --sink` and `send`.
//
// A sender opens one flow to the sink and writes kData messages (a type
// byte, then payload bytes from PayloadStream), then one kEnd message with
// the count of payload bytes. The sink hashes every payload byte that
// arrives; at kEnd it opens a send flow associated with the sender's flow
// (the return flow, RFC 7016 §3.6.2.2) and answers with one kResult message:
// the count and the SHA-256 of what arrived. The sender compares both with
// what it wrote.
#include <event2/event.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtmfp/src/context_impl.h"
#include "rtmfp/src/sendflow_impl.h"
#include "rtmfp/session.h"
#include "rtmfp/src/session_impl.h"
#include "rtmfp/src/util.h"
#include "tools/rtmfp_probe/probe.h"
#include "tools/rtmfp_probe/transfer_payload.h"

namespace lumora::probe {

namespace {

using rtmfp::RecvFlowHandle;
using rtmfp::SendFlowHandle;
using rtmfp::Session;

// The probe's flows' signature: one per-flow option of the first chunk,
// user's metadata (RFC 7016 §2.3.11.1.1): length 5, type 0, "lprb".
constexpr uint8_t kSignature[] = {0x05, 0x00, 'l', 'p', 'r', 'b'};
// Retry interval of a write that met a full send queue.
constexpr timeval kBackoff{0, 2000};

timeval ToTimeval(double seconds) {
  auto us = static_cast<int64_t>(seconds * 1e6);
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// --- sink ---

class Sink {
 public:
  explicit Sink(Probe& p) : p_(p) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  int Run(const char* address);

 private:
  // One sender's transfer, for the life of its session.
  struct Transfer {
    Sink* sink = nullptr;
    uint32_t sessionId = 0;
    uint32_t flowId = 0;
    Sha256Stream hash;
    uint64_t bytes = 0;
    bool ended = false;
  };

  static int OnSessionEvent(Session s, int event, void* user);
  static RecvFlowHandle OnCreateRecvFlow(uint32_t sessionId, uint32_t flowId, const uint8_t* options,
                                         size_t optionsLength, void* user);
  static int OnMessage(RecvFlowHandle flow, const uint8_t* data, size_t length, void* user);
  void Answer(Transfer& t, uint64_t announced);

  Probe& p_;
  std::map<uint32_t, std::unique_ptr<Transfer>> transfers_;  // by session id
};

int Sink::OnSessionEvent(Session s, int event, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::printf("probe: session %u: event %d, %s\n", s.Id(), event, EventName(event));
  if (event == rtmfp::SessionEvent_Established) {
    s.SetRecvFlowCallback(&Sink::OnCreateRecvFlow, sink);
    return 0;
  }
  if (event >= rtmfp::SessionEvent_PeerClosed) {
    uint32_t id = s.Id();
    s.Close();  // its flows go first, then what their callbacks point to
    sink->transfers_.erase(id);
  }
  return 0;
}

RecvFlowHandle Sink::OnCreateRecvFlow(uint32_t sessionId, uint32_t flowId, const uint8_t*, size_t,
                                      void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->transfers_.count(sessionId) != 0) {
    std::printf("probe: session %u: a second flow %u refused\n", sessionId, flowId);
    return {};
  }
  Session s(sessionId, sink->p_.context.Impl());
  RecvFlowHandle flow = s.CreateRecvFlow(flowId);
  auto t = std::make_unique<Transfer>();
  t->sink = sink;
  t->sessionId = sessionId;
  t->flowId = flowId;
  if (!flow.Valid() || !t->hash.Ok() || flow.SetCallback(&Sink::OnMessage, t.get()) != 0) {
    std::printf("probe: session %u: cannot read flow %u\n", sessionId, flowId);
    return {};
  }
  std::printf("probe: session %u: reading flow %u\n", sessionId, flowId);
  sink->transfers_[sessionId] = std::move(t);
  return flow;
}

int Sink::OnMessage(RecvFlowHandle, const uint8_t* data, size_t length, void* user) {
  auto* t = static_cast<Transfer*>(user);
  TransferMessage m;
  if (ParseTransferMessage(data, length, &m) != 0) {
    std::printf("probe: session %u: malformed message of %zu bytes dropped\n", t->sessionId, length);
    return 0;
  }
  if (t->ended) {
    std::printf("probe: session %u: message after the end dropped\n", t->sessionId);
    return 0;
  }
  switch (m.type) {
    case TransferType::kData:
      t->hash.Update(m.payload, m.payloadLength);
      t->bytes += m.payloadLength;
      return 0;
    case TransferType::kEnd:
      t->sink->Answer(*t, m.count);
      return 0;
    case TransferType::kResult:
      std::printf("probe: session %u: a result sent to the sink dropped\n", t->sessionId);
      return 0;
  }
  return 0;
}

void Sink::Answer(Transfer& t, uint64_t announced) {
  t.ended = true;
  uint8_t digest[kSha256Size] = {};
  if (!t.hash.Final(digest)) std::printf("probe: session %u: SHA-256 failed\n", t.sessionId);
  if (announced != t.bytes) {
    std::printf("probe: session %u: the sender announced %" PRIu64 " bytes, %" PRIu64 " arrived\n",
                t.sessionId, announced, t.bytes);
  }
  std::printf("received %" PRIu64 " bytes sha256 %s\n", t.bytes, HexOf(digest, sizeof digest).c_str());
  Session s(t.sessionId, p_.context.Impl());
  SendFlowHandle answer = s.CreateSendFlow(static_cast<int32_t>(t.flowId), kSignature);
  uint8_t message[kResultSize];
  size_t n = EncodeResult(t.bytes, digest, message);
  if (!answer.Valid() || answer.Write(message, n) != 0) {
    std::printf("probe: session %u: cannot answer on a return flow\n", t.sessionId);
  }
}

int Sink::Run(const char* address) {
  if (p_.context.Bind(address) != 0) {
    std::printf("probe: cannot bind %s\n", address);
    return 1;
  }
  p_.context.setPassiveSessionCallback(&Sink::OnSessionEvent, this);
  std::printf("%s\nlistening on %s\n", p_.context.PeerId().c_str(), p_.context.LocalAddress());
  std::fflush(stdout);
  event_base_dispatch(p_.base);
  // The sessions' flows point into transfers_: close them first.
  p_.context.Close();
  std::printf("probe: %s\n", ResourceLine().c_str());
  return 0;
}

// --- send ---

class Sender {
 public:
  Sender(Probe& p, const SendOptions& options)
      : p_(p), o_(options), payload_(kPayloadSeed), message_(1 + options.messageBytes) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender();

  int Run(const char* address, const std::vector<uint8_t>& epd);

 private:
  static int OnSessionEvent(Session s, int event, void* user);
  static RecvFlowHandle OnCreateRecvFlow(uint32_t sessionId, uint32_t flowId, const uint8_t* options,
                                         size_t optionsLength, void* user);
  static int OnAnswer(RecvFlowHandle flow, const uint8_t* data, size_t length, void* user);
  static void OnWriteTimer(evutil_socket_t, short, void* arg);
  static void OnProgressTimer(evutil_socket_t, short, void* arg);
  static void OnTimeout(evutil_socket_t, short, void* arg);
  static void OnFinish(evutil_socket_t, short, void* arg);

  void Start();
  // Writes until everything is queued or the queue is full.
  void Pump();
  void Fail(const char* why);
  const rtmfp::SendFlowImpl* Flow() const;
  double SrttMs() const;
  double Seconds() const { return static_cast<double>((endUs_ ? endUs_ : rtmfp::nowUs()) - startUs_) / 1e6; }

  Probe& p_;
  SendOptions o_;
  Session session_;
  SendFlowHandle flow_;
  bool haveAnswerFlow_ = false;
  PayloadStream payload_;
  Sha256Stream hash_;
  std::vector<uint8_t> message_;
  size_t pendingLength_ = 0;  // a filled message not yet queued
  uint64_t written_ = 0;      // payload bytes queued
  bool endQueued_ = false;
  int64_t startUs_ = 0;
  int64_t endUs_ = 0;
  bool answered_ = false;
  bool confirmed_ = false;
  const char* failure_ = nullptr;
  event* writeTimer_ = nullptr;
  event* progressTimer_ = nullptr;
  event* timeout_ = nullptr;
  event* finish_ = nullptr;
};

Sender::~Sender() {
  for (event* e : {writeTimer_, progressTimer_, timeout_, finish_}) {
    if (e) event_free(e);
  }
}

const rtmfp::SendFlowImpl* Sender::Flow() const {
  rtmfp::SessionImpl* s = p_.context.Impl()->FindSession(session_.Id());
  if (!s || !flow_.Valid()) return nullptr;
  // The context's default factory makes every send flow.
  return static_cast<const rtmfp::SendFlowImpl*>(s->FindSendFlow(static_cast<uint32_t>(flow_.flowId)));
}

double Sender::SrttMs() const {
  rtmfp::SessionImpl* s = p_.context.Impl()->FindSession(session_.Id());
  return s ? s->SRTT() / 1000.0 : 0;
}

int Sender::OnSessionEvent(Session s, int event, void* user) {
  auto* self = static_cast<Sender*>(user);
  std::printf("probe: session %u: event %d, %s\n", s.Id(), event, EventName(event));
  if (event == rtmfp::SessionEvent_Created) return 0;
  if (event == rtmfp::SessionEvent_Established) {
    self->session_ = s;
    self->Start();
    return 0;
  }
  if (s.Id() != 0) s.Close();
  self->Fail(EventName(event));
  return 0;
}

void Sender::Start() {
  session_.SetRecvFlowCallback(&Sender::OnCreateRecvFlow, this);
  flow_ = session_.CreateSendFlow(0, kSignature);
  if (!flow_.Valid() || !hash_.Ok()) {
    Fail("cannot open a send flow");
    return;
  }
  std::printf("probe: sending %" PRIu64 " bytes on flow %" PRId64 ", messages of %zu bytes\n", o_.bytes,
              flow_.flowId, o_.messageBytes);
  startUs_ = rtmfp::nowUs();
  timeval every = ToTimeval(o_.progressSeconds);
  evtimer_add(progressTimer_, &every);
  Pump();
}

void Sender::Pump() {
  while (!endQueued_ && !failure_) {
    if (pendingLength_ == 0 && written_ < o_.bytes) {
      uint64_t left = o_.bytes - written_;
      size_t n = left < o_.messageBytes ? static_cast<size_t>(left) : o_.messageBytes;
      message_[0] = static_cast<uint8_t>(TransferType::kData);
      payload_.Fill(message_.data() + 1, n);
      hash_.Update(message_.data() + 1, n);
      pendingLength_ = 1 + n;
    } else if (pendingLength_ == 0) {
      pendingLength_ = EncodeEnd(o_.bytes, message_.data());
    }
    int rc = flow_.Write(message_.data(), pendingLength_);
    if (rc == -2) {
      evtimer_add(writeTimer_, &kBackoff);
      return;
    }
    if (rc != 0) {
      Fail("the send flow refused a message");
      return;
    }
    if (message_[0] == static_cast<uint8_t>(TransferType::kData)) {
      written_ += pendingLength_ - 1;
    } else {
      endQueued_ = true;
      std::printf("probe: all %" PRIu64 " bytes queued after %.3f s\n", o_.bytes, Seconds());
    }
    pendingLength_ = 0;
  }
}

RecvFlowHandle Sender::OnCreateRecvFlow(uint32_t sessionId, uint32_t flowId, const uint8_t*, size_t,
                                        void* user) {
  auto* self = static_cast<Sender*>(user);
  if (self->haveAnswerFlow_) return {};
  RecvFlowHandle flow = self->session_.CreateRecvFlow(flowId);
  if (!flow.Valid() || flow.SetCallback(&Sender::OnAnswer, self) != 0) {
    std::printf("probe: session %u: cannot read the return flow %u\n", sessionId, flowId);
    return {};
  }
  self->haveAnswerFlow_ = true;
  return flow;
}

int Sender::OnAnswer(RecvFlowHandle, const uint8_t* data, size_t length, void* user) {
  auto* self = static_cast<Sender*>(user);
  TransferMessage m;
  if (self->answered_ || ParseTransferMessage(data, length, &m) != 0 || m.type != TransferType::kResult) {
    std::printf("probe: unexpected message of %zu bytes on the return flow dropped\n", length);
    return 0;
  }
  self->endUs_ = rtmfp::nowUs();
  self->answered_ = true;
  uint8_t digest[kSha256Size] = {};
  bool hashed = self->hash_.Final(digest);
  std::printf("probe: sink received %" PRIu64 " bytes sha256 %s\n", m.count, HexOf(m.sha256, kSha256Size).c_str());
  std::printf("probe: sent %" PRIu64 " bytes sha256 %s\n", self->o_.bytes, HexOf(digest, kSha256Size).c_str());
  self->confirmed_ = hashed && m.count == self->o_.bytes && std::memcmp(m.sha256, digest, kSha256Size) == 0;
  // Not from inside the flow's own callback: the session goes with the loop.
  event_active(self->finish_, EV_TIMEOUT, 0);
  return 0;
}

void Sender::OnWriteTimer(evutil_socket_t, short, void* arg) { static_cast<Sender*>(arg)->Pump(); }

void Sender::OnProgressTimer(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<Sender*>(arg);
  const rtmfp::SendFlowImpl* flow = self->Flow();
  if (!flow) return;
  const rtmfp::SendFlowCounters& c = flow->Counters();
  std::printf("probe: progress %.3f s, queued %" PRIu64 " bytes, acked %" PRIu64
              " bytes, retransmitted %u chunks, srtt %.1f ms, cwnd %u chunks, pacing %.1f Mbit/s\n",
              self->Seconds(), self->written_, c.bytesAcked, c.chunksRetransmitted, self->SrttMs(),
              rtmfp::bbr_cwnd(flow->Bbr()), rtmfp::bbr_pacing_rate(flow->Bbr()) * 8 / 1e6);
}

void Sender::OnTimeout(evutil_socket_t, short, void* arg) { static_cast<Sender*>(arg)->Fail("timed out"); }

void Sender::OnFinish(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<Sender*>(arg);
  Stop(&self->p_);
}

void Sender::Fail(const char* why) {
  if (!failure_) failure_ = why;
  event_active(finish_, EV_TIMEOUT, 0);
}

int Sender::Run(const char* address, const std::vector<uint8_t>& epd) {
  if (p_.context.Bind("0.0.0.0:0") != 0) {
    std::printf("probe: cannot open a UDP socket\n");
    return 1;
  }
  std::printf("probe: local peer id %s, local address %s\n", p_.context.PeerId().c_str(),
              p_.context.LocalAddress());
  writeTimer_ = evtimer_new(p_.base, &Sender::OnWriteTimer, this);
  progressTimer_ = event_new(p_.base, -1, EV_PERSIST, &Sender::OnProgressTimer, this);
  timeout_ = evtimer_new(p_.base, &Sender::OnTimeout, this);
  finish_ = evtimer_new(p_.base, &Sender::OnFinish, this);
  uint8_t tag[16];
  size_t tagLength = sizeof tag;
  std::printf("probe: handshake with %s, IHello sent\n", address);
  if (p_.context.Connect(address, epd.data(), epd.size(), &Sender::OnSessionEvent, this, tag, &tagLength) != 0) {
    std::printf("probe: connect failed\n");
    return 1;
  }
  timeval limit{o_.timeoutSeconds, 0};
  evtimer_add(timeout_, &limit);
  event_base_dispatch(p_.base);

  // The figures before the session goes; then the session and its flows,
  // which point to this sender, close before it.
  uint32_t retransmitted = 0;
  if (const rtmfp::SendFlowImpl* flow = Flow()) retransmitted = flow->Counters().chunksRetransmitted;
  double srtt = SrttMs();
  double seconds = Seconds();
  p_.context.Close();
  std::printf("probe: %s\n", ResourceLine().c_str());
  if (!answered_ || !confirmed_) {
    const char* why = failure_ ? failure_ : answered_ ? "the sink's count or hash differs" : "stopped before the sink answered";
    std::printf("probe: failed: %s\n", why);
    return 1;
  }
  std::printf("sent %" PRIu64 " bytes in %.3f s, goodput %.2f Mbit/s, retransmitted %u chunks, srtt %.1f ms\n",
              o_.bytes, seconds, seconds > 0 ? static_cast<double>(o_.bytes) * 8 / seconds / 1e6 : 0.0,
              retransmitted, srtt);
  return 0;
}

}  // namespace

int RunSink(Probe& p, const char* address) {
  Sink sink(p);
  return sink.Run(address);
}

int RunSend(Probe& p, const char* address, const std::vector<uint8_t>& epd, const SendOptions& options) {
  Sender sender(p, options);
  return sender.Run(address, epd);
}

}  // namespace lumora::probe
