/*
 * Builds, protects and sends RTMFP packets, and takes received datagrams apart again for the
 * session or handshake they belong to. A datagram from the connection enters at on_recv, which
 * picks the key by session id, verifies and decrypts in place, and hands the chunks one by one to
 * their handler; send_packet runs the same layers in reverse. The session table owns the live
 * sessions, and its accepted ones are counted against the configured limit. An event base and a
 * default key must be set before bind, and bind must succeed before anything can be sent. Outgoing
 * packets share one send buffer, so each must be finished before the next is begun.
 */
#include "rtmfp/src/context_impl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rtmfp/src/flow_factory.h"
#include "rtmfp/src/handshake.h"
#include "rtmfp/src/packet_protection.h"
#include "rtmfp/src/session_impl.h"
#include "rtmfp/src/timer_impl.h"
#include "rtmfp/src/util.h"

namespace rtmfp {

namespace {

// Inside send_buffer_ the header and chunks start at 15. Before them, from
// the back: the checksum (2 bytes, unless an HMAC is sent), the session
// sequence number (VLU of up to 9 bytes, when sent) and the scrambled
// session id; without a sequence number the datagram starts at 9. After
// them: 0xFF padding (up to 15) and the HMAC (up to 32).
constexpr size_t kHeaderStart = 15;
constexpr size_t kMaxTrailer = 15 + kMaxHmacLength;
// The 4-byte session id and the two 32-bit words after it, which RFC 7016 combines with the id to
// scramble it.
constexpr size_t kMinDatagram = 12;
static_assert(kHeaderStart == protocol::kSessionIdSize + binary::kMaxVluBytes + protocol::kChecksumSize);

// Splits "ip:port" at its last ':'. False without a ':' or a decimal port.
bool split_address(const char* address, char* ip, size_t ip_size, int* port) {
  const char* colon = address ? std::strrchr(address, ':') : nullptr;
  if (!colon) return false;
  size_t ip_length = static_cast<size_t>(colon - address);
  if (ip_length >= ip_size) ip_length = ip_size - 1;
  std::memcpy(ip, address, ip_length);
  ip[ip_length] = '\0';
  const char* digits = colon + 1;
  if (*digits == '\0') return false;
  char* end = nullptr;
  long value = std::strtol(digits, &end, 10);
  // The number must reach the end of the string, so "80x" fails, as does a port above 65535.
  if (*end != '\0' || value < 0 || value > 65535) return false;
  *port = static_cast<int>(value);
  return true;
}

}  // namespace

ContextImpl::ContextImpl()
    : handshake_(std::make_unique<Handshake>(this)),
      send_buffer_(kSendBufferSize, 0),
      chunk_buffer_(kChunkBufferSize, 0),
      default_flow_factory_(std::make_unique<DefaultFlowFactory>(this)),
      flow_factory_(default_flow_factory_.get()) {}

// Context::close has already called close() when it deletes this object, so close() must stay
// harmless on a second run.
ContextImpl::~ContextImpl() { close(); }

void ContextImpl::set_config(const ContextConfig& config) {
  config_ = config;
  // A changed accept_sessions takes effect at once, also for the sessions already counted.
  update_accept_limit();
}

int ContextImpl::set_event_base(event_base* base) {
  if (!base) return -1;
  event_base_ = base;
  retired_.set_base(base);
  // A timer given earlier through set_timer is kept; otherwise the context makes and owns one on
  // this base.
  if (!timer_) {
    own_timer_ = std::make_unique<TimerImpl>();
    own_timer_->set_event_base(base);
    timer_ = own_timer_.get();
  }
  return 0;
}

int ContextImpl::set_timer(TimerImpl* timer) {
  if (!timer) return -1;
  timer_ = timer;
  own_timer_.reset();  // before Bind nothing has armed a timer on it
  return 0;
}

int ContextImpl::make_key_pair() { return crypto::dh_generate_key_pair(private_key_, public_key_); }

// The new connection stays in a local pointer until it is bound and started, so on a failure its
// destructor closes the socket and connection_ is left as it was. Without an event base, start()
// fails and so does the bind.
int ContextImpl::bind(const char* address) {
  static constexpr std::array<uint8_t, kDefaultKeySize> kUnset{};
  if (config_.default_key == kUnset) {
    RTMFP_ERROR("rtmfp context has no default key\n");
    return -1;
  }
  if (make_key_pair() != 0) return -1;
  char ip[64];
  int port = 0;
  if (!split_address(address, ip, sizeof ip, &port)) {
    RTMFP_ERROR("address error:%s\n", address ? address : "");
    return -1;
  }
  auto connection = std::make_unique<Connection>(event_base_, this);
  int rc = connection->bind(ip, port);
  if (rc < 0) return rc;
  if (connection->start() != 0) return -1;
  connection_ = std::move(connection);
  // Each bind puts the default hook back, so a replacement has to be installed afterwards. While
  // the hook is null, send_packet refuses to send.
  send_hook_ = &ContextImpl::default_send;
  closed_ = false;
  handshake_->init();
  handshake_->set_timer(timer_);
  handshake_->set_public_key(public_key_);
  return 0;
}

// The result is that of Connection::send_to: 0 means sent or queued behind earlier datagrams, not
// delivered.
int ContextImpl::default_send(const char* address, const uint8_t* data, size_t length,
                             ContextImpl* context) {
  char ip[64];
  int port = 0;
  if (!split_address(address, ip, sizeof ip, &port)) {
    RTMFP_ERROR("address error:%s\n", address ? address : "");
    return -1;
  }
  if (!context->connection_) return -1;
  return context->connection_->send_to(ip, port, data, length);
}

// Call this after bind, which generates a fresh pair over whatever is stored here.
void ContextImpl::set_key_pair_for_test(const uint8_t* private_key, const uint8_t* public_key) {
  std::memcpy(private_key_, private_key, sizeof private_key_);
  std::memcpy(public_key_, public_key, sizeof public_key_);
  handshake_->set_public_key(public_key_);
}

void ContextImpl::update_accept_limit() {
  // Has to run after every change of the count or the limit. With accept_sessions at 2, the second
  // accepted session stops accepting (2 >= 2), and closing one of them allows it again (1 >= 2 is
  // false).
  handshake_->set_no_more_accept(accepted_sessions_ >= config_.accept_sessions);
}

SessionImpl* ContextImpl::create_session() { return new_session(false); }

// Only sessions made here count toward accept_sessions; those from create_session do not.
SessionImpl* ContextImpl::accept_session() { return new_session(true); }

SessionImpl* ContextImpl::new_session(bool accepted) {
  // The counter is raised before use, because id 0 marks packets for the handshake in on_recv and
  // must not name a session.
  uint32_t id = ++last_session_id_;
  auto session = std::make_unique<SessionImpl>(id, this, this, timer_, public_key_, private_key_);
  // The table takes over ownership below; the raw pointer handed to the caller is good only until
  // the session is closed and freed.
  SessionImpl* raw = session.get();
  if (accepted) {
    raw->set_accepted();
    ++accepted_sessions_;
  }
  sessions_[id] = std::move(session);
  RTMFP_INFO("new session sessionId:%d, session count:%d, timer count:%d\n", static_cast<int>(id),
             static_cast<int>(sessions_.size()), timer_ ? static_cast<int>(timer_->timer_count()) : 0);
  update_accept_limit();
  return raw;
}

int ContextImpl::on_forwarded_ihello(const SessionImpl& from, const char* sender, const char* reply_address,
                                     uint8_t epd_type, protocol::Bytes epd, protocol::Bytes tag) {
  return handshake_->on_forwarded_ihello(from, sender, reply_address, epd_type, epd, tag);
}

void ContextImpl::close_session(uint32_t id) {
  // A second close of the same id finds nothing here and does no harm, so the accepted count drops
  // once per session.
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    RTMFP_INFO("can not find sessionid:%d\n", static_cast<int>(id));
    return;
  }
  RTMFP_INFO("close session sessionId:%d, session count:%d, timer count:%d\n", static_cast<int>(id),
             static_cast<int>(sessions_.size()), timer_ ? static_cast<int>(timer_->timer_count()) : 0);
  // Out of the table first, so that nothing reached from close finds it;
  // freed at the loop's next turn.
  std::unique_ptr<SessionImpl> session = std::move(it->second);
  sessions_.erase(it);
  if (session->accepted()) --accepted_sessions_;
  session->close(true);
  // The call may have come from a chunk handler of this very session, still running below
  // deliver_chunks, so the object has to outlive this function.
  retired_.retire(session);
  update_accept_limit();
}

