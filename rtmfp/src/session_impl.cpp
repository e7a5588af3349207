/*
 * Runs one RTMFP session from key exchange to close. An initiator passes through on_rhello,
 * send_iikeying and on_rikeying, a responder through key_as_responder and send_rikeying; both
 * derive their keys in compute_keys, which sets has_keys_. Until then pings, closes, exceptions,
 * user data and acks from the peer are refused. Outgoing chunks are written into a buffer of the
 * services and sent from there by send_chunk, so one must leave before the next is begun.
 * Application callbacks may close the session, so code that continues after one looks the session
 * up again first.
 */
#include "rtmfp/src/session_impl.h"

#include <cstdlib>
#include <cstring>

#include "rtmfp/src/context_services.h"
#include "rtmfp/src/options.h"
#include "rtmfp/src/timer_impl.h"
#include "rtmfp/src/util.h"

namespace rtmfp {

using protocol::Bytes;

namespace {

// One set of timings serves the whole process. The retry limit is read at each tick, so a change
// made through session_timing_for_test also reaches sessions that already exist.
SessionTiming& timing() {
  static SessionTiming t;
  return t;
}

// RFC 7425 §4.6.3: the ephemeral key options and DH group 2.
constexpr uint64_t kOptionEphemeralKey = 0x1D;
// The responder branch of prepare_keying writes its public key under this same type, and
// on_rikeying searches for it.
constexpr uint64_t kOptionResponderKey = 0x0D;
constexpr uint8_t kDhGroup2 = 2;

// The keep-alive Ping body: "hello" and a zero byte.
constexpr uint8_t kPingBody[] = {'h', 'e', 'l', 'l', 'o', 0};

// RFC 7016 §3.5.2.2: no echo once the last timestamp is this old.
constexpr int64_t kMaxEchoAgeMs = 128000;

// The value of option `type` without its group byte, when it is a group-2
// key of 1 to 128 bytes.
bool find_key_option(Bytes list, uint64_t type, Bytes* key) {
  Bytes value;
  // Two bytes are the minimum: the group byte and one byte of key. For the value 02 AA BB the
  // result is the view AA BB, which points into the list and lives no longer than it does. On
  // failure *key is left alone.
  if (!find_option(list, type, &value) || value.size() < 2 || value[0] != kDhGroup2) return false;
  if (value.size() - 1 > crypto::kDhKeySize) return false;
  *key = value.subspan(1);
  return true;
}

}  // namespace

const SessionTiming& session_timing() { return timing(); }
SessionTiming& session_timing_for_test() { return timing(); }

// The key pair is copied, so the caller's buffers need to last only for this call, and later
// chunks use the copies.
SessionImpl::SessionImpl(uint32_t id, ContextImpl* context, ContextServices* services, TimerImpl* timer,
                         const uint8_t* public_key, const uint8_t* private_key)
    : context_(context), services_(services), timer_(timer), id_(id) {
  std::memcpy(public_key_, public_key, sizeof public_key_);
  std::memcpy(private_key_, private_key, sizeof private_key_);
}

// A session destroyed while still open closes quietly: false suppresses the close request, but the
// timers that hold this pointer are still removed. The key material is wiped after that.
SessionImpl::~SessionImpl() {
  if (state_ != State::kClosed) close(false);
  crypto::wipe(private_key_, sizeof private_key_);
  crypto::wipe(decrypt_key_, sizeof decrypt_key_);
  crypto::wipe(encrypt_key_, sizeof encrypt_key_);
  protection_.clear();
}

Session SessionImpl::handle() const { return Session(id_, context_); }

// The initiator's callback: on_rikeying announces the established session through it, and
// report_event prefers it to the passive one. Without it on_rikeying starts no keep-alive.
void SessionImpl::set_on_new_session(OnSessionEvent callback, void* user) {
  on_new_session_ = callback;
  new_session_user_ = user;
}

// The responder's counterpart, used by key_as_responder. Later events reach it only when no
// on_new_session_ callback is set.
void SessionImpl::set_on_new_passive_session(OnSessionEvent callback, void* user) {
  on_new_passive_session_ = callback;
  new_passive_session_user_ = user;
}

// This callback has to create the receive flow for the peer's first data. If none is set and no
// flow exists yet, on_user_data answers that data with an exception.
void SessionImpl::set_recv_flow_callback(OnCreateRecvFlow callback, void* user) {
  recv_flow_callback_ = callback;
  recv_flow_user_ = user;
}

void SessionImpl::set_ping_reply_callback(OnPingReply callback, void* user) {
  ping_reply_callback_ = callback;
  ping_reply_user_ = user;
}

// ---------------------------------------------------------------- sending

binary::BinaryWriter SessionImpl::chunk_writer() {
  // A closed session gets a writer without any room, and send_chunk refuses such a session as
  // well.
  if (state_ == State::kClosed || !services_) return binary::BinaryWriter(nullptr, 0);
  return binary::BinaryWriter(services_->chunk_buffer(), services_->chunk_buffer_size());
}

// Sends the first `length` bytes of the services' chunk buffer, which the caller has just filled
// through chunk_writer. With keying set, the packet goes under the default key and without
// protection_, because the peer cannot have the session keys yet. Otherwise the session keys are
// required, and a call before compute_keys has succeeded returns -1.
int SessionImpl::send_chunk(const char* address, uint8_t type, size_t length, uint8_t extra_flags,
                           bool keying) {
  // The chunk descriptor holds a 16-bit length, so 65536 would turn into 0 without the 0xFFFF
  // check.
  if (state_ == State::kClosed || !services_ || length > services_->chunk_buffer_size() || length > 0xFFFF ||
      address == nullptr || *address == '\0')
    return -1;
  const uint8_t* key = keying ? services_->default_key() : (has_keys_ ? encrypt_key_ : nullptr);
  if (!key) return -1;
  protocol::PacketHeader header;
  // RFC 7016 §2.2.4: startup mode 3 for keying, then 1 (initiator) or 2.
  uint8_t mode = keying ? static_cast<uint8_t>(protocol::kModeStartup) : mode_;
  // The mask keeps the mode within its own bits, so it cannot switch on other header flags.
  header.flags = static_cast<uint8_t>((mode & protocol::kFlagMode) | protocol::kFlagTimestamp | extra_flags);
  header.timestamp = now_ts4m();
  if (extra_flags & protocol::kFlagTimestampEcho) {
    // RFC 7016 §3.5.2.2: echo the last timestamp plus the time we held it.
    int64_t held = now_ms() - last_timestamp_ms_;
    if (have_remote_timestamp_ && held >= 0 && held <= kMaxEchoAgeMs) {
      // Timestamps count 4 ms ticks and wrap at 16 bits. With a last timestamp of 65530 held for
      // 200 ms, 50 ticks are added, and 65580 wraps to 44.
      header.timestamp_echo = static_cast<uint16_t>(last_timestamp_ + held / 4);
    } else {
      // With no timestamp recent enough, the flag is withdrawn, so the header does not announce an
      // echo that was never filled in.
      header.flags = static_cast<uint8_t>(header.flags & ~protocol::kFlagTimestampEcho);
    }
  }
  protocol::ChunkDesc chunk{type, static_cast<uint16_t>(length), services_->chunk_buffer()};
  return services_->send_packet(address, remote_session_id_, key, header, &chunk, 1,
                              keying ? nullptr : &protection_);
}

int SessionImpl::send_user_data(const protocol::UserDataHeader& header, const uint8_t* data,
                              size_t length) {
  binary::BinaryWriter w = chunk_writer();
  if (protocol::encode_user_data_chunk(w, header, data, length) != 0) return -1;
  return send_chunk(remote_address_.c_str(), protocol::kChunkTypeUserData, w.position(),
                   protocol::kFlagUserData, false);
}

// Asks for a timestamp echo, from which the peer can measure its round trip; send_chunk drops the
// request when it has nothing usable to echo.
int SessionImpl::send_range_ack(uint32_t flow_id, uint64_t buffer_bytes_available, uint32_t cumulative_ack,
                              const std::vector<protocol::AckRange>& ranges) {
  binary::BinaryWriter w = chunk_writer();
  if (protocol::encode_range_ack_chunk(w, flow_id, buffer_bytes_available, cumulative_ack, ranges) != 0) return -1;
  return send_chunk(remote_address_.c_str(), protocol::kChunkTypeRangeAck, w.position(),
                   protocol::kFlagTimestampEcho, false);
}

int SessionImpl::send_exception(const char* address, uint32_t flow_id, uint32_t code) {
  binary::BinaryWriter w = chunk_writer();
  if (protocol::encode_exception_chunk(w, flow_id, code) != 0) return -1;
  return send_chunk(address, protocol::kChunkTypeException, w.position(), 0, false);
}

int SessionImpl::send_ping(const char* address) {
  RTMFP_INFO("SendPing to :%s, sessionid:%d, remote sessionid:%d\n", address, static_cast<int>(id_),
             static_cast<int>(remote_session_id_));
  binary::BinaryWriter w = chunk_writer();
  if (protocol::encode_ping_chunk(w, Bytes(kPingBody)) != 0) return -1;
  return send_chunk(address, protocol::kChunkTypePing, w.position(), 0, false);
}

// The reply address and tag travel inside the chunk; the packet itself goes to this session's
// peer.
int SessionImpl::send_forwarded_ihello(uint8_t epd_type, Bytes epd, const protocol::Address& reply_address,
                                     Bytes tag) {
  if (state_ != State::kEstablished) return -1;
  binary::BinaryWriter w = chunk_writer();
  if (protocol::encode_fihello_chunk(w, epd_type, epd, reply_address, tag) != 0) return -1;
  return send_chunk(remote_address_.c_str(), protocol::kChunkTypeFIHello, w.position(), 0, false);
}

// ---------------------------------------------------------------- receiving

int SessionImpl::on_packet(const char* sender, const protocol::PacketHeader& header) {
  (void)sender;
  int64_t now = now_ms();
  // Keying packets count as signs of life too: the idle check in keep_alive_tick measures from
  // this moment.
  last_recv_ms_ = now;
  // Before the keys, packets come under the default key and prove nothing.
  if (!has_keys_) return 0;
  // Only a changed timestamp restarts the hold time. A repeated value keeps its first arrival
  // time, so the echo in send_chunk accounts for the whole time since it was first seen.
  if ((header.flags & protocol::kFlagTimestamp) &&
      (!have_remote_timestamp_ || header.timestamp != last_timestamp_)) {
    have_remote_timestamp_ = true;
    last_timestamp_ = header.timestamp;
    last_timestamp_ms_ = now;
  }
  // Once rtt_ is set, later echoes are not sampled here.
  if (rtt_ != 0 || !(header.flags & protocol::kFlagTimestampEcho)) return 0;
  // First RTT sample from the timestamp echo (RFC 7016 §3.5.2.3).
  last_timestamp_echo_ = header.timestamp_echo;
  uint16_t now_ticks = now_ts4m();
  // The 16-bit subtraction survives a wrap of the clock: now 5 and echo 65530 give 11 ticks, or 44
  // ms. An echo ahead of our clock comes out negative and is dropped below.
  int ticks = static_cast<int16_t>(static_cast<uint16_t>(now_ticks - header.timestamp_echo));
  if (ticks == 0) {
    // Zero means a round trip shorter than the clock can resolve, so it is counted as one tick of
    // 4 ms.
    ticks = 1;
    RTMFP_WARN("%u, rtt_ticks=0, nowTs4m:%d, timestampEcho:%d\n", id_, now_ticks, header.timestamp_echo);
  }
  if (ticks < 0) {
    RTMFP_WARN("%u, rtt_ticks:%d, nowTs4m:%d, timestampEcho:%d\n", id_, ticks, now_ticks,
               header.timestamp_echo);
    return 0;
  }
  // update_rtt sets rtt_ and srtt_ together, so a zero rtt_ beside a nonzero srtt_ means corrupted
  // state, and the session is closed.
  if (!RTMFP_CHECK(srtt() == 0, kClosingTheSession)) return fail_invariant();
  // A tick is 4000 microseconds; the largest count, 32767, gives 131068000, which still fits 32
  // bits.
  update_rtt(ticks * 4000);
  RTMFP_INFO("%u, rtt:%u, srtt:%u, rttver:%u, mrto:%u, erto:%u\n", id_, rtt_, srtt_, rttvar_, mrto_, erto_);
  return 0;
}

// Takes microseconds and keeps rtt_, srtt_ and rttvar_ in them, while mrto_ and erto_ come out in
// milliseconds. The intermediate sums use 64 bits because seven times srtt_ can exceed 32.
void SessionImpl::update_rtt(int32_t sample_us) {
  // A sample of 0 or less would leave srtt at 0 and break "both or neither".
  int64_t sample = sample_us > 0 ? sample_us : 1;
  rtt_ = static_cast<int32_t>(sample);
  if (srtt_ != 0) {
    // The deviation is measured against the old srtt_, so rttvar_ has to be updated before srtt_.
    // With srtt_ 100000, rttvar_ 50000 and a sample of 60000, the difference is 40000, rttvar_
    // becomes 47500 and srtt_ 95000, which makes mrto_ 95 + 190 + 20 = 305.
    int64_t diff = std::llabs(static_cast<int64_t>(srtt_) - sample);
    rttvar_ = static_cast<int32_t>((3 * static_cast<int64_t>(rttvar_) + diff) / 4);
    srtt_ = static_cast<int32_t>((7 * static_cast<int64_t>(srtt_) + sample) / 8);
  } else {
    // The first sample seeds both values: 40000 gives srtt_ 40000 and rttvar_ 20000, hence mrto_
    // 140, while erto_ is held at its floor of 250.
    rttvar_ = static_cast<int32_t>(sample / 2);
    srtt_ = static_cast<int32_t>(sample);
  }
  mrto_ = static_cast<int32_t>(srtt_ / 1000 + (4 * static_cast<int64_t>(rttvar_)) / 1000 + 20);
  erto_ = mrto_ > 250 ? mrto_ : 250;
}

int SessionImpl::on_fihello(const char* sender, const char* reply_address, uint8_t epd_type, Bytes epd,
                           Bytes tag) {
  if (!services_) return -1;
  // The handshake decides from this session (server session, keys) whether
  // the forward counts.
  return services_->on_forwarded_ihello(*this, sender, reply_address, epd_type, epd, tag);
}

// The reply repeats the ping's body and goes to the address the ping came from, which may differ
// from remote_address_.
int SessionImpl::on_ping(const char* sender, Bytes message) {
  if (!has_keys_) return -1;
  RTMFP_INFO("OnPing: from addr:%s, sessionid:%d\n", sender, static_cast<int>(id_));
  binary::BinaryWriter w = chunk_writer();
  if (protocol::encode_ping_reply_chunk(w, message) != 0) return -1;
  int rc = send_chunk(sender, protocol::kChunkTypePingReply, w.position(), 0, false);
  RTMFP_INFO("SendPingReply: to addr:%s, sessionid:%d, remote session id:%d\n", sender,
             static_cast<int>(id_), static_cast<int>(remote_session_id_));
  return rc < 0 ? rc : 0;
}

// Keep-alive does not depend on this callback, since on_packet is what records arrivals.
int SessionImpl::on_ping_reply(const char* sender, Bytes message) {
  if (!has_keys_) return -1;
  RTMFP_INFO("OnPingReply: from addr:%s, sessionid:%d, remote session id:%d\n", sender,
             static_cast<int>(id_), static_cast<int>(remote_session_id_));
  if (ping_reply_callback_) ping_reply_callback_(handle(), message.data(), message.size(), ping_reply_user_);
  return 0;
}

// Offers the event to at most one callback. It returns true when one took it, and *result is
// written only then. The callback may have closed the session, so callers return straight
// afterwards.
bool SessionImpl::report_event(int event, int* result) {
  if (on_new_session_) {
    *result = on_new_session_(handle(), event, new_session_user_);
    return true;
  }
  if (on_new_passive_session_) {
    *result = on_new_passive_session_(handle(), event, new_passive_session_user_);
    return true;
  }
  return false;
}

// Common end of the two timer ticks, which have already removed their timer. Without a callback
// nobody else would close the session, so it is closed here.
void SessionImpl::fail(int event) {
  RTMFP_INFO("create session timeout, send close, sessionId:%d\n", static_cast<int>(id_));
  int rc = 0;
  if (report_event(event, &rc)) return;  // the callback closes the session when it wants to
  RTMFP_INFO("create session timeout, _onNewSession = NULL && _onNewPassiveSession = NULL\n");
  services_->close_session(id_);  // closes this; it is freed later
}

int SessionImpl::on_close_request(const char* sender) {
  if (!has_keys_) return -1;
  RTMFP_INFO("remote addr:%s, send close\n", sender);
  // The acknowledgement goes first: both the callback and close_session can close this session,
  // after which send_chunk refuses to send. Its result is ignored, so a failed send does not hold
  // up the close.
  send_chunk(remote_address_.c_str(), protocol::kChunkTypeCloseAck, 0, 0, false);
  int rc = 0;
  if (report_event(kSessionEventPeerClosed, &rc)) return rc < 0 ? rc : 0;
  RTMFP_INFO("_onNewSession is NULL, close directly!\n");
  services_->close_session(id_);  // closes this; it is freed later
  return 0;
}

// The flow id and code are only logged. The callback hears of the event without them, and with no
// callback the whole session closes, not just the flow.
int SessionImpl::on_exception(const char* sender, uint32_t flow_id, uint32_t code) {
  if (!has_keys_) return -1;
  RTMFP_INFO("remote addr:%s, send exception flowId:%d, exception:%d\n", sender, static_cast<int>(flow_id),
             static_cast<int>(code));
  int rc = 0;
  if (report_event(kSessionEventFlowException, &rc)) return rc < 0 ? rc : 0;
  RTMFP_INFO("_onNewSession is NULL, exception close directly!\n");
  services_->close_session(id_);  // closes this; it is freed later
  return 0;
}

// Hands data to its receive flow and creates that flow on first contact, through the application's
// callback. A session accepts a single receive flow.
int SessionImpl::on_user_data(const char* sender, const protocol::UserDataHeader& header,
                            const uint8_t* data, size_t length) {
  (void)sender;
  if (!has_keys_) return -1;
  RTMFP_DEBUG("_onCreateRecvFlow, sessionId:%d, flowid:%d\n", static_cast<int>(id_),
              static_cast<int>(header.flow_id));
  if (RecvFlow* flow = find_recv_flow(header.flow_id)) return flow->on_user_data(header, data, length);
  // With flow 2 open, data for flow 3 is logged and dropped; 0 is returned and the peer gets no
  // exception.
  if (!recv_flows_.empty()) {
    RTMFP_ERROR("forbid create new flow more than 1, sessionId:%d, flowid:%d\n", static_cast<int>(id_),
                static_cast<int>(header.flow_id));
    return 0;
  }
  RecvFlowHandle created;
  if (recv_flow_callback_) {
    // Copied to locals because the callback may close the session, and the check after it must not
    // rely on members.
    uint32_t id = id_;
    ContextServices* context = services_;
    created = recv_flow_callback_(id_, header.flow_id, header.options, header.options_length, recv_flow_user_);
    if (context->find_session(id) != this) return 0;  // the callback closed the session
    // A handle that looks valid is not enough: the flow it names must have been created in this
    // session, by way of create_recv_flow.
    if (!created.valid() || !find_recv_flow(static_cast<uint32_t>(created.flow_id))) {
      send_exception(remote_address_.c_str(), header.flow_id, 0);
      RTMFP_ERROR("create recv flow is error, check it\n");
      return -1;
    }
  }
  RecvFlow* flow = find_recv_flow(header.flow_id);
  // Reached without a flow when no callback is set, or when the callback created a flow under
  // another id: for data on flow 7, a callback that creates and returns flow 5 passes the check
  // above and fails here.
  if (!flow) {
    send_exception(remote_address_.c_str(), header.flow_id, 0);
    RTMFP_ERROR("create recv flow is error, check it, header.flowid:%d\n", static_cast<int>(header.flow_id));
    return -1;
  }
  if (created.flow_id != static_cast<int64_t>(header.flow_id)) {
    send_exception(remote_address_.c_str(), header.flow_id, 0);
    RTMFP_ERROR("create recv flow is error, check it\n");
    return -1;
  }
  return flow->on_user_data(header, data, length);
}

// An ack for an unknown flow is an error to the caller only; nothing is sent back to the peer.
int SessionImpl::on_range_ack(const char* sender, uint32_t flow_id, uint64_t buffer_bytes_available,
                            uint32_t cumulative_ack, const std::vector<protocol::AckRange>* ranges) {
  (void)sender;
  if (!has_keys_) return -1;
  SendFlow* flow = find_send_flow(flow_id);
  if (!flow) {
    RTMFP_ERROR("unknown flowid:%d in onrangeack\n", static_cast<int>(flow_id));
    return -1;
  }
  return flow->on_range_ack(buffer_bytes_available, cumulative_ack, ranges);
}

// ---------------------------------------------------------------- keying

void SessionImpl::prepare_keying(KeyingRole role) {
  // Has to run before compute_keys and before the nonce is sent. Both sides feed the same nonce
  // bytes into their HMACs, so self_nonce_ must not change between sending and key derivation.
  mode_ = protocol::kModeStartup;
  compute_peer_id(public_key_, sizeof public_key_, peer_id_);
  self_nonce_.clear();
  if (role == KeyingRole::kInitiator) {
    // RFC 7425 §4.5.2: ephemeral DH group 2 offer, 64 bytes of extra
    // randomness, and the initiator's session options.
    static const uint8_t kHead[] = {0x02, 0x1D, 0x02, 0x41, 0x0E};
    static const uint8_t kTail[] = {0x03, 0x1A, 0x02, 0x0A, 0x02, 0x1E, 0x02};
    uint8_t random[64];
    // Fresh random bytes make each initiator nonce different, and so the keys derived from it. The
    // finished nonce has 5 + 64 + 7 = 76 bytes.
    crypto::random_bytes(random, sizeof random);
    self_nonce_.insert(self_nonce_.end(), kHead, kHead + sizeof kHead);
    self_nonce_.insert(self_nonce_.end(), random, random + sizeof random);
    self_nonce_.insert(self_nonce_.end(), kTail, kTail + sizeof kTail);
  } else {
    // HMAC and session sequence numbers: neither (a test may ask for
    // others), then the ephemeral DH public key of group 2.
    static const uint8_t kOptions[] = {0x03, 0x1A, 0x00, 0x00, 0x02, 0x1E, 0x00};
    static const uint8_t kKey[] = {0x81, 0x02, 0x0D, 0x02};
    const uint8_t* chosen = services_->responder_negotiation_for_test();
    if (!chosen) chosen = kOptions;
    // The copied size is that of kOptions, so a list supplied by a test must have at least those 7
    // bytes, and no more than 7 are used.
    self_nonce_.insert(self_nonce_.end(), chosen, chosen + sizeof kOptions);
    self_nonce_.insert(self_nonce_.end(), kKey, kKey + sizeof kKey);
    // The key goes in at its full array size, leading zeros included, because the header before it
    // is fixed.
    self_nonce_.insert(self_nonce_.end(), public_key_, public_key_ + sizeof public_key_);
  }
}

// RFC 7425 §4.6.2-4.6.4: DH_SECRET without leading zeros, then
// ENCRYPT_KEY = HMAC(DH_SECRET, HMAC(far nonce, near nonce)) and
// DECRYPT_KEY = HMAC(DH_SECRET, HMAC(near nonce, far nonce)), whose first 16
// bytes are the AES keys and whose full 32 bytes give the HMAC keys when the
// two nonces negotiate HMAC (§4.5.2.4, §4.5.2.5).
int SessionImpl::compute_keys(Bytes remote_nonce) {
  KeyingOptions near_options;
  KeyingOptions far_options;
  Negotiated negotiated;
  // Both nonces are read and negotiated before any secret is computed, so a refusal at this point
  // leaves the session's keys untouched.
  if (!read_keying_options(Bytes(self_nonce_), &near_options) || !read_keying_options(remote_nonce, &far_options) ||
      !negotiate(near_options, far_options, &negotiated)) {
    RTMFP_INFO("keying refused, sessionId:%d: HMAC or sequence number negotiation unusable, "
               "far hmac flags:%u length:%llu, sseq flags:%u\n",
               static_cast<int>(id_), far_options.hmac_flags,
               static_cast<unsigned long long>(far_options.hmac_length), far_options.sseq_flags);
    return -1;
  }
  // on_rhello stores the responder's key without looking at its size, so an absent or oversized
  // one has to be stopped here.
  if (remote_public_key_.empty() || remote_public_key_.size() > crypto::kDhKeySize) return -1;
  std::vector<uint8_t> secret;
  if (crypto::dh_compute_secret(private_key_, remote_public_key_.data(), remote_public_key_.size(), &secret) != 0)
    return -1;
  uint8_t inner[crypto::kSha256Size];
  uint8_t decrypt[crypto::kSha256Size];
  uint8_t encrypt[crypto::kSha256Size];
  // The first inner value has our nonce first and leads to the decrypt key; the second swaps the
  // nonces and leads to the encrypt key. The peer sees near and far reversed, so what we encrypt
  // with is what it decrypts with. Results are gathered in rc instead of returning early, so the
  // wipes below run on failure too.
  int rc = crypto::hmac_sha256(self_nonce_.data(), self_nonce_.size(), remote_nonce.data(), remote_nonce.size(), inner);
  rc |= crypto::hmac_sha256(secret.data(), secret.size(), inner, sizeof inner, decrypt);
  rc |= crypto::hmac_sha256(remote_nonce.data(), remote_nonce.size(), self_nonce_.data(), self_nonce_.size(), inner);
  rc |= crypto::hmac_sha256(secret.data(), secret.size(), inner, sizeof inner, encrypt);
  // This needs the full 32-byte outputs, so it comes before they are shortened into the members
  // and wiped.
  if (rc == 0) rc = protection_.init(negotiated, Bytes(secret), encrypt, decrypt);
  std::memcpy(decrypt_key_, decrypt, sizeof decrypt_key_);
  std::memcpy(encrypt_key_, encrypt, sizeof encrypt_key_);
  crypto::wipe(secret.data(), secret.size());
  crypto::wipe(inner, sizeof inner);
  crypto::wipe(decrypt, sizeof decrypt);
  crypto::wipe(encrypt, sizeof encrypt);
  // The members were filled before rc was examined, so a failed derivation must clear them as
  // well.
  if (rc != 0) {
    crypto::wipe(decrypt_key_, sizeof decrypt_key_);
    crypto::wipe(encrypt_key_, sizeof encrypt_key_);
    return -1;
  }
  RTMFP_INFO("sessionId:%d, hmac send:%u recv:%u, sseq send:%d recv:%d\n", static_cast<int>(id_),
             static_cast<unsigned>(negotiated.send_hmac_length),
             static_cast<unsigned>(negotiated.recv_hmac_length), negotiated.send_sseq, negotiated.recv_sseq);
  // Set last, because this flag lets send_chunk use the session key and opens the receive
  // handlers.
  has_keys_ = true;
  return 0;
}

// Starts keying as the initiator. The cookie and address are stored because the retries need them
// after the received packet is gone.
int SessionImpl::on_rhello(const char* address, Bytes cookie, Bytes responder_key) {
  last_recv_ms_ = now_ms();
  // The key may be empty here; on_rikeying then takes it from the responder's nonce.
  remote_public_key_.assign(responder_key.begin(), responder_key.end());
  cookie_.assign(cookie.begin(), cookie.end());
  remote_address_ = address;
  prepare_keying(KeyingRole::kInitiator);
  state_ = State::kKeyingInitiator;
  // A further RHello while the timer runs neither adds a second timer nor resets the retry count.
  if (keying_retry_timer_id_ == 0 && timer_) {
    keying_retry_timer_id_ = timer_->add_repeat_timer(timing().keying_retry_ms, &SessionImpl::keying_retry_tick, this);
    keying_retry_count_ = 0;
  }
  return send_iikeying(address, Bytes(cookie_));
}

// Announces id_ as the session id that the responder is to address. It is sent under the default
// key, since no session keys exist yet.
int SessionImpl::send_iikeying(const char* address, Bytes cookie) {
  binary::BinaryWriter w = chunk_writer();
  if (protocol::encode_iikeying_chunk(w, id_, cookie, Bytes(public_key_), Bytes(self_nonce_)) != 0) return -1;
  return send_chunk(address, protocol::kChunkTypeIIKeying, w.position(), 0, true);
}

int SessionImpl::keying_retry_tick(void* arg) {
  auto* self = static_cast<SessionImpl*>(arg);
  // The send from on_rhello is not counted. With a limit of 3, ticks one to three repeat the
  // IIKeying, making four sends in all, and the fourth tick gives up.
  if (self->keying_retry_count_ < timing().max_keying_retries) {
    if (self->server_session_) self->services_->regenerate_keys();
    self->send_iikeying(self->remote_address_.c_str(), Bytes(self->cookie_));
    ++self->keying_retry_count_;
    return 0;
  }
  RTMFP_INFO("send iikeying more than 3 times, sessionId:%d\n", static_cast<int>(self->id_));
  // Reported once: the timer stops before the event goes up.
  self->timer_->remove_timer(self->keying_retry_timer_id_);
  self->keying_retry_timer_id_ = 0;
  // The session may be closed once this returns, so nothing of it is touched afterwards.
  self->fail(kSessionEventHandshakeFailed);
  return 0;
}

int SessionImpl::on_iikeying(const char* sender, uint32_t initiator_session_id, Bytes cookie,
                            Bytes certificate, Bytes nonce) {
  (void)initiator_session_id;
  (void)cookie;
  (void)certificate;
  (void)nonce;
  // IIKeying travels with session id 0 (RFC 7016 §2.3.7) and is taken by
  // the handshake, which checks its cookie; inside a session it is ignored.
  RTMFP_INFO("OnIIKeying inside session %d from %s, ignored\n", static_cast<int>(id_), sender);
  return -1;
}

// Keys the session from an initiator's IIKeying, answers it and announces the session. It returns
// negative when keying fails, the answer cannot be sent or the callback refuses.
int SessionImpl::key_as_responder(const char* sender, uint32_t initiator_session_id, Bytes certificate,
                                Bytes nonce) {
  last_recv_ms_ = now_ms();
  // Read before compute_keys sets the flag, so that keying an already keyed session again does not
  // announce it twice.
  bool already_keyed = has_keys_;
  prepare_keying(KeyingRole::kResponder);
  RTMFP_INFO("OnIIKeying sessionId:%d\n", static_cast<int>(id_));
  Bytes key;
  // When the certificate has no such key, remote_public_key_ keeps what it held, and compute_keys
  // refuses if that is empty.
  if (find_key_option(certificate, kOptionEphemeralKey, &key)) {
    remote_public_key_.assign(key.begin(), key.end());
    RTMFP_INFO("OnIIKeying remote public key:%s\n", hex_string(key.data(), static_cast<long>(key.size())));
  }
  if (compute_keys(nonce) != 0) {
    RTMFP_INFO("OnIIKeying, no usable public key or options from %s, sessionId:%d\n", sender,
               static_cast<int>(id_));
    return -1;
  }
  mode_ = protocol::kModeResponder;
  // Needed before send_rikeying, because send_chunk addresses its packet to this id.
  remote_session_id_ = initiator_session_id;
  remote_address_ = sender;
  state_ = State::kEstablished;
  // The session is keyed whether or not the RIKeying leaves: a lost one is
  // sent again when the initiator repeats its IIKeying (the handshake's
  // repeat path), so the layer above hears of the session now, once.
  int sent = send_rikeying(sender);
  if (sent < 0) {
    RTMFP_INFO("OnIIKeying sendrikeying failed, sessionid:%d, rc:%d, waiting for a repeat\n",
               static_cast<int>(id_), sent);
  }
  RTMFP_INFO("OnIIKeying sendrikeying sessionid:%d, ishandshaked:%d\n", static_cast<int>(id_), already_keyed);
  if (on_new_passive_session_ && !already_keyed) {
    uint32_t id = id_;
    ContextServices* context = services_;
    // A negative result is returned as it is, without starting keep-alive. Otherwise the session
    // is looked up again before its members are used, as the callback may have closed it.
    int rc = on_new_passive_session_(handle(), kSessionEventEstablished, new_passive_session_user_);
    if (rc < 0) return rc;
    if (context->find_session(id) != this) return 0;
    // Three intervals of silence are tolerated: at an interval of 10000 ms the limit is 30000 ms.
    idle_limit_ms_ = 3 * timing().server_keep_alive_ms;
    start_keep_alive(timing().server_keep_alive_ms);
  }
  return sent < 0 ? sent : 0;
}

// Sends self_nonce_ as it stands, so a call without new keying repeats the nonce the keys were
// derived from.
int SessionImpl::send_rikeying(const char* address) {
  binary::BinaryWriter w = chunk_writer();
  if (protocol::encode_rikeying_chunk(w, id_, Bytes(self_nonce_)) != 0) return -1;
  RTMFP_INFO("SendRIKeying: sessionId:%d, little_session_id:%d, nonce length:%u\n", static_cast<int>(id_),
             static_cast<int>(id_), static_cast<unsigned>(self_nonce_.size()));
  return send_chunk(address, protocol::kChunkTypeRIKeying, w.position(), 0, true);
}

int SessionImpl::on_rikeying(const char* sender, uint32_t responder_session_id, Bytes nonce) {
  RTMFP_INFO("recv from address:%s, ekey length:%u, responderSessionId:%d, component length:%u\n", sender,
             has_keys_ ? 16u : 0u, static_cast<int>(responder_session_id), static_cast<unsigned>(nonce.size()));
  if (has_keys_) return 0;  // a repeated RIKeying changes nothing
  // on_rhello sets this state, so a session that never began keying as an initiator cannot be
  // keyed by a stray RIKeying.
  if (state_ != State::kKeyingInitiator) {
    RTMFP_INFO("RIKeying for session %d that is not keying, ignored\n", static_cast<int>(id_));
    return -1;
  }
  RTMFP_INFO("responderSessionId:%d, _remotePublicKey:%s\n", static_cast<int>(responder_session_id),
             hex_string(remote_public_key_.data(), static_cast<long>(remote_public_key_.size())));
  Bytes key;
  // A key already given in the RHello takes precedence; the nonce is searched only when there was
  // none.
  if (remote_public_key_.empty() && find_key_option(nonce, kOptionResponderKey, &key)) {
    remote_public_key_.assign(key.begin(), key.end());
    RTMFP_INFO("_remotePublicKey:%s\n", hex_string(key.data(), static_cast<long>(key.size())));
  }
  RTMFP_INFO("sessionKeyResponderComponent length:%u\n", static_cast<unsigned>(nonce.size()));
  // On failure the state and the retry timer stay as they are, so the IIKeying is still repeated.
  if (compute_keys(nonce) != 0) {
    RTMFP_INFO("RIKeying without a usable public key or options from %s, sessionId:%d\n", sender,
               static_cast<int>(id_));
    return -1;
  }
  // Left running, the timer would go on sending IIKeyings and finally report a failed handshake
  // for an established session.
  if (keying_retry_timer_id_ != 0) timer_->remove_timer(keying_retry_timer_id_);
  keying_retry_timer_id_ = 0;
  mode_ = protocol::kModeInitiator;
  // From here on packets carry the responder's id and go to the address that answered, which need
  // not be the one the IIKeying was sent to.
  remote_session_id_ = responder_session_id;
  remote_address_ = sender;
  state_ = State::kEstablished;
  RTMFP_INFO("recv OnRIKeying ok\n");
  if (on_new_session_) {
    uint32_t id = id_;
    ContextServices* context = services_;
    // The same rules hold as for the passive callback: a negative result skips keep-alive, and the
    // lookup guards against a close inside the call.
    int rc = on_new_session_(handle(), kSessionEventEstablished, new_session_user_);
    if (rc < 0) return rc;
    if (context->find_session(id) != this) return 0;
    idle_limit_ms_ = 3 * timing().client_keep_alive_ms;
    start_keep_alive(timing().client_keep_alive_ms);
  }
  return 0;
}

// ---------------------------------------------------------------- keep-alive

void SessionImpl::start_keep_alive(int64_t interval_ms) {
  if (keep_alive_timer_id_ != 0 || !timer_) return;
  keep_alive_timer_id_ = timer_->add_repeat_timer(interval_ms, &SessionImpl::keep_alive_tick, this);
}

int SessionImpl::keep_alive_tick(void* arg) {
  auto* self = static_cast<SessionImpl*>(arg);
  int64_t idle = now_ms() - self->last_recv_ms_;
  // Silence of exactly the limit still earns another ping; one millisecond more ends the session.
  // The ping's own result is ignored, since a peer that stops answering shows up as idle time.
  if (idle <= self->idle_limit_ms_) {
    self->send_ping(self->remote_address_.c_str());
    return 0;
  }
  RTMFP_WARN("long time recv no data, close! sessionId:%d\n", static_cast<int>(self->id_));
  // With a callback set, the session can stay open after the event, and a running timer would
  // report the timeout again at each tick.
  self->timer_->remove_timer(self->keep_alive_timer_id_);
  self->keep_alive_timer_id_ = 0;
  self->fail(kSessionEventIdleTimeout);
  return 0;
}

// ---------------------------------------------------------------- flows

SendFlowHandle SessionImpl::create_send_flow(int32_t value, std::span<const uint8_t> signature) {
  FlowFactory* factory = services_->get_flow_factory();
  if (!factory || state_ == State::kClosed) {
    RTMFP_ERROR("no flow factory, sessionId:%d\n", static_cast<int>(id_));
    return {};
  }
  // The signature goes verbatim into the option list of the flow's first
  // chunk: anything but whole options would corrupt that chunk on the wire.
  if (!is_option_list(signature)) {
    RTMFP_ERROR("send flow signature is not an option list, sessionId:%d, length:%u\n",
                static_cast<int>(id_), static_cast<unsigned>(signature.size()));
    return {};
  }
  // The number is spent even if the factory returns null, so the next attempt gets a new id.
  uint32_t flow_id = ++last_send_flow_id_;
  std::unique_ptr<SendFlow> flow = factory->new_send_flow(this, timer_, flow_id, value, signature);
  if (!flow) return {};
  RTMFP_INFO("create send flow:%p\n", static_cast<void*>(flow.get()));
  // The session owns the flow. The caller receives ids only, and SendFlowHandle looks the flow up
  // on each write.
  send_flows_[flow_id] = std::move(flow);
  return SendFlowHandle{flow_id, id_, context_};
}

// Asking again for an existing flow returns a handle to it, not a second flow. While one is open,
// a different id gets an empty handle, which keeps the limit that on_user_data enforces.
RecvFlowHandle SessionImpl::create_recv_flow(uint32_t flow_id) {
  if (find_recv_flow(flow_id)) return RecvFlowHandle{flow_id, id_, context_};
  FlowFactory* factory = services_->get_flow_factory();
  if (!factory || !recv_flows_.empty() || state_ == State::kClosed) return {};
  std::unique_ptr<RecvFlow> flow = factory->new_recv_flow(this, timer_, flow_id);
  if (!flow) return {};
  recv_flows_[flow_id] = std::move(flow);
  RTMFP_INFO("create new recv flow, sessionId:%d, flowid:%d\n", static_cast<int>(id_), static_cast<int>(flow_id));
  return RecvFlowHandle{flow_id, id_, context_};
}

// The pointer is borrowed: the map keeps ownership, and an unknown id gives null.
SendFlow* SessionImpl::find_send_flow(uint32_t flow_id) const {
  auto it = send_flows_.find(flow_id);
  return it == send_flows_.end() ? nullptr : it->second.get();
}

RecvFlow* SessionImpl::find_recv_flow(uint32_t flow_id) const {
  auto it = recv_flows_.find(flow_id);
  return it == recv_flows_.end() ? nullptr : it->second.get();
}

// Computed on demand from the key used in the exchange; the result is empty as long as no remote
// key is known.
std::vector<uint8_t> SessionImpl::remote_peer_id() const {
  if (remote_public_key_.empty()) return {};
  std::vector<uint8_t> id(crypto::kSha256Size);
  compute_peer_id(remote_public_key_.data(), remote_public_key_.size(), id.data());
  return id;
}

// Stores an identity supplied by the caller, kept apart from remote_peer_id, which is derived from
// the session's own key exchange.
void SessionImpl::set_remote_fingerprint(const uint8_t fingerprint[crypto::kSha256Size]) {
  std::memcpy(remote_fingerprint_, fingerprint, sizeof remote_fingerprint_);
  has_remote_fingerprint_ = true;
}

// Leaves `out` untouched when no fingerprint has been set.
bool SessionImpl::remote_fingerprint(uint8_t out[crypto::kSha256Size]) const {
  if (!has_remote_fingerprint_) return false;
  std::memcpy(out, remote_fingerprint_, sizeof remote_fingerprint_);
  return true;
}

// ---------------------------------------------------------------- close

int SessionImpl::fail_invariant() {
  // Every path returns -1, so a caller can close the session and report the error in a single
  // return statement.
  if (state_ == State::kClosed) return -1;
  // Through the context, which takes the session out of its table and
  // retires it; a session outside the table (tests) closes itself.
  if (services_ && services_->find_session(id_) == this) {
    services_->close_session(id_);
  } else {
    close(true);
  }
  return -1;
}

// Safe to call repeatedly, as later calls return at once. It does not take the session out of the
// context's table; close_session does that.
void SessionImpl::close(bool local_close) {
  if (state_ == State::kClosed) return;
  RTMFP_INFO("close sessionId:%d\n", static_cast<int>(id_));
  if (local_close && has_keys_) {
    // Must come before state_ changes, since send_chunk refuses a closed session. Without keys
    // there is nothing to encrypt the request with, so none is sent.
    send_chunk(remote_address_.c_str(), protocol::kChunkTypeCloseRequest, 0, 0, false);
    RTMFP_INFO("SendCloseRequest: to addr:%s, sessionid:%d, remote session id:%d\n", remote_address_.c_str(),
               static_cast<int>(id_), static_cast<int>(remote_session_id_));
  }
  // Set before the flows are closed, so a nested close returns immediately and a flow can no
  // longer send through this session.
  state_ = State::kClosed;
  if (timer_) {
    // The timers hold a raw pointer to this session as their argument, so they must not outlive
    // it.
    if (keying_retry_timer_id_ != 0) timer_->remove_timer(keying_retry_timer_id_);
    if (keep_alive_timer_id_ != 0) timer_->remove_timer(keep_alive_timer_id_);
  }
  keying_retry_timer_id_ = 0;
  keep_alive_timer_id_ = 0;
  // The flows stay until the session goes: one of them may be delivering
  // the message whose callback closed the session.
  for (auto& [flowId, flow] : send_flows_) flow->close();
  for (auto& [flowId, flow] : recv_flows_) flow->close();
}

}  // namespace rtmfp
