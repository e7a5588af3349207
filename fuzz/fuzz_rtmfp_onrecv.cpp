// ContextImpl::on_recv on arbitrary datagrams. Three contexts on 127.0.0.1
// are wired together in memory (nothing leaves through a socket). context a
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

namespace {

using namespace rtmfp;

enum : size_t { kA, kB, kC };

constexpr size_t kRecentFromC = 8;

// The three contexts, the sessions the inputs aim at, and the last
// datagrams c sent a (material for replays).
class Harness : loopback::Observer {
 public:
  Harness() {
    world_.set_observer(this);
    world_.accept_into(kB, nullptr);
    world_.accept_into(kC, &c_session_);
    uint8_t all = kNegotiateSendAlways | kNegotiateSendOnRequest | kNegotiateRequest;
    world_.context(kC).set_responder_negotiation_for_test(all, 12, all);
  }

  loopback::World& world() { return world_; }
  const std::deque<std::vector<uint8_t>>& recent_from_c() const { return recent_from_c_; }
  uint32_t c_session() const { return c_session_; }

  // a's session with b, a's and c's ends of the protected one; false when
  // a fuzz input closed one and it could not be keyed again.
  bool sessions(SessionImpl** plain, SessionImpl** guarded, SessionImpl** far) {
    ContextImpl& a = world_.context(kA);
    ContextImpl& c = world_.context(kC);
    *plain = a.find_session(session_);
    if (!*plain || !(*plain)->decrypt_key()) {
      world_.connect(kA, kB, &session_);
      *plain = a.find_session(session_);
    }
    *guarded = a.find_session(protected_session_);
    *far = c.find_session(c_session_);
    if (!*guarded || !(*guarded)->decrypt_key() || !*far || !(*far)->encrypt_key()) {
      if (*guarded) a.close_session(protected_session_);
      if (*far) c.close_session(c_session_);
      world_.drop_queued();
      recent_from_c_.clear();
      world_.connect(kA, kC, &protected_session_);
      *guarded = a.find_session(protected_session_);
      *far = c.find_session(c_session_);
    }
    return *plain && (*plain)->decrypt_key() && *guarded && (*guarded)->decrypt_key() && *far &&
           (*far)->encrypt_key() && (*far)->protection().send_hmac_length() > 0;
  }

 private:
  bool on_send(size_t from, size_t to, const std::vector<uint8_t>& bytes) override {
    if (from == kC && to == kA) {
      recent_from_c_.push_back(bytes);
      if (recent_from_c_.size() > kRecentFromC) recent_from_c_.pop_front();
    }
    return true;
  }

  loopback::World world_{3};
  uint32_t session_ = 0;           // a's established session with b
  uint32_t protected_session_ = 0;  // a's established session with c
  uint32_t c_session_ = 0;          // c's end of it
  std::deque<std::vector<uint8_t>> recent_from_c_;
};

Harness* harness = nullptr;

std::vector<uint8_t> frame(const uint8_t* plain, size_t n, const uint8_t* key, uint32_t session_id) {
  std::vector<uint8_t> d(6);
  d.insert(d.end(), plain, plain + n);
  d.insert(d.end(), protocol::padding_length(d.size() - 4), 0xFF);
  protocol::write_u16_be(d.data() + 4, protocol::checksum(d.data() + 6, d.size() - 6));
  protocol::encrypt(key, crypto::kAesKeySize, d.data() + 4, d.size() - 4);
  protocol::scramble_session_id(d.data(), d.size(), session_id);
  return d;
}

// Form 3: the plaintext padded to whole blocks, encrypted with c's key,
// c's HMAC appended, scrambled for a's session id.
std::vector<uint8_t> frame_from_c(const uint8_t* plain, size_t n, SessionImpl* far) {
  size_t blocks = n == 0 ? crypto::kAesBlockSize : n + protocol::padding_length(n);
  std::vector<uint8_t> d(4 + blocks, 0xFF);
  if (n > 0) std::memcpy(d.data() + 4, plain, n);
  protocol::encrypt(far->encrypt_key(), crypto::kAesKeySize, d.data() + 4, blocks);
  d.resize(d.size() + far->protection().send_hmac_length());
  far->protection().sign(d.data() + 4, blocks, d.data() + 4 + blocks);
  protocol::scramble_session_id(d.data(), d.size(), far->remote_session_id());
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!harness) harness = new Harness;
  if (size < 1 || size > 70000) return 0;
  SessionImpl* session = nullptr;
  SessionImpl* guarded = nullptr;
  SessionImpl* far = nullptr;
  if (!harness->sessions(&session, &guarded, &far)) abort();  // the contexts must key
  std::vector<uint8_t> datagram;
  const uint8_t* rest = data + 1;
  size_t rest_size = size - 1;
  switch (data[0] % 6) {
    case 0:
      datagram.assign(rest, rest + rest_size);
      break;
    case 1:
      datagram = frame(rest, rest_size, harness->world().context(kA).default_key(), 0);
      break;
    case 2:
      datagram = frame(rest, rest_size, session->decrypt_key(), session->id());
      break;
    case 3:
      datagram = frame_from_c(rest, rest_size, far);
      break;
    case 4:
      if (harness->recent_from_c().empty() || rest_size < 3) return 0;
      datagram = harness->recent_from_c()[rest[0] % harness->recent_from_c().size()];
      datagram[rest[1] % datagram.size()] ^= rest[2];
      break;
    default:
      datagram.assign(rest, rest + rest_size);
      protocol::scramble_session_id(datagram.data(), datagram.size(), guarded->id());
      break;
  }
  loopback::World& world = harness->world();
  world.context(kA).on_recv(world.address(kC).c_str(), datagram.data(), datagram.size());
  world.pump(64);
  // Keep c's side talking, so that replays have material.
  if (SessionImpl* c = world.context(kC).find_session(harness->c_session())) c->send_ping(world.address(kA).c_str());
  world.pump(8);
  return 0;
}