SessionImpl* ContextImpl::find_session(uint32_t id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second.get();
}

// RFC 7425 §4.7.2: the plaintext is [sequence number][checksum unless an
// HMAC is sent][packet, 0xFF padding to whole cipher blocks]; the truncated
// HMAC of the cipher blocks follows them (§4.7.3.2). The session id is
// scrambled with the first cipher block (RFC 7016 §2.2.2).
int ContextImpl::send_packet(const char* address, uint32_t remote_session_id, const uint8_t* key,
                            const protocol::PacketHeader& header, const protocol::ChunkDesc* chunks,
                            size_t count, PacketProtection* protection) {
  if (!send_hook_) return -1;
  uint8_t* buffer = send_buffer_.data();
  // The writer's limit stops short of the buffer's end by the largest padding and HMAC, so both
  // can be appended below without another bounds check.
  binary::BinaryWriter encoder(buffer + kHeaderStart, send_buffer_.size() - kHeaderStart - kMaxTrailer);
  protocol::encode_packet_header(encoder, header);
  for (size_t i = 0; i < count; ++i) {
    encoder.write8(chunks[i].type);
    encoder.write16(chunks[i].length);
    encoder.write_bytes(chunks[i].body, chunks[i].length);
  }
  if (!RTMFP_CHECK(encoder.error() != binary::kIoOverflow, kDroppingThePacket)) return -1;
  if (encoder.error() != binary::kIoOk) return -1;
  size_t hmac_length = protection ? protection->send_hmac_length() : 0;
  // Encryption starts at 15 with an HMAC, or at 13 when the two checksum bytes come first.
  size_t encrypted_start = kHeaderStart - (hmac_length > 0 ? 0 : protocol::kChecksumSize);
  if (protection && protection->sends_sseq()) {
    uint64_t sequence = 0;
    if (!protection->take_send_sequence(&sequence)) {
      RTMFP_ERROR("session sequence numbers used up, to %s\n", address);
      return -1;
    }
    // The number grows backward from the checksum or header, so the packet already encoded need
    // not move. The number 300 takes two VLU bytes and moves the start from 13 to 11, or from 15
    // to 13 with an HMAC.
    encrypted_start -= binary::vlu_size(sequence);
    binary::BinaryWriter prefix(buffer + encrypted_start, binary::vlu_size(sequence));
    prefix.write_vlu(sequence);
  }
  size_t end = kHeaderStart + encoder.position();
  // Padding is counted from the start of encryption, so it includes the sequence number and
  // checksum: 20 bytes of header and chunks plus a checksum make 22, and 10 bytes of padding fill
  // two blocks.
  size_t padding = protocol::padding_length(end - encrypted_start);
  std::memset(buffer + end, 0xFF, padding);
  end += padding;
  if (hmac_length == 0) {
    // Covers header, chunks and padding but not the sequence number, the same range on_recv sums
    // up. It must therefore follow the padding and precede the encryption.
    uint16_t checksum = protocol::checksum(buffer + kHeaderStart, end - kHeaderStart);
    protocol::write_u16_be(buffer + kHeaderStart - protocol::kChecksumSize, checksum);
  }
  if (protocol::encrypt(key, crypto::kAesKeySize, buffer + encrypted_start, end - encrypted_start) != 0)
    return -1;
  if (hmac_length > 0) {
    // The HMAC is taken over the ciphertext and stays unencrypted behind it, so the receiver can
    // check it before decrypting.
    if (protection->sign(buffer + encrypted_start, end - encrypted_start, buffer + end) != 0) return -1;
    end += hmac_length;
  }
  size_t datagram_start = encrypted_start - protocol::kSessionIdSize;
  // Scrambling reads the ciphertext, so it comes after encryption. Without a sequence number the
  // datagram starts at 13 - 4 = 9.
  protocol::scramble_session_id(buffer + datagram_start, end - datagram_start, remote_session_id);
  return send_hook_(address, buffer + datagram_start, end - datagram_start, this);
}

