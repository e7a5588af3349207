// Test fixture pieces for the RTMFP endpoint: an event base with the stack's
// timer table, contexts bound on 127.0.0.1, a recorder of session events,
// a send-hook tap that counts, captures or drops outgoing datagrams, and
// framing of hand-made packets.
#pragma once

#include <event2/event.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtmfp/context.h"
#include "rtmfp/src/context_impl.h"
#include "rtmfp/src/crypto.h"
#include "rtmfp/src/handshake.h"
#include "rtmfp/src/protocol.h"
#include "rtmfp/src/session_impl.h"
#include "rtmfp/src/timer_impl.h"
#include "rtmfp/src/util.h"
#include "support/rtmfp_config.h"

namespace rtmfp_test {

using namespace rtmfp;

struct Sent {
  std::string address;
  std::vector<uint8_t> bytes;
};

// Per-context tap in front of the default send function.
struct Tap {
  bool drop = false;
  int fail_sends = 0;  // the next N sends fail as a socket error would
  std::vector<Sent> sent;
  std::function<void(const Sent&)> on_send;
};

inline std::map<ContextImpl*, Tap*>& taps() {
  static std::map<ContextImpl*, Tap*> t;
  return t;
}

inline int tap_send(const char* address, const uint8_t* data, size_t length, ContextImpl* context) {
  Tap* tap = taps()[context];
  Sent s{address, std::vector<uint8_t>(data, data + length)};
  if (tap) {
    tap->sent.push_back(s);
    if (tap->on_send) tap->on_send(s);
    if (tap->drop) return 0;
    if (tap->fail_sends > 0) {
      --tap->fail_sends;
      return -1;
    }
  }
  return ContextImpl::default_send(address, data, length, context);
}

struct Event {
  uint32_t session_id;
  int code;
};

struct Recorder {
  std::vector<Event> events;
  int count(int code) const {
    int n = 0;
    for (const Event& e : events) n += e.code == code;
    return n;
  }
  Session last;
};

inline int record_event(Session session, int event, void* user) {
  auto* r = static_cast<Recorder*>(user);
  r->events.push_back({session.id(), event});
  r->last = session;
  return 0;
}

constexpr uint32_t kTestAcceptSessions = 4096;

// One bound context with its tap and recorder of passive sessions.
struct Endpoint {
  Context context;
  Tap tap;
  Recorder passive;

  Endpoint(event_base* base, TimerImpl* timer) {
    context.set_event_base(base);
    context.impl()->set_timer(timer);
    ContextConfig config = test_config();
    config.accept_sessions = kTestAcceptSessions;  // every test endpoint also answers
    context.set_config(config);
  }
  ~Endpoint() {
    context.close();
    taps().erase(impl());
  }
  int bind(const char* address = "127.0.0.1:0") {
    int rc = context.bind(address);
    if (rc == 0) {
      taps()[impl()] = &tap;
      impl()->set_send_hook(&tap_send);
      context.set_passive_session_callback(&record_event, &passive);
    }
    return rc;
  }
  ContextImpl* impl() const { return context.impl(); }
  std::string address() const { return context.local_address(); }
  std::vector<uint8_t> peer_id() const {
    const uint8_t* id = impl()->get_handshake()->peer_id();
    return std::vector<uint8_t>(id, id + crypto::kSha256Size);
  }
};

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = event_base_new();
    timer_.set_event_base(base_);
    saved_handshake_ = handshake_timing_for_test();
    saved_session_ = session_timing_for_test();
  }
  void TearDown() override {
    endpoints_.clear();
    handshake_timing_for_test() = saved_handshake_;
    session_timing_for_test() = saved_session_;
    set_clock_offset_us_for_test(0);
  }
  ~LoopbackTest() override {
    endpoints_.clear();
    EXPECT_EQ(timer_.timer_count(), 0u);  // every owner removed its timers
    if (base_) event_base_free(base_);
  }

  Endpoint& new_endpoint() {
    endpoints_.push_back(std::make_unique<Endpoint>(base_, &timer_));
    EXPECT_EQ(endpoints_.back()->bind(), 0);
    return *endpoints_.back();
  }

  // Runs the loop until `done` holds or `timeout_ms` pass; the result of `done`.
  bool run_until(const std::function<bool()>& done, int timeout_ms = 3000) {
    int64_t end = now_ms() + timeout_ms;
    while (!done()) {
      if (now_ms() > end) return false;
      event_base_loop(base_, EVLOOP_NONBLOCK);
      usleep(200);
    }
    return true;
  }
  void run_for(int ms) {
    run_until([] { return false; }, ms);
  }

  // Connects `from` to `to` by peer id and waits for the session event 2.
  Session establish(Endpoint& from, Endpoint& to, Recorder& events) {
    std::vector<uint8_t> id = to.peer_id();
    uint8_t tag[16];
    size_t tag_length = sizeof tag;
    EXPECT_EQ(from.context.connect(to.address().c_str(), id.data(), id.size(), &record_event, &events,
                                   tag, &tag_length),
              0);
    EXPECT_TRUE(run_until([&] { return events.count(2) == 1 && to.passive.count(2) >= 1; }));
    return events.last;
  }

  event_base* base_ = nullptr;
  TimerImpl timer_;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  HandshakeTiming saved_handshake_;
  SessionTiming saved_session_;
};

