// Shared by the flow fuzz targets: two loopback contexts, a and b, that key
// sessions with each other on demand; once keyed, what the sessions send is
// counted and dropped.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/loopback_world.h"
#include "rtmfp/src/session_impl.h"

namespace flow_fuzz {

using namespace rtmfp;

class FlowWorld : loopback::Observer {
 public:
  FlowWorld() {
    world_.set_observer(this);
    world_.accept_into(kB, &b_session_);
  }

  ContextImpl& a() { return world_.context(kA); }
  TimerImpl& timer() { return world_.timer(); }
  uint64_t dropped() const { return dropped_; }

  // A keyed session of a with b, the one kept from earlier calls unless
  // `fresh` asks for a new one (the previous one is closed first); its
  // SessionImpl on a's side.
  SessionImpl* keyed_session(bool fresh) {
    SessionImpl* s = a().find_session(session_);
    if (s && !fresh) return s;
    if (s) {
      wired_ = false;
      a().close_session(session_);
      world_.context(kB).close_session(b_session_);
    }
    wired_ = true;
    session_ = 0;
    world_.connect(kA, kB, &session_);
    wired_ = false;
    s = a().find_session(session_);
    if (!s || !s->encrypt_key()) abort();  // the two contexts must key
    return s;
  }

 private:
  enum : size_t { kA, kB };

  // Only the handshake is delivered; a flow under test sends into nothing.
  bool on_send(size_t, size_t, const std::vector<uint8_t>&) override {
    if (wired_) return true;
    ++dropped_;
    return false;
  }

  loopback::World world_{2};
  bool wired_ = true;
  uint64_t dropped_ = 0;
  uint32_t session_ = 0;   // a's latest established session
  uint32_t b_session_ = 0;  // b's side of it
};

// Made on first use and kept for the process (keying is slow).
inline FlowWorld& world() {
  static FlowWorld* w = new FlowWorld;
  return *w;
}

// Reads the input front to back; past its end every read gives 0.
struct Input {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool more() const { return pos < size; }
  uint8_t u8() { return pos < size ? data[pos++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) << 16 | u16(); }
};

}  // namespace flow_fuzz
