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

#include "rtmfp/session.h"
#include "rtmfp/src/context_impl.h"
#include "rtmfp/src/sendflow_impl.h"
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

timeval to_timeval(double seconds) {
  auto us = static_cast<int64_t>(seconds * 1e6);
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// --- sink ---

class Sink {
 public:
  explicit Sink(Probe& p) : p_(p) {}
  // Not copyable: the session callbacks and each Transfer keep this object's address.
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  int run(const char* address);

 private:
  // One sender's transfer, for the life of its session.
  struct Transfer {
    Sink* sink = nullptr;
    uint32_t session_id = 0;
    uint32_t flow_id = 0;
    Sha256Stream hash;
    // Payload bytes only, without the type byte, so that it can be compared with the count in
    // kEnd.
    uint64_t bytes = 0;
    // Set at kEnd. Later messages are dropped, so the hash is not updated or finished again after
    // Final().
    bool ended = false;
  };

  static int on_session_event(Session s, int event, void* user);
  static RecvFlowHandle on_create_recv_flow(uint32_t session_id, uint32_t flow_id, const uint8_t* options,
                                         size_t options_length, void* user);
  static int on_message(RecvFlowHandle flow, const uint8_t* data, size_t length, void* user);
  void answer(Transfer& t, uint64_t announced);

  Probe& p_;
  // The receive flows hold raw pointers to these objects, so an entry may be erased only after its
  // session is closed.
  std::map<uint32_t, std::unique_ptr<Transfer>> transfers_;  // by session id
};

int Sink::on_session_event(Session s, int event, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::printf("probe: session %u: event %d, %s\n", s.id(), event, event_name(event));
  if (event == rtmfp::kSessionEventEstablished) {
    s.set_recv_flow_callback(&Sink::on_create_recv_flow, sink);
    return 0;
  }
  if (event >= rtmfp::kSessionEventPeerClosed) {
    uint32_t id = s.id();
    s.close();  // its flows go first, then what their callbacks point to
    sink->transfers_.erase(id);
  }
  return 0;
}

RecvFlowHandle Sink::on_create_recv_flow(uint32_t session_id, uint32_t flow_id, const uint8_t*, size_t,
                                      void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->transfers_.count(session_id) != 0) {
    std::printf("probe: session %u: a second flow %u refused\n", session_id, flow_id);
    return {};
  }
  Session s(session_id, sink->p_.context.impl());
  RecvFlowHandle flow = s.create_recv_flow(flow_id);
  auto t = std::make_unique<Transfer>();
  t->sink = sink;
  t->session_id = session_id;
  t->flow_id = flow_id;
  if (!flow.valid() || !t->hash.ok() || flow.set_callback(&Sink::on_message, t.get()) != 0) {
    std::printf("probe: session %u: cannot read flow %u\n", session_id, flow_id);
    return {};
  }
  std::printf("probe: session %u: reading flow %u\n", session_id, flow_id);
  sink->transfers_[session_id] = std::move(t);
  return flow;
}

int Sink::on_message(RecvFlowHandle, const uint8_t* data, size_t length, void* user) {
  auto* t = static_cast<Transfer*>(user);
  TransferMessage m;
  if (parse_transfer_message(data, length, &m) != 0) {
    std::printf("probe: session %u: malformed message of %zu bytes dropped\n", t->session_id, length);
    return 0;
  }
  if (t->ended) {
    std::printf("probe: session %u: message after the end dropped\n", t->session_id);
    return 0;
  }
  switch (m.type) {
    case TransferType::kData:
      t->hash.update(m.payload, m.payload_length);
      t->bytes += m.payload_length;
      return 0;
    case TransferType::kEnd:
      t->sink->answer(*t, m.count);
      return 0;
    case TransferType::kResult:
      std::printf("probe: session %u: a result sent to the sink dropped\n", t->session_id);
      return 0;
  }
  return 0;
}

