// ContextImpl::OnRecv on arbitrary datagrams. Three contexts on 127.0.0.1
// are wired together in memory (nothing leaves through a socket). Context a
// keeps one established session with b (checksums, as the nonces of this
// stack negotiate) and one with c, whose responder nonce asks for and sends
// HMAC and session sequence numbers. The first input byte picks the form:
//   0: the rest is a raw datagram;
//   1: the rest is a packet (header and chunks) framed with the default key
//      and session id 0 (the handshake's packets);
//   2: the rest is a packet framed with the session's key and id;
//   3: the rest is the plaintext of a packet from c (sequence number VLU,
//      header, chunks), encrypted and signed with c's keys;
//   4: a recent datagram from c to a again, with byte rest[1] changed by
//      rest[2] when rest[2] is not 0 (replays and tampering);
//   5: the rest is a raw datagram for a's session with c.
// Replies are delivered between the contexts, a bounded number per input.
#include <event2/event.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "rtmfp/src/context_impl.h"
#include "rtmfp/src/crypto.h"
#include "rtmfp/src/handshake.h"
#include "rtmfp/src/packet_protection.h"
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
  ContextImpl c;
  std::string aAddress, bAddress, cAddress;
  std::deque<Datagram> queue;
  uint32_t session = 0;           // a's established session with b
  uint32_t protectedSession = 0;  // a's established session with c
  uint32_t cSession = 0;          // c's end of it
  std::deque<std::vector<uint8_t>> recentFromC;  // last datagrams c sent a
};

World* world = nullptr;

std::string AddressOf(ContextImpl& c) {
  char ip[40];
  int port = 0;
  c.GetConnection()->LocalAddress(ip, sizeof ip, &port);
  return std::string(ip) + ":" + std::to_string(port);
}

constexpr size_t kRecentFromC = 8;

int Capture(const char* address, const uint8_t* data, size_t length, ContextImpl* context) {
  std::string from = context == &world->a   ? world->aAddress
                     : context == &world->b ? world->bAddress
                                            : world->cAddress;
  world->queue.push_back({from, address, std::vector<uint8_t>(data, data + length)});
  if (context == &world->c && address == world->aAddress) {
    world->recentFromC.push_back(world->queue.back().bytes);
    if (world->recentFromC.size() > kRecentFromC) world->recentFromC.pop_front();
  }
  return 0;
}

ContextImpl* ContextAt(const std::string& address) {
  if (address == world->aAddress) return &world->a;
  if (address == world->bAddress) return &world->b;
  if (address == world->cAddress) return &world->c;
  return nullptr;
}

void Pump(int limit) {
  while (!world->queue.empty() && limit-- > 0) {
    Datagram d = std::move(world->queue.front());
    world->queue.pop_front();
    if (ContextImpl* to = ContextAt(d.to)) to->OnRecv(d.from.c_str(), d.bytes.data(), d.bytes.size());
  }
  world->queue.clear();
}

// Which session an event names: the user pointer tells the connect.
int OnEvent(Session s, int event, void* user) {
  if (event != SessionEvent_Established) return 0;
  if (user == &world->b) world->session = s.Id();
  if (user == &world->c) world->protectedSession = s.Id();
  if (user == &world->cSession) world->cSession = s.Id();
  return 0;
}

void Establish(ContextImpl& to, const std::string& address) {
  const uint8_t* id = to.GetHandshake()->PeerId();
  world->a.GetHandshake()->Connect(address.c_str(), id, crypto::kSha256Size, &OnEvent, &to, nullptr, nullptr);
  Pump(16);
}

