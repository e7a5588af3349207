// RTMFP packet framing and chunk bodies (RFC 7016 §2.2-2.3, with the Flash
// profile's cryptography of RFC 7425 §4.7): scrambled session id, checksum,
// AES-128-CBC, packet header, and a decoder and encoder for every chunk type
// the stack reads or writes. No state apart from the per-thread NextUserData
// continuation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtmfp/src/binary.h"

namespace rtmfp::protocol {

using binary::read_u16_be;
using binary::read_u32_be;
using binary::write_u16_be;
using binary::write_u32_be;

// A byte string handed to a handler: valid only during the call.
using Bytes = std::span<const uint8_t>;

// Chunk types (RFC 7016 §2.3).
using ChunkType = uint8_t;
constexpr uint8_t kChunkTypePing = 0x01;
constexpr uint8_t kChunkTypeCloseRequest = 0x0C;
constexpr uint8_t kChunkTypeFIHello = 0x0F;
constexpr uint8_t kChunkTypeUserData = 0x10;
constexpr uint8_t kChunkTypeNextUserData = 0x11;
constexpr uint8_t kChunkTypeBufferProbe = 0x18;
constexpr uint8_t kChunkTypeIHello = 0x30;
constexpr uint8_t kChunkTypeIIKeying = 0x38;
constexpr uint8_t kChunkTypePingReply = 0x41;
constexpr uint8_t kChunkTypeCloseAck = 0x4C;
constexpr uint8_t kChunkTypeBitmapAck = 0x50;
constexpr uint8_t kChunkTypeRangeAck = 0x51;
constexpr uint8_t kChunkTypeException = 0x5E;
constexpr uint8_t kChunkTypeRHello = 0x70;
constexpr uint8_t kChunkTypeRedirect = 0x71;
constexpr uint8_t kChunkTypeRIKeying = 0x78;
constexpr uint8_t kChunkTypePadding = 0xFF;

// Packet header flags (RFC 7016 §2.2.4).
constexpr uint8_t kFlagMode = 0x03;  // mask of the mode bits
constexpr uint8_t kModeInitiator = 0x01;
constexpr uint8_t kModeResponder = 0x02;
constexpr uint8_t kModeStartup = 0x03;  // handshake and keying packets
constexpr uint8_t kFlagTimestampEcho = 0x04;
constexpr uint8_t kFlagTimestamp = 0x08;
constexpr uint8_t kFlagUserData = 0x80;  // set on packets that carry UserData
constexpr uint8_t kHandshakeFlags = 0x0B;  // startup mode with a timestamp

// UserData flags (RFC 7016 §2.3.11).
constexpr uint8_t kUserDataOptions = 0x80;
constexpr uint8_t kUserDataFragmentMask = 0x30;
constexpr uint8_t kUserDataAbandon = 0x02;
constexpr uint8_t kUserDataFinal = 0x01;

// Endpoint discriminator option types (RFC 7425 §4.4.2).
constexpr uint8_t kEpdUrl = 0x0A;
constexpr uint8_t kEpdPeerId = 0x0F;

// Internet socket address flags (RFC 7016 §2.1.5): IPv6, and the origin
// tag in the low two bits.
constexpr uint8_t kAddressIpv6 = 0x80;
constexpr uint8_t kAddressOriginMask = 0x03;
constexpr uint8_t kOriginUnknown = 0;
constexpr uint8_t kOriginLocal = 1;     // reported by its owner as attached
constexpr uint8_t kOriginObserved = 2;  // source address of a received packet
constexpr uint8_t kOriginRelay = 3;     // a redirector or forwarder

// Datagram layout: 4-byte scrambled session id, then the encrypted part
// (2-byte checksum, header, chunks, 0xFF padding) whose size is a multiple
// of 16. A chunk is type (1), length (2), body.
constexpr size_t kSessionIdSize = 4;
constexpr size_t kChecksumSize = 2;
constexpr size_t kChunkHeaderSize = 3;
constexpr size_t kUserDataOptionsSize = 512;

struct PacketHeader {
  uint8_t flags = 0;
  uint16_t timestamp = 0;      // present with kFlagTimestamp
  uint16_t timestamp_echo = 0;  // present with kFlagTimestampEcho
};

// A chunk to send: type, body length, body.
struct ChunkDesc {
  uint8_t type = 0;
  uint16_t length = 0;
  const uint8_t* body = nullptr;
};

struct UserDataHeader {
  uint8_t flags = 0;
  uint32_t flow_id = 0;          // the low 32 bits of the VLUs read
  uint32_t sequence_number = 0;
  uint32_t fsn_offset = 0;       // forward sequence number offset
  uint8_t options[kUserDataOptionsSize] = {};  // raw option list, with its 0 end
  uint32_t options_length = 0;   // 0 when absent
};

// One received range: its first sequence number and how many follow.
struct AckRange {
  uint32_t first = 0;
  uint32_t count = 0;
};

// An Internet socket address as RTMFP carries it (RFC 7016 §2.1.5).
struct Address {
  bool ipv6 = false;
  uint8_t origin = kOriginUnknown;
  uint8_t ip[16] = {};  // network order; IPv4 uses the first 4 bytes
  uint16_t port = 0;
};

// Reads one address; false (reader error set) when the bytes run out.
bool decode_address(binary::BinaryReader& r, Address* out);
// Writes flags, address and port.
void encode_address(binary::BinaryWriter& w, const Address& address);
// "a.b.c.d:port" (IPv4, decimal port 0-65535) to an address of origin
// `origin`; false for anything else.
bool parse_address(std::string_view text, Address* out, uint8_t origin = kOriginUnknown);
// "a.b.c.d:port", or "[v6 text]:port".
std::string address_text(const Address& address);

// Receives decoded chunks. Every default returns -1 and does nothing.
// Senders and reply addresses are "a.b.c.d:port" text.
class ChunkHandler {
 public:
  virtual ~ChunkHandler();
  virtual int on_ihello(const char* sender, uint8_t epd_type, Bytes epd, Bytes tag);
  // A Forwarded IHello: `sender` is the forwarder, `reply_address` the
  // initiator's address.
  virtual int on_fihello(const char* sender, const char* reply_address, uint8_t epd_type, Bytes epd,
                        Bytes tag);
  virtual int on_rhello(const char* sender, Bytes tag_echo, Bytes cookie, Bytes certificate);
  // `addresses` is the raw redirect destination list (RFC 7016 §2.3.5).
  virtual int on_redirect(const char* sender, Bytes tag_echo, Bytes addresses);
  virtual int on_reserved();  // never called
  virtual int on_rikeying(const char* sender, uint32_t responder_session_id, Bytes nonce);
  virtual int on_iikeying(const char* sender, uint32_t initiator_session_id, Bytes cookie,
                         Bytes certificate, Bytes nonce);
  virtual int on_ping(const char* sender, Bytes message);
  virtual int on_ping_reply(const char* sender, Bytes message);
  // UserData and NextUserData.
  virtual int on_user_data(const char* sender, const UserDataHeader& header, const uint8_t* data,
                         size_t length);
  // Range Ack and Bitmap Ack; `ranges` is null for a Bitmap Ack.
  virtual int on_range_ack(const char* sender, uint32_t flow_id, uint64_t buffer_bytes_available,
                         uint32_t cumulative_ack, const std::vector<AckRange>* ranges);
  virtual int on_close_request(const char* sender);
  virtual int on_exception(const char* sender, uint32_t flow_id, uint32_t code);
};

// Receives each packet's header before its chunks. Defaults return -1.
class PacketHandler {
 public:
  virtual ~PacketHandler();
  virtual int on_packet(const char* sender, const PacketHeader& header);
  virtual int check_address(const char* sender);  // never called
};

// --- framing ---

// Reads flags, then the timestamp and echo the flags announce. False when
// the reader runs out.
bool decode_packet_header(binary::BinaryReader& reader, PacketHeader* header);
void encode_packet_header(binary::BinaryWriter& writer, const PacketHeader& header);

// Session id of a received datagram: word0 ^ word1 ^ word2 (big-endian), a
// datagram shorter than 12 bytes read as if extended with zero bytes.
uint32_t unscramble_session_id(const uint8_t* datagram, size_t length);
// Writes session_id ^ word1 ^ word2 into bytes 0-3 of an encrypted datagram
// (same zero extension).
void scramble_session_id(uint8_t* datagram, size_t length, uint32_t session_id);

// Simple checksum (RFC 7425 §4.7.3.1, RFC 1071) over the range; an odd final
// byte counts as a low-order byte. Checksum of 01 02 03 is 0xFEFA.
uint16_t checksum(const uint8_t* data, size_t length);

// Number of 0xFF bytes that make `length` a multiple of 16 (0 to 15).
size_t padding_length(size_t length);

// AES-128-CBC, zero IV, in place; 0, or -1 without touching the data when
// the key is not 16 bytes or `length` is not a multiple of 16.
int encrypt(const uint8_t* key, size_t key_length, uint8_t* data, size_t length);
int decrypt(const uint8_t* key, size_t key_length, uint8_t* data, size_t length);

// --- chunks ---

// Decodes one chunk body and calls the matching handler slot. Returns the
// handler's result, or -1 for a malformed body, an unknown type or a null
// handler (then the handler is not called).
int decode_chunk(const char* sender, uint8_t type, const uint8_t* body, size_t length,
                ChunkHandler* handler);

// Body encoders. Each returns 0, or -1 when the writer failed (its error()
// tells why); a failed body must not be sent. Close Request and Close
// Acknowledgement have empty bodies and need no encoder.

// IHello 0x30: EPD as one option (length, type, value), then the tag.
int encode_ihello_chunk(binary::BinaryWriter& w, uint8_t epd_type, Bytes epd, Bytes tag);
// RHello 0x70: tag echo, cookie, then the certificate bytes as they are.
int encode_rhello_chunk(binary::BinaryWriter& w, Bytes tag_echo, Bytes cookie, Bytes certificate);
// Redirect 0x71: tag echo, then the addresses back to back. No address is
// an Implied Redirect (the sender's own address, RFC 7016 §2.3.5).
int encode_redirect_chunk(binary::BinaryWriter& w, Bytes tag_echo, std::span<const Address> addresses);
// Forwarded IHello 0x0F: the EPD as in IHello, the initiator's address to
// reply to, the tag.
int encode_fihello_chunk(binary::BinaryWriter& w, uint8_t epd_type, Bytes epd,
                       const Address& reply_address, Bytes tag);
// IIKeying 0x38: initiator session id, cookie, the public key certificate
// 0x81 0x02 0x1D 0x02 + `public_key` left-padded to 128 bytes (at most 128),
// the nonce, and the signature byte 0x58.
int encode_iikeying_chunk(binary::BinaryWriter& w, uint32_t initiator_session_id, Bytes cookie,
                        Bytes public_key, Bytes nonce);
// RIKeying 0x78: responder session id, nonce, signature byte 0x58.
int encode_rikeying_chunk(binary::BinaryWriter& w, uint32_t responder_session_id, Bytes nonce);
// UserData 0x10: flags, flow id, sequence number, fsn offset, the raw option
// bytes of the header (when options_length is not 0), the data.
int encode_user_data_chunk(binary::BinaryWriter& w, const UserDataHeader& header,
                        const uint8_t* data, size_t length);
// Range Ack 0x51: flow id, buffer blocks of 1024 bytes, cumulative ack, then
// (holes - 1, received - 1) per range. Ranges must be ascending, non-empty,
// and leave a hole after the cumulative ack and between each other;
// otherwise -1 and nothing is written.
int encode_range_ack_chunk(binary::BinaryWriter& w, uint32_t flow_id, uint64_t buffer_bytes_available,
                        uint32_t cumulative_ack, const std::vector<AckRange>& ranges);
// Flow Exception Report 0x5E.
int encode_exception_chunk(binary::BinaryWriter& w, uint32_t flow_id, uint32_t code);
// Ping 0x01 and Ping Reply 0x41: the message bytes as they are.
int encode_ping_chunk(binary::BinaryWriter& w, Bytes message);
int encode_ping_reply_chunk(binary::BinaryWriter& w, Bytes message);

}  // namespace rtmfp::protocol