void Sink::answer(Transfer& t, uint64_t announced) {
  t.ended = true;
  uint8_t digest[kSha256Size] = {};
  if (!t.hash.final(digest)) std::printf("probe: session %u: SHA-256 failed\n", t.session_id);
  if (announced != t.bytes) {
    std::printf("probe: session %u: the sender announced %" PRIu64 " bytes, %" PRIu64 " arrived\n",
                t.session_id, announced, t.bytes);
  }
  std::printf("received %" PRIu64 " bytes sha256 %s\n", t.bytes, hex_of(digest, sizeof digest).c_str());
  Session s(t.session_id, p_.context.impl());
  SendFlowHandle answer = s.create_send_flow(static_cast<int32_t>(t.flow_id), kSignature);
  uint8_t message[kResultSize];
  size_t n = encode_result(t.bytes, digest, message);
  if (!answer.valid() || answer.write(message, n) != 0) {
    std::printf("probe: session %u: cannot answer on a return flow\n", t.session_id);
  }
}

int Sink::run(const char* address) {
  if (p_.context.bind(address) != 0) {
    std::printf("probe: cannot bind %s\n", address);
    return 1;
  }
  p_.context.set_passive_session_callback(&Sink::on_session_event, this);
  std::printf("%s\nlistening on %s\n", p_.context.peer_id().c_str(), p_.context.local_address());
  std::fflush(stdout);
  event_base_dispatch(p_.base);
  // The sessions' flows point into transfers_: close them first.
  p_.context.close();
  std::printf("probe: %s\n", resource_line().c_str());
  return 0;
}

// --- send ---

class Sender {
 public:
  Sender(Probe& p, const SendOptions& options)
      : p_(p), o_(options), payload_(kPayloadSeed), message_(1 + options.message_bytes) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender();

  int run(const char* address, const std::vector<uint8_t>& epd);

 private:
  static int on_session_event(Session s, int event, void* user);
  static RecvFlowHandle on_create_recv_flow(uint32_t session_id, uint32_t flow_id, const uint8_t* options,
                                         size_t options_length, void* user);
  static int on_answer(RecvFlowHandle flow, const uint8_t* data, size_t length, void* user);
  static void on_write_timer(evutil_socket_t, short, void* arg);
  static void on_progress_timer(evutil_socket_t, short, void* arg);
  static void on_timeout(evutil_socket_t, short, void* arg);
  static void on_finish(evutil_socket_t, short, void* arg);

  void start();
  // Writes until everything is queued or the queue is full.
  void pump();
  void fail(const char* why);
  const rtmfp::SendFlowImpl* flow() const;
  double srtt_ms() const;
  double seconds() const { return static_cast<double>((end_us_ ? end_us_ : rtmfp::now_us()) - start_us_) / 1e6; }

  Probe& p_;
  SendOptions o_;
  Session session_;
  SendFlowHandle flow_;
  bool have_answer_flow_ = false;
  PayloadStream payload_;
  Sha256Stream hash_;
  std::vector<uint8_t> message_;
  size_t pending_length_ = 0;  // a filled message not yet queued
  uint64_t written_ = 0;      // payload bytes queued
  bool end_queued_ = false;
  int64_t start_us_ = 0;
  int64_t end_us_ = 0;
  bool answered_ = false;
  bool confirmed_ = false;
  const char* failure_ = nullptr;
  event* write_timer_ = nullptr;
  event* progress_timer_ = nullptr;
  event* timeout_ = nullptr;
  // Has no timeout of its own; OnAnswer and Fail activate it by hand to end the loop from a
  // separate callback.
  event* finish_ = nullptr;
};

Sender::~Sender() {
  for (event* e : {write_timer_, progress_timer_, timeout_, finish_}) {
    if (e) event_free(e);
  }
}

const rtmfp::SendFlowImpl* Sender::flow() const {
  rtmfp::SessionImpl* s = p_.context.impl()->find_session(session_.id());
  if (!s || !flow_.valid()) return nullptr;
  // The context's default factory makes every send flow.
  return static_cast<const rtmfp::SendFlowImpl*>(s->find_send_flow(static_cast<uint32_t>(flow_.flow_id)));
}

