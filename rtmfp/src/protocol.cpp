/*
 * Turns packet bytes into handler calls and fields back into bytes. decode_chunk picks a decoder
 * by chunk type; it reads the fields in wire order and returns -1 without calling the handler if
 * they cannot be read, otherwise it returns the handler's own result. The encoders append one
 * chunk body to the caller's writer and report 0 or -1. The framing and address helpers keep
 * nothing between calls. The one lasting state is a per-thread record of the last user data
 * numbers, so the chunks of a packet must be decoded in order on one thread.
 */
#include "rtmfp/src/protocol.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "rtmfp/src/crypto.h"
#include "rtmfp/src/util.h"
#include "sdk/platform.h"

namespace rtmfp::protocol {

using binary::BinaryReader;
using binary::BinaryWriter;

// --- handler defaults ---

ChunkHandler::~ChunkHandler() = default;
// Every default refuses with -1, so a handler overrides just the chunks it accepts, and
// decode_chunk reports the rest as failed.
int ChunkHandler::on_ihello(const char*, uint8_t, Bytes, Bytes) { return -1; }
int ChunkHandler::on_fihello(const char*, const char*, uint8_t, Bytes, Bytes) { return -1; }
int ChunkHandler::on_rhello(const char*, Bytes, Bytes, Bytes) { return -1; }
int ChunkHandler::on_redirect(const char*, Bytes, Bytes) { return -1; }
int ChunkHandler::on_reserved() { return -1; }
int ChunkHandler::on_rikeying(const char*, uint32_t, Bytes) { return -1; }
int ChunkHandler::on_iikeying(const char*, uint32_t, Bytes, Bytes, Bytes) { return -1; }
int ChunkHandler::on_ping(const char*, Bytes) { return -1; }
int ChunkHandler::on_ping_reply(const char*, Bytes) { return -1; }
int ChunkHandler::on_user_data(const char*, const UserDataHeader&, const uint8_t*, size_t) {
  return -1;
}
int ChunkHandler::on_range_ack(const char*, uint32_t, uint64_t, uint32_t,
                             const std::vector<AckRange>*) {
  return -1;
}
int ChunkHandler::on_close_request(const char*) { return -1; }
int ChunkHandler::on_exception(const char*, uint32_t, uint32_t) { return -1; }

PacketHandler::~PacketHandler() = default;
// A packet handler likewise refuses both packets and addresses until it overrides these.
int PacketHandler::on_packet(const char*, const PacketHeader&) { return -1; }
int PacketHandler::check_address(const char*) { return -1; }

// --- framing ---

bool decode_packet_header(BinaryReader& reader, PacketHeader* header) {
  header->flags = reader.read8();
  header->timestamp = 0;
  header->timestamp_echo = 0;
  // The flags decide which fields are on the wire, timestamp first. An absent field stays 0, so
  // callers must look at the flag to tell it from a sent 0.
  if (header->flags & kFlagTimestamp) header->timestamp = reader.read16();
  if (header->flags & kFlagTimestampEcho) header->timestamp_echo = reader.read16();
  return reader.error() == binary::kIoOk;
}

void encode_packet_header(BinaryWriter& writer, const PacketHeader& header) {
  // The caller's flags alone select the fields: a timestamp set without its flag is not written.
  writer.write8(header.flags);
  if (header.flags & kFlagTimestamp) writer.write16(header.timestamp);
  if (header.flags & kFlagTimestampEcho) writer.write16(header.timestamp_echo);
}

namespace {

// Words 1 and 2 of a datagram, as if it were extended with zeros to 12 bytes.
uint32_t scramble_mask(const uint8_t* datagram, size_t length) {
  // The zeroed buffer lets a short datagram be masked without reading past its end: with 6 bytes,
  // bytes 6 to 11 count as 0.
  uint8_t words[12] = {};
  if (datagram != nullptr) memcpy(words, datagram, length < 12 ? length : 12);
  // Word 0 is left out of the mask. Overwriting it with the scrambled id therefore does not change
  // the mask, and the same XOR restores the id on the other side.
  return read_u32_be(words + 4) ^ read_u32_be(words + 8);
}

}  // namespace

uint32_t unscramble_session_id(const uint8_t* datagram, size_t length) {
  uint8_t word0[4] = {};
  // A null datagram gives id 0, and bytes missing from a short one count as zero, so a result does
  // not prove that a whole id was received.
  if (datagram != nullptr) memcpy(word0, datagram, length < 4 ? length : 4);
  return read_u32_be(word0) ^ scramble_mask(datagram, length);
}

// RFC 7016 §2.2.2: the session id travels XORed with the first two 32-bit
// words of the encrypted packet.
void scramble_session_id(uint8_t* datagram, size_t length, uint32_t session_id) {
  // Run this after encryption: the mask comes from bytes 4 to 11 as they will be sent, and
  // changing them later would give the receiver another id. Under 4 bytes there is no room for an
  // id, and nothing is written.
  if (datagram == nullptr || length < 4) return;
  write_u32_be(datagram, session_id ^ scramble_mask(datagram, length));
}

// RFC 7425 §4.7.3.1 simple checksum. The odd final byte is added unshifted.
uint16_t checksum(const uint8_t* data, size_t length) {
  // For bytes 01 02 03 the sum is 0x0102 + 0x03 = 0x0105, and the complement returned is 0xFEFA.
  // The 64-bit sum collects the carries, which are folded back in until 16 bits remain.
  uint64_t sum = 0;
  size_t i = 0;
  for (; i + 1 < length; i += 2) sum += static_cast<uint64_t>(data[i]) << 8 | data[i + 1];
  if (i < length) sum += data[i];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

// Bytes needed to reach a whole 16-byte block: 20 needs 12. The outer modulo turns 16 into 0, so a
// length of 32 gets no extra block.
size_t padding_length(size_t length) { return (16 - length % 16) % 16; }

int encrypt(const uint8_t* key, size_t key_length, uint8_t* data, size_t length) {
  return crypto::aes_cbc_encrypt(key, key_length, data, length);
}

int decrypt(const uint8_t* key, size_t key_length, uint8_t* data, size_t length) {
  return crypto::aes_cbc_decrypt(key, key_length, data, length);
}

// --- addresses ---

bool decode_address(BinaryReader& r, Address* out) {
  uint8_t flags = r.read8();
  bool ipv6 = (flags & kAddressIpv6) != 0;
  const uint8_t* ip = r.read_bytes(ipv6 ? 16 : 4);
  uint16_t port = r.read16();
  // Checked before the copy, as `ip` is usable only if the read succeeded. `out` keeps its old
  // value on failure.
  if (r.error() != binary::kIoOk) return false;
  *out = Address{};
  out->ipv6 = ipv6;
  out->origin = flags & kAddressOriginMask;
  memcpy(out->ip, ip, ipv6 ? 16 : 4);
  out->port = port;
  return true;
}

void encode_address(BinaryWriter& w, const Address& address) {
  // The IPv6 bit is rebuilt from `ipv6` and the origin is masked, so a stray bit in `origin`
  // cannot change how many address bytes the receiver reads.
  w.write8(static_cast<uint8_t>((address.ipv6 ? kAddressIpv6 : 0) | (address.origin & kAddressOriginMask)));
  w.write_bytes(address.ip, address.ipv6 ? 16 : 4);
  w.write16(address.port);
}

// Accepts "host:port" with an IPv4 host and a decimal port, and leaves `out` untouched on failure.
bool parse_address(std::string_view text, Address* out, uint8_t origin) {
  size_t colon = text.rfind(':');
  // The count includes the colon, so at most 5 digits pass. That keeps the sum below 100000, and
  // the range check further down rejects 65536 to 99999.
  if (colon == std::string_view::npos || colon + 1 == text.size() || text.size() - colon > 6) return false;
  unsigned long port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  std::string host(text.substr(0, colon));
  uint32_t ip = 0;
  // The parser takes a C string and would stop at an embedded NUL, accepting just the part before
  // it, so such a host is refused first.
  if (port > 0xFFFF || host.find('\0') != std::string::npos || !lumora::platform::parse_ipv4(host.c_str(), &ip))
    return false;
  *out = Address{};
  out->origin = origin & kAddressOriginMask;
  memcpy(out->ip, &ip, 4);  // already in network order
  out->port = static_cast<uint16_t>(port);
  return true;
}

std::string address_text(const Address& address) {
  char ip[INET6_ADDRSTRLEN] = {0};
  inet_ntop(address.ipv6 ? AF_INET6 : AF_INET, address.ip, ip, sizeof ip);
  // The 10 extra bytes hold two brackets, a colon and five port digits; INET6_ADDRSTRLEN already
  // counts the terminator.
  char text[INET6_ADDRSTRLEN + 10];
  snprintf(text, sizeof text, address.ipv6 ? "[%s]:%u" : "%s:%u", ip, static_cast<unsigned>(address.port));
  return text;
}

// --- chunk decoding ---

namespace {

// Where NextUserData continues from: the last UserData or NextUserData
// decoded on this thread.
struct UserDataContinuation {
  uint32_t flow_id = 0;
  uint32_t sequence_number = 0;
  uint32_t fsn_offset = 0;
};
// Carries no sender or session, so a NextUserData has to be decoded right after the chunk it
// continues, on the same thread.
thread_local UserDataContinuation continuation;

bool failed(const BinaryReader& r) { return r.error() != binary::kIoOk; }

// A length beyond the data puts the reader in error instead of returning a short view. Callers can
// thus read several fields and test `failed` once. The comparison uses all 64 bits, before the
// cast to size_t.
Bytes read_view(BinaryReader& r, uint64_t n) {
  if (n > r.available()) {
    r.skip(r.available() + 1);  // sets E_OVERFLOW
    return {};
  }
  const uint8_t* p = r.read_bytes(static_cast<size_t>(n));
  return p != nullptr ? Bytes(p, static_cast<size_t>(n)) : Bytes();
}

Bytes rest(BinaryReader& r) { return read_view(r, r.available()); }

// The endpoint discriminator as one option: length, type byte, value
// (RFC 7016 §2.3.2 and RFC 7425 §4.4.1).
bool read_epd(BinaryReader& r, uint8_t* epd_type, Bytes* epd) {
  r.read_vlu();  // length of the whole EPD; only its first option is read
  uint64_t option_length = r.read_vlu();
  *epd_type = r.read8();
  // The length counts the type byte, so 33 means a 32-byte value. A length of 0 has to be refused
  // here, or the subtraction below would wrap. The type is already stored by then, so callers must
  // ignore it on false.
  if (failed(r) || option_length == 0) return false;
  *epd = read_view(r, option_length - 1);
  return !failed(r);
}

int decode_ping(const char* sender, BinaryReader& r, ChunkHandler* h) {
  RTMFP_DEBUG("decode ChunkType_Ping\n");
  Bytes message = rest(r);
  if (!message.empty()) {
    RTMFP_DEBUG("decode ChunkType_Ping, length:%d\n", static_cast<int>(message.size()));
    // Peer bytes go to the log as hex, never raw.
    RTMFP_DEBUG("decode ChunkType_Ping, msg:%s\n",
                hex_string(message.data(), static_cast<long>(message.size())));
  }
  return h->on_ping(sender, message);
}

// The tag has no length of its own and takes whatever follows the reply address, so the fields
// before it must be read first.
int decode_fihello(const char* sender, BinaryReader& r, ChunkHandler* h) {
  uint8_t epd_type = 0;
  Bytes epd;
  if (!read_epd(r, &epd_type, &epd)) return -1;
  Address reply;
  if (!decode_address(r, &reply)) return -1;
  if (reply.ipv6) {
    RTMFP_WARN("Ipv6 is not supported!\n");
    return -1;
  }
  std::string reply_address = address_text(reply);
  RTMFP_DEBUG("FiHello: reply_address %s\n", reply_address.c_str());
  Bytes tag = rest(r);
  // The reply address text is a local string: a handler that needs it after returning must copy
  // it.
  return h->on_fihello(sender, reply_address.c_str(), epd_type, epd, tag);
}

// Copies the option list of a UserData (RFC 7016 §2.3.11), its 0 end
// included, into header->options.
bool copy_options(BinaryReader& r, UserDataHeader* header) {
  BinaryWriter w(header->options, sizeof header->options);
  for (;;) {
    uint64_t length = r.read_vlu();
    // Written before the zero test, so the end marker is copied too and the stored list can be
    // sent again as it stands.
    w.write_vlu(length);
    if (failed(r) || w.error() != binary::kIoOk) break;
    if (length == 0) {
      header->options_length = static_cast<uint32_t>(w.position());
      return true;
    }
    // An option this large cannot fit behind its own length bytes, so the write below fails and
    // the whole list is refused rather than cut short.
    uint64_t n = length < kUserDataOptionsSize ? length : kUserDataOptionsSize;
    Bytes option = read_view(r, n);
    if (failed(r)) break;
    w.write_bytes(option.data(), option.size());
    if (w.error() != binary::kIoOk) break;
  }
  header->options_length = 0;
  return false;
}

// A NextUserData has no ids on the wire: after flow 2, sequence 7, offset 1 it becomes flow 2,
// sequence 8, offset 2.
int decode_user_data(const char* sender, BinaryReader& r, ChunkHandler* h, bool next) {
  UserDataHeader header;
  header.flags = r.read8();
  if (next) {
    header.flow_id = continuation.flow_id;
    header.sequence_number = continuation.sequence_number + 1;
    header.fsn_offset = continuation.fsn_offset + 1;
  } else {
    header.flow_id = static_cast<uint32_t>(r.read_vlu());
    header.sequence_number = static_cast<uint32_t>(r.read_vlu());
    header.fsn_offset = static_cast<uint32_t>(r.read_vlu());
  }
  if (failed(r)) return -1;
  // Saved only once the numbers were read, so a truncated chunk does not move them. It comes
  // before the options, so a chunk with a bad option list still counts for the next one.
  continuation = {header.flow_id, header.sequence_number, header.fsn_offset};
  if ((header.flags & kUserDataOptions) && !copy_options(r, &header)) return -1;
  Bytes data = rest(r);
  RTMFP_DEBUG(next ? "decode NextUserData, from:%s, flag:%x, flowid:%d. seq:%d, fsn:%d, length:%d\n"
                   : "decode UserData, from:%s, flag:%x, flowid:%d. seq:%d, fsn:%d, length:%d\n",
              sender, header.flags, static_cast<int>(header.flow_id),
              static_cast<int>(header.sequence_number), static_cast<int>(header.fsn_offset),
              static_cast<int>(header.options_length));
  return h->on_user_data(sender, header, data.data(), data.size());
}

int decode_iikeying(const char* sender, BinaryReader& r, ChunkHandler* h) {
  uint32_t initiator_session_id = r.read32();
  // Cookie, certificate and nonce each have a length in front. Once one overruns the body, the
  // single check below drops the chunk. Bytes after the nonce, such as the signature, are not
  // read.
  Bytes cookie = read_view(r, r.read_vlu());
  Bytes certificate = read_view(r, r.read_vlu());
  Bytes nonce = read_view(r, r.read_vlu());
  if (failed(r)) return -1;
  return h->on_iikeying(sender, initiator_session_id, cookie, certificate, nonce);
}

// Bitmap Ack (RFC 7016 §2.3.13, bitmap ignored) and Range Ack (§2.3.14).
int decode_ack(const char* sender, BinaryReader& r, ChunkHandler* h, bool with_ranges) {
  uint32_t flow_id = static_cast<uint32_t>(r.read_vlu());
  // The wire carries units of 1024 bytes: 64 means 65536.
  uint64_t buffer_bytes_available = r.read_vlu() * 1024;
  uint32_t cumulative_ack = static_cast<uint32_t>(r.read_vlu());
  if (failed(r)) return -1;
  // Null tells the handler that no ranges were read, as opposed to a range ack whose list is
  // empty.
  if (!with_ranges) return h->on_range_ack(sender, flow_id, buffer_bytes_available, cumulative_ack, nullptr);
  std::vector<AckRange> ranges;
  // `next` is the first number not yet accounted for. Both counts travel less one: with a
  // cumulative ack of 10, the fields 0 and 2 mean one hole (11) and three received, giving the
  // range {12, 3}, and `next` moves to 15.
  uint32_t next = cumulative_ack + 1;
  while (r.available() > 0) {
    uint32_t holes = static_cast<uint32_t>(r.read_vlu() + 1);
    uint32_t received = static_cast<uint32_t>(r.read_vlu() + 1);
    // One unreadable pair discards the whole ack, including the ranges already collected.
    if (failed(r)) return -1;
    ranges.push_back({next + holes, received});
    next = next + holes + received;
  }
  RTMFP_DEBUG(
      "ChunkType_RangeAck, flow id:%d, bufferBytesAvailable:%d, cumulativeAck:%d, size:%u, "
      "range:%u\n",
      static_cast<int>(flow_id), static_cast<int>(buffer_bytes_available),
      static_cast<int>(cumulative_ack), static_cast<unsigned>(ranges.size()),
      static_cast<unsigned>(ranges.size()));
  return h->on_range_ack(sender, flow_id, buffer_bytes_available, cumulative_ack, &ranges);
}

}  // namespace

int decode_chunk(const char* sender, uint8_t type, const uint8_t* body, size_t length,
                ChunkHandler* handler) {
  if (handler == nullptr) return -1;
  BinaryReader r(body, length);
  switch (type) {
    case kChunkTypePing:
      return decode_ping(sender, r, handler);
    case kChunkTypeCloseRequest:
      // Nothing of the body is looked at, so extra bytes in a close request do not matter.
      return handler->on_close_request(sender);
    case kChunkTypeFIHello:
      return decode_fihello(sender, r, handler);
    case kChunkTypeUserData:
      return decode_user_data(sender, r, handler, false);
    case kChunkTypeNextUserData:
      return decode_user_data(sender, r, handler, true);
    case kChunkTypeIHello: {
      uint8_t epd_type = 0;
      Bytes epd;
      if (!read_epd(r, &epd_type, &epd)) return -1;
      Bytes tag = rest(r);
      return handler->on_ihello(sender, epd_type, epd, tag);
    }
    case kChunkTypeIIKeying:
      return decode_iikeying(sender, r, handler);
    case kChunkTypePingReply:
      // RFC 7016 §2.3.10: the body is the echoed Ping message, whole.
      return handler->on_ping_reply(sender, rest(r));
    case kChunkTypeBitmapAck:
      return decode_ack(sender, r, handler, false);
    case kChunkTypeRangeAck:
      return decode_ack(sender, r, handler, true);
    case kChunkTypeException: {
      uint32_t flow_id = static_cast<uint32_t>(r.read_vlu());
      uint32_t code = static_cast<uint32_t>(r.read_vlu());
      if (failed(r)) return -1;
      return handler->on_exception(sender, flow_id, code);
    }
    case kChunkTypeRHello: {
      Bytes tag_echo = read_view(r, static_cast<uint16_t>(r.read_vlu()));
      Bytes cookie = read_view(r, static_cast<uint16_t>(r.read_vlu()));
      // The certificate has no length on the wire and runs to the end of the chunk, so it can only
      // come last.
      Bytes certificate = rest(r);
      if (failed(r)) return -1;
      return handler->on_rhello(sender, tag_echo, cookie, certificate);
    }
    case kChunkTypeRedirect: {
      Bytes tag_echo = read_view(r, static_cast<uint16_t>(r.read_vlu()));
      // The address list is passed on undecoded; its entries have not been checked when the
      // handler gets them.
      Bytes addresses = rest(r);
      if (failed(r)) return -1;
      return handler->on_redirect(sender, tag_echo, addresses);
    }
    case kChunkTypeRIKeying: {
      uint32_t responder_session_id = r.read32();
      // As in the initiator's keying, what follows the nonce is not read.
      Bytes nonce = read_view(r, r.read_vlu());
      if (failed(r)) return -1;
      return handler->on_rikeying(sender, responder_session_id, nonce);
    }
    default:
      RTMFP_INFO("from %s, unknown type:%02x\n", sender, type);
      return -1;
  }
}

// --- chunk encoding ---

namespace {

constexpr uint8_t kSignatureByte = 0x58;
// Certificate option 0x1D: a Diffie-Hellman public key in group 2, length
// 130 (RFC 7425 §4.3.3.5).
constexpr uint8_t kPublicKeyOptionPrefix[] = {0x81, 0x02, 0x1D, 0x02};
constexpr size_t kPublicKeySize = crypto::kDhKeySize;

// The encoders write all their fields and look at the writer once, here. After -1 the writer may
// hold part of a chunk, which must not be sent.
int result(const BinaryWriter& w) { return w.error() == binary::kIoOk ? 0 : -1; }

}  // namespace

namespace {

// The endpoint discriminator as one option (length, type, value) behind
// the VLU length of the whole.
void write_epd(BinaryWriter& w, uint8_t epd_type, Bytes epd) {
  // For a 32-byte value the option length is 33 with the type byte, its VLU takes one byte, and
  // the outer length is 34. read_epd undoes this layout.
  uint64_t option_length = static_cast<uint64_t>(epd.size()) + 1;
  w.write_vlu(binary::vlu_size(option_length) + option_length);
  w.write_vlu(option_length);
  w.write8(epd_type);
  w.write_bytes(epd.data(), epd.size());
}

}  // namespace

int encode_ihello_chunk(BinaryWriter& w, uint8_t epd_type, Bytes epd, Bytes tag) {
  write_epd(w, epd_type, epd);
  // Written without a length, so nothing may follow the tag in this chunk.
  w.write_bytes(tag.data(), tag.size());
  return result(w);
}

int encode_fihello_chunk(BinaryWriter& w, uint8_t epd_type, Bytes epd, const Address& reply_address,
                       Bytes tag) {
  write_epd(w, epd_type, epd);
  // The address must stand between discriminator and tag, where decode_fihello expects it; its
  // flags byte tells the receiver where the tag begins.
  encode_address(w, reply_address);
  w.write_bytes(tag.data(), tag.size());
  return result(w);
}

int encode_rhello_chunk(BinaryWriter& w, Bytes tag_echo, Bytes cookie, Bytes certificate) {
  w.write_vlu(tag_echo.size());
  w.write_bytes(tag_echo.data(), tag_echo.size());
  w.write_vlu(cookie.size());
  w.write_bytes(cookie.data(), cookie.size());
  w.write_bytes(certificate.data(), certificate.size());
  return result(w);
}

int encode_redirect_chunk(BinaryWriter& w, Bytes tag_echo, std::span<const Address> addresses) {
  w.write_vlu(tag_echo.size());
  w.write_bytes(tag_echo.data(), tag_echo.size());
  // No count is sent: the receiver takes addresses until the chunk ends. An empty list gives a
  // chunk with just the tag.
  for (const Address& address : addresses) encode_address(w, address);
  return result(w);
}

int encode_iikeying_chunk(BinaryWriter& w, uint32_t initiator_session_id, Bytes cookie,
                        Bytes public_key, Bytes nonce) {
  // A larger key would make the offset of the copy below wrap around and write outside `key`.
  if (!RTMFP_CHECK(public_key.size() <= kPublicKeySize, kRefusingTheChunk)) return -1;
  w.write32(initiator_session_id);
  w.write_vlu(cookie.size());
  w.write_bytes(cookie.data(), cookie.size());
  // 4 prefix bytes and 128 key bytes: the component is always 132 long, whatever size the key came
  // in.
  w.write_vlu(sizeof kPublicKeyOptionPrefix + kPublicKeySize);
  w.write_bytes(kPublicKeyOptionPrefix, sizeof kPublicKeyOptionPrefix);
  uint8_t key[kPublicKeySize] = {};
  // A shorter key moves to the end and gets leading zeros, so a 127-byte key starts at offset 1.
  // Its value as a big-endian number stays the same.
  if (!public_key.empty())
    memcpy(key + kPublicKeySize - public_key.size(), public_key.data(), public_key.size());
  w.write_bytes(key, sizeof key);
  w.write_vlu(nonce.size());
  w.write_bytes(nonce.data(), nonce.size());
  // Closes the chunk with no length before it. The decoder stops at the nonce and leaves this byte
  // unread.
  w.write8(kSignatureByte);
  return result(w);
}

int encode_rikeying_chunk(BinaryWriter& w, uint32_t responder_session_id, Bytes nonce) {
  w.write32(responder_session_id);
  w.write_vlu(nonce.size());
  w.write_bytes(nonce.data(), nonce.size());
  w.write8(kSignatureByte);
  // The nonce is keying material: only its size is logged.
  RTMFP_INFO("EncodeRIkeyingChunk:sessionId:%d, nonce: %zu bytes\n",
             static_cast<int>(responder_session_id), nonce.size());
  return result(w);
}

int encode_user_data_chunk(BinaryWriter& w, const UserDataHeader& header, const uint8_t* data,
                        size_t length) {
  // The count comes from the caller and sets how many bytes are read from the fixed `options`
  // array, so it must not exceed the array.
  if (!RTMFP_CHECK(header.options_length <= kUserDataOptionsSize, kRefusingTheChunk)) return -1;
  w.write8(header.flags);
  w.write_vlu(header.flow_id);
  w.write_vlu(header.sequence_number);
  w.write_vlu(header.fsn_offset);
  // The options go out as stored and must include their 0 end marker. The flags are not adjusted
  // to match: the caller has to set kUserDataOptions, or the receiver takes the options for data.
  if (header.options_length != 0) w.write_bytes(header.options, header.options_length);
  w.write_bytes(data, length);
  return result(w);
}

int encode_range_ack_chunk(BinaryWriter& w, uint32_t flow_id, uint64_t buffer_bytes_available,
                        uint32_t cumulative_ack, const std::vector<AckRange>& ranges) {
  // Each range must start past the previous one plus a hole of at least one.
  uint64_t next = static_cast<uint64_t>(cumulative_ack) + 1;
  // The whole list is checked before the first write, so a refused one leaves the writer
  // unchanged. With a cumulative ack of 10, a range may start at 12 but not at 11, which would
  // leave no hole. The 64-bit `next` does not wrap near the top of the 32-bit range.
  for (const AckRange& range : ranges) {
    if (range.count == 0 || range.first <= next) return -1;
    next = static_cast<uint64_t>(range.first) + range.count;
  }
  w.write_vlu(flow_id);
  // Rounds down, so the peer is not told of more space than there is: 1500 bytes go out as 1 and
  // are read as 1024.
  w.write_vlu(buffer_bytes_available / 1024);
  w.write_vlu(cumulative_ack);
  next = static_cast<uint64_t>(cumulative_ack) + 1;
  for (const AckRange& range : ranges) {
    // The check above guarantees that neither subtraction goes below zero. After 10, the range
    // {12, 3} is written as 0 and 2, the pair decode_ack turns back into the same range.
    w.write_vlu(range.first - next - 1);
    w.write_vlu(range.count - 1);
    next = static_cast<uint64_t>(range.first) + range.count;
  }
  return result(w);
}

int encode_exception_chunk(BinaryWriter& w, uint32_t flow_id, uint32_t code) {
  // Both fields are VLUs, and decode_chunk reads them in this order.
  w.write_vlu(flow_id);
  w.write_vlu(code);
  return result(w);
}

int encode_ping_chunk(BinaryWriter& w, Bytes message) {
  // The message fills the whole body without a length, so an empty ping is an empty chunk.
  w.write_bytes(message.data(), message.size());
  return result(w);
}

int encode_ping_reply_chunk(BinaryWriter& w, Bytes message) {
  // Pass the received ping message unchanged: the layout is the same, and the other end gets the
  // whole body back as its echo.
  w.write_bytes(message.data(), message.size());
  return result(w);
}

}  // namespace rtmfp::protocol
