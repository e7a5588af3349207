/*
 * Runs the part of session setup that happens before a session has keys, for both the opening and
 * the answering side. An opener's connect sends an IHello under a random tag; a timer repeats it
 * until an RHello or Redirect echoes that tag, and the RHello turns the pending record into a
 * session. The answering side keeps no state for an IHello: it sends a signed cookie and creates a
 * session only when an IIKeying brings that cookie back. init must run before any sending, since
 * all outgoing chunks are built in one shared buffer that cleanup releases.
 */
#include "rtmfp/src/handshake.h"

#include <cctype>
#include <cstring>

#include "rtmfp/rendezvous_service.h"
#include "rtmfp/src/context_services.h"
#include "rtmfp/src/session_impl.h"
#include "rtmfp/src/timer_impl.h"
#include "rtmfp/src/util.h"

namespace rtmfp {

using protocol::Bytes;

namespace {

// One instance serves the whole process, and both accessors below return it. A value a test
// changes therefore applies from the next read, for every Handshake object, and stays until
// changed back.
HandshakeTiming& timing() {
  static HandshakeTiming t;
  return t;
}

// Copies with an explicit length, so zero bytes inside a tag or cookie stay part of the key and
// the key outlives the datagram it came from.
std::string bytes_key(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
// Borrows the string's memory: the view is valid only while the string lives unchanged.
Bytes view(const std::string& s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// RFC 7425 §4.6.3: the DH group id of the ephemeral public key options.
constexpr uint8_t kDhGroup2 = 2;
constexpr uint64_t kOptionEphemeralKey = 0x1D;

// The Flash profile's certificate (RFC 7425 §4.3): accepts ancillary data
// (0x0A), 64 bytes of extra randomness (0x0E), DH groups 2, 5 and 14 (0x15).
constexpr uint8_t kCertificateHead[] = {0x01, 0x0A, 0x41, 0x0E};
constexpr uint8_t kCertificateTail[] = {0x02, 0x15, 0x02, 0x02, 0x15, 0x05, 0x02, 0x15, 0x0E};

// The callers return before asking for a text when the verdict is kSend, so "sent" is only the
// fallback that completes the switch.
const char* verdict_text(RHelloLimiter::Verdict verdict) {
  switch (verdict) {
    case RHelloLimiter::Verdict::kHostLimited:
      return "host limit";
    case RHelloLimiter::Verdict::kHostTableFull:
      return "host table full";
    case RHelloLimiter::Verdict::kTotalLimited:
      return "total limit";
    case RHelloLimiter::Verdict::kSend:
      break;
  }
  return "sent";
}

}  // namespace

const HandshakeTiming& handshake_timing() { return timing(); }
HandshakeTiming& handshake_timing_for_test() { return timing(); }

Handshake::Handshake(ContextServices* context) : context_(context) {}

// Draws a new certificate seed and a new cookie secret, so cookies issued before this call no
// longer verify. certificate_ must have room for the head, the seed and the tail laid end to end.
void Handshake::init() {
  crypto::random_bytes(certificate_seed_, sizeof certificate_seed_);
  uint8_t* p = certificate_;
  std::memcpy(p, kCertificateHead, sizeof kCertificateHead);
  p += sizeof kCertificateHead;
  std::memcpy(p, certificate_seed_, sizeof certificate_seed_);
  p += sizeof certificate_seed_;
  std::memcpy(p, kCertificateTail, sizeof kCertificateTail);
  crypto::random_bytes(cookie_secret_, sizeof cookie_secret_);
  // A non-empty buffer also marks the object as ready: connect, introduce and send_rhello return
  // -1 while it is empty, which is the state cleanup leaves behind.
  chunk_buffer_.assign(kChunkBufferSize, 0);
  is_connected_rtmfp_server_ = false;
  checker_timer_id_ = 0;
  checker_started_ = false;
  passive_callback_ = nullptr;
  passive_user_ = nullptr;
  rhello_limiter_.clear();
  redirect_limiter_.clear();
}

// Reads sizeof public_key_ bytes from the pointer. The peer id is derived in the same step because
// names_this_endpoint compares against it; setting one without the other would make this endpoint
// ignore IHellos meant for it.
void Handshake::set_public_key(const uint8_t* public_key) {
  std::memcpy(public_key_, public_key, sizeof public_key_);
  compute_peer_id(public_key_, sizeof public_key_, peer_id_);
}

void Handshake::set_passive_callback(OnSessionEvent callback, void* user) {
  passive_callback_ = callback;
  passive_user_ = user;
}

// The chunk body must already stand at the start of chunk_buffer_, with length taken from the
// writer that put it there. No session exists yet, so the packet goes out under session id 0 and
// the default key. The length is narrowed to 16 bits and must stay below 65536.
int Handshake::send_chunk(const char* address, uint8_t type, size_t length) {
  protocol::PacketHeader header;
  header.flags = protocol::kHandshakeFlags;
  header.timestamp = now_ts4m();
  protocol::ChunkDesc chunk{type, static_cast<uint16_t>(length), chunk_buffer_.data()};
  return context_->send_packet(address, 0, context_->default_key(), header, &chunk, 1);
}

// Overwrites chunk_buffer_ from its start, so epd and tag must not point into it. A chunk that
// cannot be encoded gives -1 and nothing is sent.
int Handshake::send_ihello(const char* address, uint8_t epd_type, Bytes epd, Bytes tag) {
  RTMFP_INFO("SendIHello: %s, echo:%s\n", address, hex_string(tag.data(), static_cast<long>(tag.size())));
  binary::BinaryWriter w(chunk_buffer_.data(), chunk_buffer_.size());
  if (protocol::encode_ihello_chunk(w, epd_type, epd, tag) != 0) return -1;
  return send_chunk(address, protocol::kChunkTypeIHello, w.position());
}

// Returns 0 once the attempt is recorded, not once it succeeds; the outcome arrives through the
// callback, which may be null. The random tag is what ties a later RHello, Redirect or
// cancel_connect to this attempt.
int Handshake::connect(const char* address, const uint8_t* epd, size_t epd_length,
                       OnSessionEvent callback, void* user, uint8_t* tag, size_t* tag_length) {
  if (!timer_ || chunk_buffer_.empty() || !address) return -1;
  uint8_t new_tag[kTagSize];
  if (crypto::random_bytes(new_tag, sizeof new_tag) != 0) return -1;
  if (tag && tag_length) {
    // tag_length is the buffer's capacity on entry and the copied length on return. The buffer
    // needs kTagSize bytes for the result to work with cancel_connect, which looks up the whole
    // tag.
    size_t n = *tag_length < kTagSize ? *tag_length : kTagSize;
    std::memcpy(tag, new_tag, n);
    *tag_length = n;
  }
  uint8_t epd_type = protocol::kEpdPeerId;
  if (is_url_epd(epd, epd_length)) {
    epd_type = protocol::kEpdUrl;
    // Set as soon as a URL connect is attempted, and kept until init resets it. From then on
    // send_rhello presents the certificate built from the public key.
    is_connected_rtmfp_server_ = true;
  }
  std::string key(reinterpret_cast<const char*>(new_tag), sizeof new_tag);
  PendingConnect pending;
  if (epd && epd_length) pending.epd.assign(epd, epd + epd_length);
  pending.address = address;
  pending.callback = callback;
  pending.user = user;
  pending.start_us = now_us();
  pending.send_count = 1;
  // Ordered by start time so the checker can stop at the first young entry. Two attempts may start
  // in the same microsecond, so removals search all entries with that time for the matching tag.
  connect_schedule_.emplace(pending.start_us, key);
  // The local record is moved from here, so the code below reads the stored one.
  auto& stored = pending_connects_[key] = std::move(pending);
  // The result is ignored on purpose of the retry scheme: a first IHello that could not go out is
  // repeated by the checker like one that was lost.
  send_ihello(stored.address.c_str(), epd_type, Bytes(stored.epd), view(key));
  // One repeating timer serves all attempts. It starts with the first connect and runs on until
  // cleanup removes it.
  if (!checker_started_) {
    checker_started_ = true;
    checker_timer_id_ = timer_->add_repeat_timer(timing().checker_interval_ms, &Handshake::ihello_checker, this);
  }
  RTMFP_DEBUG("SendIHello: %d, end\n", static_cast<int>(pending_connects_.size()));
  return 0;
}

int Handshake::ihello_checker(void* arg) {
  static_cast<Handshake*>(arg)->check_pending_connects();
  return 0;
}

// Resends or gives up on each attempt older than resend_after_us. The start time is not moved on a
// resend, so once an attempt is due it is handled on every tick. With max_ihello_sends at 4,
// connect counts as send 1, three ticks make sends 2, 3 and 4, and the tick after that reports
// failure.
void Handshake::check_pending_connects() {
  struct Failed {
    OnSessionEvent callback;
    void* user;
  };
  std::vector<Failed> failed;
  int64_t now = now_us();
  for (auto it = connect_schedule_.begin(); it != connect_schedule_.end();) {
    if (now - it->first < timing().resend_after_us) break;  // ascending start times
    const std::string& tag = it->second;
    auto pending = pending_connects_.find(tag);
    // A schedule entry without a record has nothing left to resend, so it is removed here and not
    // met again on the next tick.
    if (pending == pending_connects_.end()) {
      RTMFP_INFO("Handshake::ihelloChecker, cant find tag:%s\n", hex_string(tag.data(), static_cast<long>(tag.size())));
      it = connect_schedule_.erase(it);
      continue;
    }
    PendingConnect& p = pending->second;
    if (p.send_count < timing().max_ihello_sends) {
      uint8_t epd_type = is_url_epd(p.epd.data(), p.epd.size()) ? protocol::kEpdUrl : protocol::kEpdPeerId;
      send_ihello(p.address.c_str(), epd_type, Bytes(p.epd), view(tag));
      ++p.send_count;
      RTMFP_INFO("Handshake::ihelloChecker, send ihello to:%s, times:%d, peerid:%s\n", p.address.c_str(),
                 p.send_count, hex_string(p.epd.data(), static_cast<long>(p.epd.size())));
      ++it;
      continue;
    }
    RTMFP_INFO("Handshake::ihelloChecker, send ihello more than 3 times, tag:%s\n",
               hex_string(tag.data(), static_cast<long>(tag.size())));
    RTMFP_INFO("Handshake::ihelloChecker, send ihello more than 3 times, peerid:%s\n",
               hex_string(p.epd.data(), static_cast<long>(p.epd.size())));
    // The callback and its user pointer are copied out first, because the erase below destroys the
    // record that holds them.
    failed.push_back({p.callback, p.user});
    pending_connects_.erase(pending);
    it = connect_schedule_.erase(it);
  }
  // Callbacks last: they may Connect or cancel_connect. Nothing of this
  // object is touched between them.
  ContextServices* context = context_;
  for (const Failed& f : failed) {
    // A failed attempt has no session, so the callback gets the handle for id 0 and must tell
    // attempts apart by its user pointer.
    if (f.callback) f.callback(context->handle_of(0), kSessionEventHandshakeFailed, f.user);
  }
}

// Forgets the attempt without calling its callback. Returns -1 for a null tag and for an attempt
// that is no longer pending, as after its RHello arrived or its sends ran out. An RHello that
// comes after the cancel finds no tag and is dropped.
int Handshake::cancel_connect(const uint8_t* tag, size_t tag_length) {
  if (!tag) return -1;
  auto pending = pending_connects_.find(std::string(reinterpret_cast<const char*>(tag), tag_length));
  if (pending == pending_connects_.end()) return -1;
  // The schedule entry goes before the record, since both the start time and the tag to match are
  // read from the record.
  auto range = connect_schedule_.equal_range(pending->second.start_us);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == pending->first) {
      connect_schedule_.erase(it);
      break;
    }
  }
  pending_connects_.erase(pending);
  return 0;
}

// The timer goes first, since it holds a raw pointer to this object. Pending attempts are dropped
// without a callback, and forgetting the accepted keyings ends the answers to repeated IIKeyings.
void Handshake::cleanup() {
  if (checker_timer_id_ != 0 && timer_) timer_->remove_timer(checker_timer_id_);
  checker_timer_id_ = 0;
  checker_started_ = false;
  pending_connects_.clear();
  connect_schedule_.clear();
  accepted_keyings_.clear();
  rhello_limiter_.clear();
  redirect_limiter_.clear();
  chunk_buffer_.clear();
  chunk_buffer_.shrink_to_fit();
}

bool Handshake::names_this_endpoint(uint8_t epd_type, Bytes epd) const {
  // The length is compared before the bytes, so a short epd is not read past its end.
  return epd_type == protocol::kEpdPeerId && epd.size() == sizeof peer_id_ &&
         std::memcmp(epd.data(), peer_id_, sizeof peer_id_) == 0;
}

// All refusal paths share one log limiter, so the printed count covers IHellos, forwarded IHellos
// and IIKeyings together. A configured limit of 0 means this endpoint only initiates, which
// selects the other wording.
void Handshake::refuse_unsolicited(const char* what, const char* sender) {
  uint64_t count = 0;
  if (!refused_log_.due(now_us(), &count)) return;
  uint32_t cap = context_->config().accept_sessions;
  if (cap == 0) {
    RTMFP_INFO("Handshake::%s, initiator only, ignored, from:%s, %llu ignored since the last such line\n", what,
               sender, static_cast<unsigned long long>(count));
  } else {
    RTMFP_INFO("Handshake::%s, %u accepted sessions open, no more accepted, ignored, from:%s, %llu ignored "
               "since the last such line\n",
               what, cap, sender, static_cast<unsigned long long>(count));
  }
}

int Handshake::on_ihello(const char* sender, uint8_t epd_type, Bytes epd, Bytes tag) {
  // Every answer below leads to a session the far end opens (or, for a
  // rendezvous service, introduces one): none while we accept none.
  if (no_more_accept_) {
    refuse_unsolicited("OnIHello", sender);
    return -1;
  }
  RTMFP_INFO("Handshake::OnIHello, address:%s type:%d, epd:%s \n", sender, epd_type,
             hex_string(epd.data(), static_cast<long>(epd.size())));
  RTMFP_INFO("Handshake::OnIHello, tag:%s, _noMoreAccept:%d\n",
             hex_string(tag.data(), static_cast<long>(tag.size())), no_more_accept_);
  // Checked before the rendezvous service, so a request for this endpoint's own id gets an RHello
  // and is not treated as a request for an introduction.
  if (names_this_endpoint(epd_type, epd)) return send_rhello(sender, tag);
  // Any other IHello is answered only for the rendezvous service: an answer
  // goes to whatever address the datagram claims, and is larger than it.
  if (rendezvous_) {
    if (epd_type == protocol::kEpdUrl && rendezvous_->serves_url(epd)) return send_rhello(sender, tag);
    if (epd_type == protocol::kEpdPeerId && epd.size() == sizeof peer_id_) {
      uint32_t session_id = 0;
      std::vector<std::string> addresses;
      if (rendezvous_->find_peer(epd, &session_id, &addresses))
        return introduce(sender, epd, tag, session_id, addresses);
    }
  }
  RTMFP_INFO("Handshake::OnIHello, epd does not name this endpoint, ignored, address:%s\n", sender);
  return -1;
}

// Brings two peers together from both ends: the Redirect gives the initiator the peer's addresses,
// and the forwarded IHello gives the peer the initiator's address. The halves are independent, so
// a Redirect that cannot be built does not stop the forward. Once the buffer check has passed, the
// result is 0 even if nothing was sent.
int Handshake::introduce(const char* sender, Bytes peer_id, Bytes tag, uint32_t session_id,
                         const std::vector<std::string>& addresses) {
  if (chunk_buffer_.empty()) return -1;
  // One admission covers the Redirect and the forward: both answer one
  // unproved datagram.
  if (!admit_answer("SendRedirect", sender)) return 0;
  std::vector<protocol::Address> destinations;
  for (const std::string& text : addresses) {
    // Only addresses that parsed count towards the limit. With a limit of 2 and the list bad, A,
    // B, C, the Redirect carries A and B.
    if (destinations.size() == kMaxRedirectAddresses) {
      RTMFP_INFO("Handshake::Introduce, more than %zu addresses, the rest left out, peerid:%s\n",
                 kMaxRedirectAddresses, hex_string(peer_id.data(), static_cast<long>(peer_id.size())));
      break;
    }
    protocol::Address address;
    if (!protocol::parse_address(text, &address)) {
      RTMFP_INFO("Handshake::Introduce, address does not parse, left out: %s\n",
                 hex_string(text.data(), static_cast<long>(text.size() < 64 ? text.size() : 64)));
      continue;
    }
    destinations.push_back(address);
  }
  // No address would be an Implied Redirect: back to this endpoint.
  if (destinations.empty()) {
    RTMFP_INFO("Handshake::Introduce, no usable address, no redirect to:%s\n", sender);
  } else {
    binary::BinaryWriter w(chunk_buffer_.data(), chunk_buffer_.size());
    if (protocol::encode_redirect_chunk(w, tag, destinations) == 0) {
      RTMFP_INFO("Handshake::Introduce, redirect to:%s, %zu addresses, peerid:%s\n", sender,
                 destinations.size(), hex_string(peer_id.data(), static_cast<long>(peer_id.size())));
      send_chunk(sender, protocol::kChunkTypeRedirect, w.position());
    } else {
      RTMFP_INFO("Handshake::Introduce, redirect does not fit (tag of %zu bytes), not sent to:%s\n",
                 tag.size(), sender);
    }
  }
  // The service supplied only an id, so the session is looked up here and may be gone or still in
  // setup. Forwarding needs its encryption key, because the IHello travels inside that session.
  SessionImpl* session = context_->find_session(session_id);
  if (!session || session->get_state() != SessionImpl::State::kEstablished || !session->encrypt_key()) {
    RTMFP_INFO("Handshake::Introduce, session %u of peerid %s not established, nothing forwarded\n",
               session_id, hex_string(peer_id.data(), static_cast<long>(peer_id.size())));
    return 0;
  }
  protocol::Address reply;
  // The source of the initiator's datagram becomes the reply address, which is where the peer will
  // send its RHello.
  if (!protocol::parse_address(sender, &reply, protocol::kOriginObserved)) {
    RTMFP_INFO("Handshake::Introduce, sender address %s does not parse, nothing forwarded\n", sender);
    return 0;
  }
  RTMFP_INFO("Handshake::Introduce, forward ihello from:%s to session:%u\n", sender, session_id);
  session->send_forwarded_ihello(protocol::kEpdPeerId, peer_id, reply, tag);
  return 0;
}

// Handles a forwarded IHello that arrived without a session to vouch for it, and so always
// refuses. on_forwarded_ihello is the path that can answer one.
int Handshake::on_fihello(const char* sender, const char* reply_address, uint8_t epd_type, Bytes epd,
                         Bytes tag) {
  (void)epd_type;
  (void)epd;
  (void)tag;
  RTMFP_INFO("Handshake::OnFIHello, outside a session, dropped, sender:%s, reply address:%s\n", sender,
             reply_address);
  return -1;
}

// Tests the forwarding session first, then whether new sessions are accepted, then whether the epd
// is this endpoint's id. The RHello it ends in still passes the per-host limit, counted against
// the reply address and not the server's.
int Handshake::on_forwarded_ihello(const SessionImpl& from, const char* sender, const char* reply_address,
                                 uint8_t epd_type, Bytes epd, Bytes tag) {
  RTMFP_INFO("Handshake::OnFIHello, address:%s, type:%d, epd:%s \n", reply_address, epd_type,
             hex_string(epd.data(), static_cast<long>(epd.size())));
  RTMFP_INFO("Handshake::OnFIHello, tag:%s \n", hex_string(tag.data(), static_cast<long>(tag.size())));
  // Only a rendezvous server we registered with forwards IHellos (RFC 7016
  // §3.5.1.5); from anyone else it would aim our RHello at any address.
  if (!from.server_session() || from.get_state() != SessionImpl::State::kEstablished || !from.encrypt_key()) {
    RTMFP_INFO("Handshake::OnFIHello, not from an established server session, dropped, sender:%s, "
               "session:%u, reply address:%s\n",
               sender, from.id(), reply_address);
    return -1;
  }
  if (no_more_accept_) {
    refuse_unsolicited("OnFIHello", reply_address);
    return -1;
  }
  if (!names_this_endpoint(epd_type, epd)) {
    RTMFP_INFO("Handshake::OnFIHello, epd does not name this endpoint, ignored, address:%s\n",
               reply_address);
    return -1;
  }
  // RFC 7016 §3.5.1.5: the RHello goes straight to the initiator.
  return send_rhello(reply_address, tag);
}

// Cookie (RFC 7016 §3.5.1.2, opaque to the initiator): issue time in
// microseconds (8 bytes), 8 random bytes, and the first 16 bytes of
// HMAC-SHA256 over both under a secret of this endpoint. Checking needs no
// state, and a cookie cannot be forged without seeing the RHello.
void Handshake::make_cookie(uint8_t cookie[kCookieSize]) const {
  uint64_t t = static_cast<uint64_t>(now_us());
  binary::write_u64_be(cookie, t);
  crypto::random_bytes(cookie + 8, 8);
  // The MAC covers bytes 0 to 15, and its first 16 bytes fill bytes 16 to 31. cookie_issue_time
  // reads the same layout, so the two must change together.
  uint8_t mac[crypto::kSha256Size];
  crypto::hmac_sha256(cookie_secret_, sizeof cookie_secret_, cookie, 16, mac);
  std::memcpy(cookie + 16, mac, 16);
}

// Returns the issue time of a cookie made under the current secret, or -1 for a wrong length or
// MAC. It does not judge age; on_iikeying does that.
int64_t Handshake::cookie_issue_time(Bytes cookie) const {
  if (cookie.size() != kCookieSize) return -1;
  uint8_t mac[crypto::kSha256Size];
  if (crypto::hmac_sha256(cookie_secret_, sizeof cookie_secret_, cookie.data(), 16, mac) != 0) return -1;
  uint8_t diff = 0;
  // Collects the differences of all 16 bytes before deciding, so the time taken does not reveal
  // how many leading bytes matched.
  for (int i = 0; i < 16; ++i) diff |= static_cast<uint8_t>(mac[i] ^ cookie[16 + i]);
  if (diff != 0) return -1;
  uint64_t t = binary::read_u64_be(cookie.data());
  return static_cast<int64_t>(t);
}

// RFC 7016 §5: the answer is larger than its IHello and goes to an address
// nobody proved; bounded per host (any port) and in all.
bool Handshake::admit_redirected_ihello(const char* address) {
  int64_t now = now_us();
  // Uses the same configured limits as admit_answer but its own counters, so following Redirects
  // does not use up the allowance for RHellos. host_of drops the port, so changing ports does not
  // gain a host more sends.
  RHelloLimiter::Verdict verdict =
      redirect_limiter_.admit(host_of(address), now, context_->config().rhello_limits);
  if (verdict == RHelloLimiter::Verdict::kSend) return true;
  uint64_t count = 0;
  if (redirect_limit_log_.due(now, &count)) {
    RTMFP_INFO("Handshake::OnRedirect, rate limited (%s), no IHello to:%s, %llu not sent since the last "
               "such line\n",
               verdict_text(verdict), address, static_cast<unsigned long long>(count));
  }
  return false;
}

// Counts every dropped Redirect but prints only when a line is due, so a stream of bad ones cannot
// flood the log.
void Handshake::drop_redirect(const char* why, const char* sender) {
  uint64_t count = 0;
  if (redirect_drop_log_.due(now_us(), &count)) {
    RTMFP_INFO("Handshake::OnRedirect, %s, dropped, from:%s, %llu dropped since the last such line\n", why, sender,
               static_cast<unsigned long long>(count));
  }
}

// The one gate for both RHellos and introductions, which therefore draw on the same per-host and
// total allowance. The name passed in only labels the log line.
bool Handshake::admit_answer(const char* what, const char* address) {
  int64_t now = now_us();
  RHelloLimiter::Verdict verdict = rhello_limiter_.admit(host_of(address), now, context_->config().rhello_limits);
  if (verdict == RHelloLimiter::Verdict::kSend) return true;
  uint64_t count = 0;
  if (rhello_limit_log_.due(now, &count)) {
    RTMFP_INFO("Handshake::%s, rate limited (%s), not sent to:%s, %llu not sent since the "
               "last such line\n",
               what, verdict_text(verdict), address, static_cast<unsigned long long>(count));
  }
  return false;
}

int Handshake::send_rhello(const char* address, Bytes tag) {
  RTMFP_INFO("_isConnectedRTMFPServer:%d\n", is_connected_rtmfp_server_);
  if (chunk_buffer_.empty()) return -1;
  // A rate-limited answer returns 0, not an error: the initiator repeats its IHello and may be
  // admitted then. The check comes before the cookie and certificate work, so refused requests
  // stay cheap.
  if (!admit_answer("SendRHello", address)) return 0;
  uint8_t cookie[kCookieSize];
  make_cookie(cookie);
  uint8_t key_certificate[kKeyCertificateSize];
  build_key_certificate(public_key_, key_certificate);
  // Both choices are views of existing arrays, and key_certificate is local, so the chunk must be
  // encoded before this function returns.
  Bytes certificate = is_connected_rtmfp_server_ ? Bytes(key_certificate) : Bytes(certificate_);
  binary::BinaryWriter w(chunk_buffer_.data(), chunk_buffer_.size());
  if (protocol::encode_rhello_chunk(w, tag, Bytes(cookie), certificate) != 0) return -1;
  return send_chunk(address, protocol::kChunkTypeRHello, w.position());
}

namespace {

// Whether `a` and `b` name the same IPv4 address and port.
bool same_address(const std::string& a, const char* b) {
  protocol::Address x;
  protocol::Address y;
  // Comparing parsed values lets two spellings of one address match. The plain text comparison
  // applies only when at least one side does not parse.
  if (protocol::parse_address(a, &x) && protocol::parse_address(b, &y))
    return x.port == y.port && std::memcmp(x.ip, y.ip, 4) == 0;
  return a == b;
}

}  // namespace

// A Redirect (RFC 7016 §3.5.1.4) makes us send IHellos to addresses its
// sender chose: followed only from the address our IHello went to, once per
// connect, for at most kMaxRedirectAddresses entries, and within the
// limits of unproved answers per host and in all.
int Handshake::on_redirect(const char* sender, Bytes tag_echo, Bytes addresses) {
  auto pending = pending_connects_.find(bytes_key(tag_echo));
  if (pending == pending_connects_.end()) {
    drop_redirect("unknown echo", sender);
    return -1;
  }
  if (!same_address(pending->second.address, sender)) {
    drop_redirect("not from the address the IHello went to", sender);
    return -1;
  }
  PendingConnect& connect = pending->second;
  RTMFP_INFO("Handshake::OnRedirect, echo:%s\n", hex_string(tag_echo.data(), static_cast<long>(tag_echo.size())));
  if (!connect.redirected) {
    // The first Redirect names the addresses; later ones only move on to
    // the next, so that no Redirect makes us send more than one datagram.
    connect.redirected = true;
    binary::BinaryReader r(addresses.data(), addresses.size());
    protocol::Address destination;
    size_t entries = 0;
    // Stops at the first entry that does not decode but keeps the ones before it. Skipped entries
    // count towards the limit here, unlike in introduce, which bounds the work one Redirect can
    // cause.
    while (r.available() > 0 && entries < kMaxRedirectAddresses && protocol::decode_address(r, &destination)) {
      ++entries;
      std::string address = protocol::address_text(destination);
      if (destination.ipv6) {  // the socket is IPv4 only
        RTMFP_INFO("Handshake::OnRedirect, skip ipv6 address, %s\n", address.c_str());
        continue;
      }
      // 0.0.0.0 or port 0: the server's way of saying the peer is gone.
      if (destination.port == 0 || binary::read_u32_be(destination.ip) == 0) {
        RTMFP_INFO("Handshake::OnRedirect, skip unspecified address, %s\n", address.c_str());
        continue;
      }
      connect.redirect_targets.push_back(std::move(address));
    }
    if (r.available() > 0 && entries == kMaxRedirectAddresses) {
      RTMFP_INFO("Handshake::OnRedirect, more than %zu addresses, the rest ignored, from:%s\n",
                 kMaxRedirectAddresses, sender);
    }
  }
  // One pass through the addresses per connect, as many as it had at once
  // before, but never more than one per Redirect received.
  if (connect.next_target >= connect.redirect_targets.size()) return 0;
  // The position advances before the rate check, so a refused address is passed over and not tried
  // again. If the first Redirect lists A and B, it triggers an IHello to A, the second one to B,
  // and a third sends nothing.
  const std::string address = connect.redirect_targets[connect.next_target++];
  if (!admit_redirected_ihello(address.c_str())) return 0;
  // Copies: send_ihello reuses the chunk buffer, not the map.
  const std::string tag = pending->first;
  const std::vector<uint8_t> epd = connect.epd;
  uint8_t epd_type = is_url_epd(epd.data(), epd.size()) ? protocol::kEpdUrl : protocol::kEpdPeerId;
  RTMFP_INFO("Handshake::OnRedirect, SendIHello, %s\n", address.c_str());
  // Reuses the original tag, so an RHello from the new address finds this same pending connect.
  // The checker's repeats still go to the address given to connect.
  send_ihello(address.c_str(), epd_type, Bytes(epd), view(tag));
  return 0;
}

// Consumes the pending attempt before creating the session. A second RHello with the same tag, as
// when several redirected addresses answer, then finds nothing and cannot open a second session.
int Handshake::on_rhello(const char* sender, Bytes tag_echo, Bytes cookie, Bytes certificate) {
  RTMFP_INFO("Handshake::OnRHello, addr:%s, echo:%s\n", sender,
             hex_string(tag_echo.data(), static_cast<long>(tag_echo.size())));
  auto pending = pending_connects_.find(bytes_key(tag_echo));
  if (pending == pending_connects_.end()) {
    RTMFP_INFO("Handshake::OnRHello, invalid echo!\n");
    return -1;
  }
  // Only the record is moved out; the map key stays in place because the schedule search below
  // still compares against it.
  PendingConnect request = std::move(pending->second);
  bool server_session = is_url_epd(request.epd.data(), request.epd.size());
  auto range = connect_schedule_.equal_range(request.start_us);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == pending->first) {
      connect_schedule_.erase(it);
      break;
    }
  }
  pending_connects_.erase(pending);

  // RFC 7425 §4.6.3: the responder's certificate may carry its ephemeral
  // key (option 0x1D, group 2); otherwise it comes with RIKeying.
  Bytes key;
  Bytes option;
  // The option is one group byte followed by the key. An option of one byte, another group or an
  // oversized key leaves key empty, and the session then waits for the key in RIKeying. The key is
  // a view into the certificate, so it is valid only as long as the received data.
  if (find_option(certificate, kOptionEphemeralKey, &option) && option.size() > 1 &&
      option[0] == kDhGroup2 && option.size() - 1 <= crypto::kDhKeySize) {
    key = option.subspan(1);
  }
  // Only a certificate with the key names the responder's peer id (the
  // fingerprint its Context reports); the other kind is ephemeral.
  uint8_t fingerprint[crypto::kSha256Size];
  bool named = !key.empty() && certificate_fingerprint(certificate, fingerprint);
  SessionImpl* session = context_->create_session();
  uint32_t id = session->id();
  // Set before the created event, so the fingerprint is already in place when the callback looks
  // at the session.
  if (named) session->set_remote_fingerprint(fingerprint);
  if (request.callback) {
    int rc = request.callback(context_->handle_of(id), kSessionEventCreated, request.user);
    // A negative result from the callback ends the handshake here, before any keying is sent.
    if (rc < 0) return rc;
    session = context_->find_session(id);  // the callback may have closed it
    if (!session) return 0;
    session->set_on_new_session(request.callback, request.user);
  }
  // Must be set before the session goes on, because on_forwarded_ihello accepts forwarded IHellos
  // only from sessions marked this way.
  session->set_server_session(server_session);
  RTMFP_INFO("Handshake::OnRHello, session->OnRHello!, public_number:%s\n",
             hex_string(key.data(), static_cast<long>(key.size())));
  return session->on_rhello(sender, cookie, key);
}