double Sender::srtt_ms() const {
  rtmfp::SessionImpl* s = p_.context.impl()->find_session(session_.id());
  return s ? s->srtt() / 1000.0 : 0;
}

int Sender::on_session_event(Session s, int event, void* user) {
  auto* self = static_cast<Sender*>(user);
  std::printf("probe: session %u: event %d, %s\n", s.id(), event, event_name(event));
  if (event == rtmfp::kSessionEventCreated) return 0;
  if (event == rtmfp::kSessionEventEstablished) {
    self->session_ = s;
    self->start();
    return 0;
  }
  if (s.id() != 0) s.close();
  self->fail(event_name(event));
  return 0;
}

void Sender::start() {
  session_.set_recv_flow_callback(&Sender::on_create_recv_flow, this);
  flow_ = session_.create_send_flow(0, kSignature);
  if (!flow_.valid() || !hash_.ok()) {
    fail("cannot open a send flow");
    return;
  }
  std::printf("probe: sending %" PRIu64 " bytes on flow %" PRId64 ", messages of %zu bytes\n", o_.bytes,
              flow_.flow_id, o_.message_bytes);
  start_us_ = rtmfp::now_us();
  timeval every = to_timeval(o_.progress_seconds);
  evtimer_add(progress_timer_, &every);
  pump();
}

void Sender::pump() {
  while (!end_queued_ && !failure_) {
    if (pending_length_ == 0 && written_ < o_.bytes) {
      uint64_t left = o_.bytes - written_;
      size_t n = left < o_.message_bytes ? static_cast<size_t>(left) : o_.message_bytes;
      message_[0] = static_cast<uint8_t>(TransferType::kData);
      payload_.fill(message_.data() + 1, n);
      hash_.update(message_.data() + 1, n);
      pending_length_ = 1 + n;
    } else if (pending_length_ == 0) {
      pending_length_ = encode_end(o_.bytes, message_.data());
    }
    int rc = flow_.write(message_.data(), pending_length_);
    if (rc == -2) {
      evtimer_add(write_timer_, &kBackoff);
      return;
    }
    if (rc != 0) {
      fail("the send flow refused a message");
      return;
    }
    if (message_[0] == static_cast<uint8_t>(TransferType::kData)) {
      written_ += pending_length_ - 1;
    } else {
      end_queued_ = true;
      std::printf("probe: all %" PRIu64 " bytes queued after %.3f s\n", o_.bytes, seconds());
    }
    pending_length_ = 0;
  }
}

RecvFlowHandle Sender::on_create_recv_flow(uint32_t session_id, uint32_t flow_id, const uint8_t*, size_t,
                                        void* user) {
  auto* self = static_cast<Sender*>(user);
  if (self->have_answer_flow_) return {};
  RecvFlowHandle flow = self->session_.create_recv_flow(flow_id);
  if (!flow.valid() || flow.set_callback(&Sender::on_answer, self) != 0) {
    std::printf("probe: session %u: cannot read the return flow %u\n", session_id, flow_id);
    return {};
  }
  self->have_answer_flow_ = true;
  return flow;
}

int Sender::on_answer(RecvFlowHandle, const uint8_t* data, size_t length, void* user) {
  auto* self = static_cast<Sender*>(user);
  TransferMessage m;
  if (self->answered_ || parse_transfer_message(data, length, &m) != 0 || m.type != TransferType::kResult) {
    std::printf("probe: unexpected message of %zu bytes on the return flow dropped\n", length);
    return 0;
  }
  self->end_us_ = rtmfp::now_us();
  self->answered_ = true;
  uint8_t digest[kSha256Size] = {};
  bool hashed = self->hash_.final(digest);
  std::printf("probe: sink received %" PRIu64 " bytes sha256 %s\n", m.count, hex_of(m.sha256, kSha256Size).c_str());
  std::printf("probe: sent %" PRIu64 " bytes sha256 %s\n", self->o_.bytes, hex_of(digest, kSha256Size).c_str());
  self->confirmed_ = hashed && m.count == self->o_.bytes && std::memcmp(m.sha256, digest, kSha256Size) == 0;
  // Not from inside the flow's own callback: the session goes with the loop.
  event_active(self->finish_, EV_TIMEOUT, 0);
  return 0;
}

