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
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "fuzz/loopback_world.h"
#include "rtmfp/src/packet_protection.h"
#include "rtmfp/src/protocol.h"
#include "rtmfp/src/session_impl.h"
#include "support/rtmfp_config.h"

namespace {

using namespace rtmfp;

enum : size_t { kA, kB, kC };

constexpr size_t kRecentFromC = 8;

// The three contexts, the sessions the inputs aim at, and the last
// datagrams c sent a (material for replays).
class Harness : loopback::Observer {
 public:
  Harness() {
    world_.SetObserver(this);
    world_.AcceptInto(kB, nullptr);
    world_.AcceptInto(kC, &cSession_);
    uint8_t all = kNegotiateSendAlways | kNegotiateSendOnRequest | kNegotiateRequest;
    world_.context(kC).SetResponderNegotiationForTest(all, 12, all);
  }

  loopback::World& world() { return world_; }
  const std::deque<std::vector<uint8_t>>& recentFromC() const { return recentFromC_; }
  uint32_t cSession() const { return cSession_; }

  // a's session with b, a's and c's ends of the protected one; false when
  // a fuzz input closed one and it could not be keyed again.
  bool Sessions(SessionImpl** plain, SessionImpl** guarded, SessionImpl** far) {
    ContextImpl& a = world_.context(kA);
    ContextImpl& c = world_.context(kC);
    *plain = a.FindSession(session_);
    if (!*plain || !(*plain)->DecryptKey()) {
      world_.Connect(kA, kB, &session_);
      *plain = a.FindSession(session_);
    }
    *guarded = a.FindSession(protectedSession_);
    *far = c.FindSession(cSession_);
    if (!*guarded || !(*guarded)->DecryptKey() || !*far || !(*far)->EncryptKey()) {
      if (*guarded) a.CloseSession(protectedSession_);
      if (*far) c.CloseSession(cSession_);
      world_.DropQueued();
      recentFromC_.clear();
      world_.Connect(kA, kC, &protectedSession_);
      *guarded = a.FindSession(protectedSession_);
      *far = c.FindSession(cSession_);
    }
    return *plain && (*plain)->DecryptKey() && *guarded && (*guarded)->DecryptKey() && *far &&
           (*far)->EncryptKey() && (*far)->Protection().SendHmacLength() > 0;
  }

 private:
  bool OnSend(size_t from, size_t to, const std::vector<uint8_t>& bytes) override {
    if (from == kC && to == kA) {
      recentFromC_.push_back(bytes);
      if (recentFromC_.size() > kRecentFromC) recentFromC_.pop_front();
    }
    return true;
  }

  loopback::World world_{3};
  uint32_t session_ = 0;           // a's established session with b
  uint32_t protectedSession_ = 0;  // a's established session with c
  uint32_t cSession_ = 0;          // c's end of it
  std::deque<std::vector<uint8_t>> recentFromC_;
};

Harness* harness = nullptr;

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
  if (!harness) harness = new Harness;
  if (size < 1 || size > 70000) return 0;
  SessionImpl* session = nullptr;
  SessionImpl* guarded = nullptr;
  SessionImpl* far = nullptr;
  if (!harness->Sessions(&session, &guarded, &far)) abort();  // the contexts must key
  std::vector<uint8_t> datagram;
  const uint8_t* rest = data + 1;
  size_t restSize = size - 1;
  switch (data[0] % 6) {
    case 0:
      datagram.assign(rest, rest + restSize);
      break;
    case 1:
      datagram = Frame(rest, restSize, TestDefaultKey(), 0);
      break;
    case 2:
      datagram = Frame(rest, restSize, session->DecryptKey(), session->Id());
      break;
    case 3:
      datagram = FrameFromC(rest, restSize, far);
      break;
    case 4:
      if (harness->recentFromC().empty() || restSize < 3) return 0;
      datagram = harness->recentFromC()[rest[0] % harness->recentFromC().size()];
      datagram[rest[1] % datagram.size()] ^= rest[2];
      break;
    default:
      datagram.assign(rest, rest + restSize);
      protocol::ScrambleSessionId(datagram.data(), datagram.size(), guarded->Id());
      break;
  }
  loopback::World& world = harness->world();
  world.context(kA).OnRecv(world.address(kC).c_str(), datagram.data(), datagram.size());
  world.Pump(64);
  // Keep c's side talking, so that replays have material.
  if (SessionImpl* c = world.context(kC).FindSession(harness->cSession())) c->SendPing(world.address(kA).c_str());
  world.Pump(8);
  return 0;
}