void Handshake::forget_old_keyings(int64_t now) {
  for (auto it = accepted_keyings_.begin(); it != accepted_keyings_.end();) {
    // Uses the same age test as on_iikeying, so a record lasts as long as its cookie is accepted.
    // Dropping it sooner would let a used cookie open a second session.
    if (now - it->second.issued_us > timing().cookie_lifetime_us)
      it = accepted_keyings_.erase(it);
    else
      ++it;
  }
}

// Works from cheap checks to costly ones: the cookie is verified before anything is looked up or
// allocated, then a repeat is told from a new request, and only a new request creates a session.
int Handshake::on_iikeying(const char* sender, uint32_t initiator_session_id, Bytes cookie,
                          Bytes certificate, Bytes nonce) {
  // An initiator-only endpoint issued no cookie worth looking at.
  if (context_->config().accept_sessions == 0) {
    refuse_unsolicited("OnIIKeying", sender);
    return -1;
  }
  RTMFP_INFO("Handshake::OnIIKeying, address:%s, init sessionId:%d\n", sender,
             static_cast<int>(initiator_session_id));
  int64_t now = now_us();
  int64_t issued = cookie_issue_time(cookie);
  // Rejects a cookie that failed verification, one past its lifetime, and one dated later than the
  // present clock. An age exactly equal to the lifetime still passes.
  if (issued < 0 || now - issued > timing().cookie_lifetime_us || issued > now) {
    RTMFP_INFO("Handshake::OnIIKeying, cookie unknown or expired, ignored, address:%s\n", sender);
    return -1;
  }
  forget_old_keyings(now);
  std::string key = bytes_key(cookie);
  auto accepted = accepted_keyings_.find(key);
  if (accepted != accepted_keyings_.end()) {
    const AcceptedKeying& a = accepted->second;
    SessionImpl* existing = context_->find_session(a.session_id);
    // A repeat must match the first use in address, port and initiator session id, and its session
    // must still exist with keys. Once that session is closed, its cookie stays used up until it
    // expires.
    if (a.address != sender || a.initiator_session_id != initiator_session_id || !existing ||
        !existing->encrypt_key()) {
      RTMFP_INFO("Handshake::OnIIKeying, cookie already used, ignored, address:%s\n", sender);
      return -1;
    }
    // A repeat (our RIKeying was lost): same session, same RIKeying again.
    RTMFP_INFO("Handshake::OnIIKeying, repeated, sessionId:%d\n", static_cast<int>(a.session_id));
    return existing->send_rikeying(sender);
  }
  // Tested after the repeat check, so an initiator already accepted can still recover a lost
  // RIKeying while new ones are turned away.
  if (no_more_accept_) {
    refuse_unsolicited("OnIIKeying", sender);
    return -1;
  }
  uint8_t fingerprint[crypto::kSha256Size];
  bool named = certificate_fingerprint(certificate, fingerprint);
  SessionImpl* session = context_->accept_session();
  uint32_t id = session->id();
  if (named) session->set_remote_fingerprint(fingerprint);
  session->set_on_new_passive_session(passive_callback_, passive_user_);
  // Recorded before the callback and the keying, so the cookie counts as used even if the callback
  // closes the session.
  accepted_keyings_[key] = AcceptedKeying{issued, id, sender, initiator_session_id};
  if (passive_callback_) {
    int rc = passive_callback_(context_->handle_of(id), kSessionEventCreated, passive_user_);
    if (rc < 0) return rc;
    // The callback may have closed the session, so the old pointer must not be used after it.
    session = context_->find_session(id);
    if (!session) return 0;
  }
  int rc = session->key_as_responder(sender, initiator_session_id, certificate, nonce);
  // The session is looked up again because keying may have closed it. Having no encryption key
  // separates failed keying from a later error, such as a reply that could not be sent, where the
  // session is kept.
  if (rc < 0 && context_->find_session(id) && !context_->find_session(id)->encrypt_key()) {
    // Keying failed (a bad key): the session never started; drop it.
    accepted_keyings_.erase(key);
    context_->close_session(id);
  }
  return rc;
}

}  // namespace rtmfp
