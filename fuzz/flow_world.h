// Shared by the flow fuzz targets: two contexts on 127.0.0.1 wired together
// in memory (nothing leaves through a socket) that key sessions with each
// other on demand; once keyed, what the sessions send is counted and dropped.
#pragma once

#include <event2/event.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "rtmfp/src/context_impl.h"
#include "rtmfp/src/crypto.h"
#include "rtmfp/src/handshake.h"
#include "rtmfp/src/session.h"
#include "rtmfp/src/session_impl.h"
#include "rtmfp/src/timer_impl.h"

namespace flow_fuzz {

using namespace rtmfp;

struct Datagram {
  std::string from;
  std::string to;
  std::vector<uint8_t> bytes;
};

struct World {
  event_base* base = nullptr;
  TimerImpl timer;
  ContextImpl a;
  ContextImpl b;
  std::string aAddress, bAddress;
  std::deque<Datagram> queue;
  bool wired = true;  // false: sends are counted and dropped
  uint64_t dropped = 0;
  uint32_t session = 0;   // a's latest established session
  uint32_t bSession = 0;  // b's side of it
};

inline World*& world() {
  static World* w = nullptr;
  return w;
}

inline std::string AddressOf(ContextImpl& c) {
  char ip[40];
  int port = 0;
  c.GetConnection()->LocalAddress(ip, sizeof ip, &port);
  return std::string(ip) + ":" + std::to_string(port);
}

inline int Capture(const char* address, const uint8_t* data, size_t length, ContextImpl* context) {
  World* w = world();
  if (!w->wired) {
    ++w->dropped;
    return 0;
  }
  std::string from = context == &w->a ? w->aAddress : w->bAddress;
  w->queue.push_back({from, address, std::vector<uint8_t>(data, data + length)});
  return 0;
}

inline void Pump(int limit) {
  World* w = world();
  while (!w->queue.empty() && limit-- > 0) {
    Datagram d = std::move(w->queue.front());
    w->queue.pop_front();
    ContextImpl* to = d.to == w->aAddress ? &w->a : d.to == w->bAddress ? &w->b : nullptr;
    if (to) to->OnRecv(d.from.c_str(), d.bytes.data(), d.bytes.size());
  }
  w->queue.clear();
}

inline int OnEvent(Session s, int event, void* user) {
  if (event != SessionEvent_Established) return 0;
  if (user == &world()->a) world()->session = s.Id();
  else world()->bSession = s.Id();
  return 0;
}

inline void Init() {
  World* w = world() = new World;
  w->base = event_base_new();
  w->timer.setEventBase(w->base);
  for (ContextImpl* c : {&w->a, &w->b}) {
    c->SetEventBase(w->base);
    c->SetTimer(&w->timer);
    if (c->Bind("127.0.0.1:0") != 0) abort();
    c->SetSendHook(&Capture);
  }
  w->aAddress = AddressOf(w->a);
  w->bAddress = AddressOf(w->b);
  w->b.GetHandshake()->SetPassiveCallback(&OnEvent, nullptr);
}

// A new keyed session of a with b (the previous one closed first when
// `fresh`); its SessionImpl on a's side.
inline SessionImpl* KeyedSession(bool fresh) {
  World* w = world();
  if (!w) Init();
  w = world();
  SessionImpl* s = w->a.FindSession(w->session);
  if (s && !fresh) return s;
  if (s) {
    w->wired = false;
    w->a.CloseSession(w->session);
    w->b.CloseSession(w->bSession);
  }
  w->wired = true;
  w->session = 0;
  const uint8_t* id = w->b.GetHandshake()->PeerId();
  w->a.GetHandshake()->Connect(w->bAddress.c_str(), id, crypto::kSha256Size, &OnEvent, &w->a, nullptr, nullptr);
  Pump(16);
  w->wired = false;
  s = w->a.FindSession(w->session);
  if (!s || !s->EncryptKey()) abort();  // the two contexts must key
  return s;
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