void Sender::on_write_timer(evutil_socket_t, short, void* arg) { static_cast<Sender*>(arg)->pump(); }

void Sender::on_progress_timer(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<Sender*>(arg);
  const rtmfp::SendFlowImpl* flow = self->flow();
  if (!flow) return;
  const rtmfp::SendFlowCounters& c = flow->counters();
  std::printf("probe: progress %.3f s, queued %" PRIu64 " bytes, acked %" PRIu64
              " bytes, retransmitted %u chunks, srtt %.1f ms, cwnd %u chunks, pacing %.1f Mbit/s\n",
              self->seconds(), self->written_, c.bytes_acked, c.chunks_retransmitted, self->srtt_ms(),
              rtmfp::bbr_cwnd(flow->bbr()), rtmfp::bbr_pacing_rate(flow->bbr()) * 8 / 1e6);
}

void Sender::on_timeout(evutil_socket_t, short, void* arg) { static_cast<Sender*>(arg)->fail("timed out"); }

void Sender::on_finish(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<Sender*>(arg);
  stop(&self->p_);
}

void Sender::fail(const char* why) {
  if (!failure_) failure_ = why;
  event_active(finish_, EV_TIMEOUT, 0);
}

int Sender::run(const char* address, const std::vector<uint8_t>& epd) {
  if (p_.context.bind("0.0.0.0:0") != 0) {
    std::printf("probe: cannot open a UDP socket\n");
    return 1;
  }
  std::printf("probe: local peer id %s, local address %s\n", p_.context.peer_id().c_str(),
              p_.context.local_address());
  write_timer_ = evtimer_new(p_.base, &Sender::on_write_timer, this);
  progress_timer_ = event_new(p_.base, -1, EV_PERSIST, &Sender::on_progress_timer, this);
  timeout_ = evtimer_new(p_.base, &Sender::on_timeout, this);
  finish_ = evtimer_new(p_.base, &Sender::on_finish, this);
  uint8_t tag[16];
  size_t tag_length = sizeof tag;
  std::printf("probe: handshake with %s, IHello sent\n", address);
  if (p_.context.connect(address, epd.data(), epd.size(), &Sender::on_session_event, this, tag, &tag_length) != 0) {
    std::printf("probe: connect failed\n");
    return 1;
  }
  timeval limit{o_.timeout_seconds, 0};
  evtimer_add(timeout_, &limit);
  event_base_dispatch(p_.base);

  // The figures before the session goes; then the session and its flows,
  // which point to this sender, close before it.
  uint32_t retransmitted = 0;
  if (const rtmfp::SendFlowImpl* f = flow()) retransmitted = f->counters().chunks_retransmitted;
  double srtt = srtt_ms();
  double elapsed = seconds();
  p_.context.close();
  std::printf("probe: %s\n", resource_line().c_str());
  if (!answered_ || !confirmed_) {
    const char* why = failure_ ? failure_ : answered_ ? "the sink's count or hash differs" : "stopped before the sink answered";
    std::printf("probe: failed: %s\n", why);
    return 1;
  }
  std::printf("sent %" PRIu64 " bytes in %.3f s, goodput %.2f Mbit/s, retransmitted %u chunks, srtt %.1f ms\n",
              o_.bytes, elapsed, elapsed > 0 ? static_cast<double>(o_.bytes) * 8 / elapsed / 1e6 : 0.0,
              retransmitted, srtt);
  return 0;
}

}  // namespace

int run_sink(Probe& p, const char* address) {
  Sink sink(p);
  return sink.run(address);
}

int run_send(Probe& p, const char* address, const std::vector<uint8_t>& epd, const SendOptions& options) {
  Sender sender(p, options);
  return sender.run(address, epd);
}

}  // namespace lumora::probe