void ContextImpl::set_responder_negotiation_for_test(uint8_t hmac_flags, uint8_t hmac_length, uint8_t sseq_flags) {
  if (!RTMFP_CHECK(hmac_length < 0x80, "the setting ignored")) return;  // a one-byte VLU
  // Length, type, value of each option, as in the production nonce.
  responder_negotiation_ = std::array<uint8_t, 7>{
      0x03, static_cast<uint8_t>(kOptionHmacNegotiation), hmac_flags, hmac_length,
      0x02, static_cast<uint8_t>(kOptionSseqNegotiation), sseq_flags};
}

int ContextImpl::regenerate_keys() {
  // If generation fails, the handshake is not told of a new public key. Sessions created after a
  // success are given the new pair.
  if (make_key_pair() != 0) return -1;
  handshake_->set_public_key(public_key_);
  return 0;
}

// A datagram that fails a check is dropped with 0, so that Connection::receive_run goes on to the
// next one; a negative result, which comes only from a chunk handler, ends that run.
int ContextImpl::on_recv(const char* sender, uint8_t* data, size_t length) {
  if (closed_) return 0;
  // Counts whole datagrams as they arrive, including those dropped further down.
  bytes_received_ += length;
  uint8_t small[kMinDatagram] = {0};
  // A shorter datagram is copied into a zero-filled buffer, so that unscrambling the id never
  // reads past the received bytes.
  if (length < kMinDatagram) {
    if (length > 0) std::memcpy(small, data, length);
    data = small;
    length = kMinDatagram;
  }
  uint32_t session_id = protocol::unscramble_session_id(data, length);
  // Id 0 belongs to the handshake and leaves the session null; an id missing from the table is
  // dropped just below.
  SessionImpl* session = session_id != 0 ? find_session(session_id) : nullptr;
  if (session_id != 0 && !session) {
    RTMFP_INFO("Error: session id wrong! recv from %s, sessionid:%u, length:%u\n", sender, session_id,
               static_cast<unsigned>(length));
    return 0;
  }
  // A session that has no decryption key yet still reads its packets with the default key.
  const uint8_t* key = session && session->decrypt_key() ? session->decrypt_key() : default_key();
  // Only packets under the session keys carry what the session negotiated.
  PacketProtection* protection = session && session->decrypt_key() ? &session->protection() : nullptr;
  uint8_t* encrypted = data + protocol::kSessionIdSize;
  size_t encrypted_length = length - protocol::kSessionIdSize;
  size_t hmac_length = protection ? protection->recv_hmac_length() : 0;
  // With a 10-byte HMAC, 42 bytes after the session id split into two blocks and the HMAC, while
  // 40 would leave 30 and are dropped.
  if (hmac_length > 0) {
    // RFC 7425 §4.7.2, §4.7.3.2: whole cipher blocks, then the HMAC, which
    // is checked before anything is decrypted.
    if (encrypted_length < crypto::kAesBlockSize + hmac_length ||
        (encrypted_length - hmac_length) % crypto::kAesBlockSize != 0) {
      RTMFP_INFO("recv from %s, sessionid:%u, length:%u, no room for the HMAC, dropped\n", sender, session_id,
                 static_cast<unsigned>(length));
      return 0;
    }
    encrypted_length -= hmac_length;
    if (!protection->verify(encrypted, encrypted_length, encrypted + encrypted_length)) {
      RTMFP_INFO("recv from %s, sessionid:%u, length:%u, HMAC check error, dropped\n", sender, session_id,
                 static_cast<unsigned>(length));
      return 0;
    }
  }
  // Without an HMAC a failed decryption is not dropped here: it skips the sequence number and is
  // rejected together with the checksum test below.
  bool decrypted = protocol::decrypt(key, crypto::kAesKeySize, encrypted, encrypted_length) == 0;
  if (!decrypted && hmac_length > 0) {
    RTMFP_INFO("recv from %s, sessionid:%u, length:%u, decrypt error, dropped\n", sender, session_id,
               static_cast<unsigned>(length));
    return 0;
  }
  binary::BinaryReader reader(encrypted, encrypted_length);
  uint64_t sequence = 0;
  bool has_sequence = decrypted && protection && protection->expects_sseq();
  if (has_sequence) {
    // RFC 7425 §4.7.3.3: a number seen before or below the window is a
    // duplicate, discarded as never received.
    sequence = reader.read_vlu();
    if (reader.error() != binary::kIoOk) {
      RTMFP_INFO("recv from %s, sessionid:%u, length:%u, bad session sequence number, dropped\n", sender,
                 session_id, static_cast<unsigned>(length));
      return 0;
    }
    // This only tests the number. Without an HMAC the packet is still unverified here, and
    // recording it now would let a damaged packet use up a number that a good one needs.
    if (!protection->is_fresh(sequence)) {
      RTMFP_INFO("recv from %s, sessionid:%u, session sequence number %llu repeated or too old, dropped\n",
                 sender, session_id, static_cast<unsigned long long>(sequence));
      return 0;
    }
  }
  if (hmac_length == 0) {
    // Reading the stored checksum moves the reader to the packet header, so the sum runs from
    // there through the padding.
    uint16_t stored = reader.read16();
    uint16_t computed = protocol::checksum(reader.current(), reader.available());
    if (!decrypted || reader.error() != binary::kIoOk || stored != computed) {
      RTMFP_INFO("recv from %s, sessionid:%u, data:%s, length:%u, check error, 1:%d, 2:%d\n", sender,
                 session_id, hex_string(data, static_cast<long>(length)), static_cast<unsigned>(length),
                 stored, computed);
      return 0;
    }
  }
  // Verified: only now does its number count as seen.
  if (has_sequence) protection->record(sequence);
  protocol::PacketHeader header;
  if (!protocol::decode_packet_header(reader, &header)) {
    RTMFP_INFO("DecodePacketHeader error\n");
    return 0;
  }
  RTMFP_DEBUG("recv from %s, sessionid:%d, length:%u\n", sender, static_cast<int>(session_id),
              static_cast<unsigned>(length));
  // The session sees the header before any chunk. If it refuses the packet, the chunks are
  // skipped, but the receive run continues.
  if (session && session->on_packet(sender, header) < 0) {
    RTMFP_INFO("session->OnPacket error\n");
    return 0;
  }
  // The id is passed on instead of the pointer, because the session may be closed while its chunks
  // are handled.
  return deliver_chunks(sender, session_id, reader);
}