// a's session with b, a's and c's ends of the protected one; null when a
// fuzz input closed one and it could not be keyed again.
bool Sessions(SessionImpl** plain, SessionImpl** guarded, SessionImpl** far) {
  *plain = world->a.FindSession(world->session);
  if (!*plain || !(*plain)->DecryptKey()) {
    Establish(world->b, world->bAddress);
    *plain = world->a.FindSession(world->session);
  }
  *guarded = world->a.FindSession(world->protectedSession);
  *far = world->c.FindSession(world->cSession);
  if (!*guarded || !(*guarded)->DecryptKey() || !*far || !(*far)->EncryptKey()) {
    if (*guarded) world->a.CloseSession(world->protectedSession);
    if (*far) world->c.CloseSession(world->cSession);
    world->queue.clear();
    world->recentFromC.clear();
    Establish(world->c, world->cAddress);
    *guarded = world->a.FindSession(world->protectedSession);
    *far = world->c.FindSession(world->cSession);
  }
  return *plain && (*plain)->DecryptKey() && *guarded && (*guarded)->DecryptKey() && *far &&
         (*far)->EncryptKey() && (*far)->Protection().SendHmacLength() > 0;
}

void Init() {
  world = new World;
  world->base = event_base_new();
  world->timer.setEventBase(world->base);
  for (ContextImpl* c : {&world->a, &world->b, &world->c}) {
    c->SetEventBase(world->base);
    c->SetTimer(&world->timer);
    if (c->Bind("127.0.0.1:0") != 0) abort();
    c->SetSendHook(&Capture);
  }
  world->aAddress = AddressOf(world->a);
  world->bAddress = AddressOf(world->b);
  world->cAddress = AddressOf(world->c);
  world->b.GetHandshake()->SetPassiveCallback(&OnEvent, nullptr);
  world->c.GetHandshake()->SetPassiveCallback(&OnEvent, &world->cSession);
  uint8_t all = kNegotiateSendAlways | kNegotiateSendOnRequest | kNegotiateRequest;
  world->c.SetResponderNegotiationForTest(all, 12, all);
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

// Form 3: the plaintext padded to whole blocks, encrypted with c's key,
// c's HMAC appended, scrambled for a's session id.
std::vector<uint8_t> FrameFromC(const uint8_t* plain, size_t n, SessionImpl* far) {
  size_t blocks = n == 0 ? crypto::kAesBlockSize : n + protocol::PaddingLength(n);
  std::vector<uint8_t> d(4 + blocks, 0xFF);
  if (n > 0) std::memcpy(d.data() + 4, plain, n);
  protocol::Encrypt(far->EncryptKey(), crypto::kAesKeySize, d.data() + 4, blocks);
  d.resize(d.size() + far->Protection().SendHmacLength());
  far->Protection().Sign(d.data() + 4, blocks, d.data() + 4 + blocks);
  protocol::ScrambleSessionId(d.data(), d.size(), far->RemoteSessionId());
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!world) Init();
  if (size < 1 || size > 70000) return 0;
  SessionImpl* session = nullptr;
  SessionImpl* guarded = nullptr;
  SessionImpl* far = nullptr;
  if (!Sessions(&session, &guarded, &far)) abort();  // the contexts must key
  std::vector<uint8_t> datagram;
  const uint8_t* rest = data + 1;
  size_t restSize = size - 1;
  switch (data[0] % 6) {
    case 0:
      datagram.assign(rest, rest + restSize);
      break;
    case 1:
      datagram = Frame(rest, restSize, crypto::defaultKey(), 0);
      break;
    case 2:
      datagram = Frame(rest, restSize, session->DecryptKey(), session->Id());
      break;
    case 3:
      datagram = FrameFromC(rest, restSize, far);
      break;
    case 4:
      if (world->recentFromC.empty() || restSize < 3) return 0;
      datagram = world->recentFromC[rest[0] % world->recentFromC.size()];
      datagram[rest[1] % datagram.size()] ^= rest[2];
      break;
    default:
      datagram.assign(rest, rest + restSize);
      protocol::ScrambleSessionId(datagram.data(), datagram.size(), guarded->Id());
      break;
  }
  world->a.OnRecv(world->cAddress.c_str(), datagram.data(), datagram.size());
  Pump(64);
  // Keep c's side talking, so that replays have material.
  if (SessionImpl* c = world->c.FindSession(world->cSession)) c->SendPing(world->aAddress.c_str());
  Pump(8);
  return 0;
}
