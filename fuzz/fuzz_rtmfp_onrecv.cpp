// ContextImpl::OnRecv on arbitrary datagrams. Two contexts on 127.0.0.1 are
// wired together in memory (nothing leaves through a socket) and keep one
// established session. The first input byte picks the form:
//   0: the rest is a raw datagram;
//   1: the rest is a packet (header and chunks) framed with the default key
//      and session id 0 (the handshake's packets);
//   2: the rest is a packet framed with the session's key and id.
// Replies are delivered between the two contexts, a bounded number per input.
#include <event2/event.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "rtmfp/src/context_impl.h"
#include "rtmfp/src/crypto.h"
#include "rtmfp/src/handshake.h"
#include "rtmfp/src/protocol.h"
#include "rtmfp/src/session.h"
#include "rtmfp/src/session_impl.h"
#include "rtmfp/src/timer_impl.h"

namespace {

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
  uint32_t session = 0;  // a's established session
};

World* world = nullptr;

std::string AddressOf(ContextImpl& c) {
  char ip[40];
  int port = 0;
  c.GetConnection()->LocalAddress(ip, sizeof ip, &port);
  return std::string(ip) + ":" + std::to_string(port);
}

int Capture(const char* address, const uint8_t* data, size_t length, ContextImpl* context) {
  std::string from = context == &world->a ? world->aAddress : world->bAddress;
  world->queue.push_back({from, address, std::vector<uint8_t>(data, data + length)});
  return 0;
}

void Pump(int limit) {
  while (!world->queue.empty() && limit-- > 0) {
    Datagram d = std::move(world->queue.front());
    world->queue.pop_front();
    ContextImpl* to = d.to == world->aAddress ? &world->a : d.to == world->bAddress ? &world->b : nullptr;
    if (to) to->OnRecv(d.from.c_str(), d.bytes.data(), d.bytes.size());
  }
  world->queue.clear();
}

int OnEvent(Session s, int event, void* user) {
  if (user == &world->a && event == SessionEvent_Established) world->session = s.Id();
  return 0;
}

void Establish() {
  const uint8_t* id = world->b.GetHandshake()->PeerId();
  world->a.GetHandshake()->Connect(world->bAddress.c_str(), id, crypto::kSha256Size, &OnEvent, &world->a,
                                   nullptr, nullptr);
  Pump(16);
}

void Init() {
  world = new World;
  world->base = event_base_new();
  world->timer.setEventBase(world->base);
  for (ContextImpl* c : {&world->a, &world->b}) {
    c->SetEventBase(world->base);
    c->SetTimer(&world->timer);
    if (c->Bind("127.0.0.1:0") != 0) abort();
    c->SetSendHook(&Capture);
  }
  world->aAddress = AddressOf(world->a);
  world->bAddress = AddressOf(world->b);
  world->b.GetHandshake()->SetPassiveCallback(&OnEvent, nullptr);
}

std::vector<uint8_t> Frame(const uint8_t* plain, size_t n, const uint8_t* key, uint32_t sessionId) {
  std::vector<uint8_t> d(6);
  d.insert(d.end(), plain, plain + n);
  d.insert(d.end(), protocol::PaddingLength(d.size() - 4), 0xFF);
  protocol::write_u16_be(d.data() + 4, protocol::Checksum(d.data() + 6, d.size() - 6));
  protocol::Encrypt(key, crypto::kAesKeySize, d.data() + 4, d.size() - 4);
  protocol::ScrambleSessionId(d.data(), d.size(), sessionId);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!world) Init();
  if (size < 1 || size > 70000) return 0;
  SessionImpl* session = world->a.FindSession(world->session);
  if (!session || !session->DecryptKey()) {
    Establish();
    session = world->a.FindSession(world->session);
    if (!session || !session->DecryptKey()) abort();  // the two contexts must key
  }
  std::vector<uint8_t> datagram;
  switch (data[0] % 3) {
    case 0:
      datagram.assign(data + 1, data + size);
      break;
    case 1:
      datagram = Frame(data + 1, size - 1, crypto::defaultKey(), 0);
      break;
    default:
      datagram = Frame(data + 1, size - 1, session->DecryptKey(), session->Id());
      break;
  }
  world->a.OnRecv(world->bAddress.c_str(), datagram.data(), datagram.size());
  Pump(64);
  return 0;
}