int ContextImpl::deliver_chunks(const char* sender, uint32_t session_id, binary::BinaryReader& reader) {
  // A chunk is one type byte, a two-byte length and the body. A tail too short for such a header
  // ends the packet silently.
  while (reader.available() >= protocol::kChunkHeaderSize) {
    uint8_t type = reader.read8();
    uint16_t chunk_length = reader.read16();
    const uint8_t* body = reader.read_bytes(chunk_length);
    if (!body) {
      // Padding of 0xFF bytes reads as length 0xFFFF, more than is left in the packet, so this is
      // the normal end of a padded packet and is not logged.
      if (type == protocol::kChunkTypePadding || chunk_length == 0xFFFF) return 0;
      RTMFP_INFO("decoder type and length error, left:%u, type:%d, chunklength:%d\n",
                 static_cast<unsigned>(reader.available()), type, chunk_length);
      return 0;
    }
    RTMFP_DEBUG("recv from %s, sessionid:%d, type:0x%02x\n", sender, static_cast<int>(session_id), type);
    // A handler may close the session (or the whole context may be closed
    // by a callback): look it up again for every chunk.
    protocol::ChunkHandler* handler = nullptr;
    if (session_id == 0) {
      handler = handshake_.get();
    } else {
      handler = find_session(session_id);
      if (!handler) return 0;
    }
    int rc = protocol::decode_chunk(sender, type, body, chunk_length, handler);
    // The remaining chunks are skipped and the result goes back to receive_run, which stops;
    // datagrams still in the socket wait for the next read event.
    if (rc < 0) return rc;
    if (closed_) return 0;
  }
  return 0;
}

void ContextImpl::close() {
  // Sessions close first so that their close requests still leave through
  // the socket; each is taken out of the table before it closes.
  while (!sessions_.empty()) {
    // Starts from the front each time instead of keeping an iterator, which would not survive a
    // change to the table made while a session closes.
    auto it = sessions_.begin();
    std::unique_ptr<SessionImpl> session = std::move(it->second);
    sessions_.erase(it);
    // Send hook and connection are still in place here, and closed_ is set only at the end. Unlike
    // in close_session, the object is freed at the end of this pass.
    session->close(true);
  }
  // The loop does not lower the count per session, so it is cleared once here.
  accepted_sessions_ = 0;
  update_accept_limit();
  // Never called from inside the context's own callbacks: nothing of a
  // closed session runs now.
  retired_.destroy_now();
  handshake_->cleanup();
  if (connection_) {
    connection_->close();
    connection_.reset();
  }
  // From here on send_packet returns -1, and closed_ makes on_recv ignore its input, until another
  // bind sets both again.
  send_hook_ = nullptr;
  closed_ = true;
}

}  // namespace rtmfp