// Frames plaintext (header and chunks, after the checksum) into a datagram:
// padding, checksum, encryption with `key`, scrambled session id.
inline std::vector<uint8_t> frame(const std::vector<uint8_t>& plain, const uint8_t* key, uint32_t session_id,
                                  bool pad = true) {
  size_t padding = pad ? protocol::padding_length(2 + plain.size()) : 0;
  std::vector<uint8_t> d(6 + plain.size() + padding, 0xFF);
  if (!plain.empty()) std::memcpy(d.data() + 6, plain.data(), plain.size());
  protocol::write_u16_be(d.data() + 4, protocol::checksum(d.data() + 6, d.size() - 6));
  protocol::encrypt(key, 16, d.data() + 4, d.size() - 4);
  protocol::scramble_session_id(d.data(), d.size(), session_id);
  return d;
}

// A packet (after the checksum): flags, timestamp 1, one chunk.
inline std::vector<uint8_t> packet(uint8_t flags, uint8_t type, const uint8_t* body, size_t length) {
  std::vector<uint8_t> p(6 + length);
  p[0] = flags;
  p[2] = 1;
  p[3] = type;
  p[4] = static_cast<uint8_t>(length >> 8);
  p[5] = static_cast<uint8_t>(length);
  if (length) std::memcpy(p.data() + 6, body, length);
  return p;
}

// Decrypts a captured datagram in a copy; the bytes from offset 4.
inline std::vector<uint8_t> unframe(const std::vector<uint8_t>& datagram, const uint8_t* key) {
  std::vector<uint8_t> d(datagram);
  if (d.size() < 4 || protocol::decrypt(key, 16, d.data() + 4, d.size() - 4) != 0) return {};
  return std::vector<uint8_t>(d.begin() + 4, d.end());
}

// Records every chunk decode_chunk hands over.
struct ChunkLog : protocol::ChunkHandler {
  std::vector<std::string> calls;
  uint8_t epd_type = 0;
  std::vector<uint8_t> tag, cookie, certificate;
  int on_ihello(const char*, uint8_t type, protocol::Bytes, protocol::Bytes t) override {
    calls.push_back("IHello");
    epd_type = type;
    tag.assign(t.begin(), t.end());
    return 0;
  }
  int on_rhello(const char*, protocol::Bytes, protocol::Bytes c, protocol::Bytes cert) override {
    calls.push_back("RHello");
    cookie.assign(c.begin(), c.end());
    certificate.assign(cert.begin(), cert.end());
    return 0;
  }
  int on_iikeying(const char*, uint32_t, protocol::Bytes, protocol::Bytes, protocol::Bytes) override {
    calls.push_back("IIKeying");
    return 0;
  }
  int on_rikeying(const char*, uint32_t, protocol::Bytes) override {
    calls.push_back("RIKeying");
    return 0;
  }
  int on_ping(const char*, protocol::Bytes) override {
    calls.push_back("Ping");
    return 0;
  }
  int on_ping_reply(const char*, protocol::Bytes) override {
    calls.push_back("PingReply");
    return 0;
  }
  int on_close_request(const char*) override {
    calls.push_back("CloseRequest");
    return 0;
  }
  int on_exception(const char*, uint32_t, uint32_t) override {
    calls.push_back("Exception");
    return 0;
  }
};

// Flags byte and decoded chunks of a captured datagram (unknown types such
// as the close acknowledgement are listed as "type:XX").
struct Opened {
  uint8_t flags = 0;
  std::vector<uint8_t> types;
  ChunkLog log;
};

// Header and chunks of a plain packet (padding included) in `r`.
inline bool parse_packet(binary::BinaryReader& r, Opened* out) {
  protocol::PacketHeader h;
  if (!protocol::decode_packet_header(r, &h)) return false;
  out->flags = h.flags;
  while (r.available() >= 3) {
    uint8_t type = r.read8();
    uint16_t len = r.read16();
    const uint8_t* body = r.read_bytes(len);
    if (!body) break;
    out->types.push_back(type);
    protocol::decode_chunk("127.0.0.1:1", type, body, len, &out->log);
  }
  return true;
}

inline bool open(const std::vector<uint8_t>& datagram, const uint8_t* key, Opened* out) {
  std::vector<uint8_t> p = unframe(datagram, key);
  if (p.size() < 3) return false;
  if (protocol::read_u16_be(p.data()) != protocol::checksum(p.data() + 2, p.size() - 2)) return false;
  binary::BinaryReader r(p.data() + 2, p.size() - 2);
  return parse_packet(r, out);
}

}  // namespace rtmfp_test
