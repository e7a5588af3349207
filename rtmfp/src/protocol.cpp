/*
 * Converts between RTMFP wire bytes and typed values: packet framing, addresses and chunk bodies.
 * For a received datagram the session id has to be unscrambled before the in-place decryption,
 * since the scramble mask is taken from ciphertext; for an outgoing one, encryption comes first
 * and scrambling last. DecodeChunk parses one body and passes the fields to one ChunkHandler slot,
 * while the Encode functions append a body to a caller's BinaryWriter. Both directions run through
 * several fields and then test the reader or writer for an error. The per-thread continuation is
 * the state kept between calls, so chunks must be decoded in packet order on one thread.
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
// DecodeChunk passes a handler's result straight through, so a chunk type left at its default
// gives the same -1 as a malformed body.
int ChunkHandler::OnIHello(const char*, uint8_t, Bytes, Bytes) { return -1; }
int ChunkHandler::OnFIHello(const char*, const char*, uint8_t, Bytes, Bytes) { return -1; }
int ChunkHandler::OnRHello(const char*, Bytes, Bytes, Bytes) { return -1; }
int ChunkHandler::OnRedirect(const char*, Bytes, Bytes) { return -1; }
int ChunkHandler::OnReserved() { return -1; }
int ChunkHandler::OnRIKeying(const char*, uint32_t, Bytes) { return -1; }
int ChunkHandler::OnIIKeying(const char*, uint32_t, Bytes, Bytes, Bytes) { return -1; }
int ChunkHandler::OnPing(const char*, Bytes) { return -1; }
int ChunkHandler::OnPingReply(const char*, Bytes) { return -1; }
int ChunkHandler::OnUserData(const char*, const UserDataHeader&, const uint8_t*, size_t) {
  return -1;
}
int ChunkHandler::OnRangeAck(const char*, uint32_t, uint64_t, uint32_t,
                             const std::vector<AckRange>*) {
  return -1;
}
int ChunkHandler::OnCloseRequest(const char*) { return -1; }
int ChunkHandler::OnException(const char*, uint32_t, uint32_t) { return -1; }

PacketHandler::~PacketHandler() = default;
int PacketHandler::OnPacket(const char*, const PacketHeader&) { return -1; }
int PacketHandler::CheckAddress(const char*) { return -1; }

// --- framing ---

bool DecodePacketHeader(BinaryReader& reader, PacketHeader* header) {
  header->flags = reader.read8();
  header->timestamp = 0;
  header->timestampEcho = 0;
  // The timestamp precedes the echo on the wire, so these two reads must keep this order, matching
  // EncodePacketHeader. With flags 0x0B only the timestamp bit is set, and the header takes 3
  // bytes.
  if (header->flags & kFlagTimestamp) header->timestamp = reader.read16();
  if (header->flags & kFlagTimestampEcho) header->timestampEcho = reader.read16();
  return reader.error() == binary::E_NONE;
}

void EncodePacketHeader(BinaryWriter& writer, const PacketHeader& header) {
  writer.write8(header.flags);
  if (header.flags & kFlagTimestamp) writer.write16(header.timestamp);
  if (header.flags & kFlagTimestampEcho) writer.write16(header.timestampEcho);
}

namespace {

// Words 1 and 2 of a datagram, as if it were extended with zeros to 12 bytes.
uint32_t scrambleMask(const uint8_t* datagram, size_t length) {
  // The zeroed buffer supplies the zero extension: a 6-byte datagram gives bytes 4 and 5 to word 1
  // and leaves the rest of words 1 and 2 at zero. Word 0 is copied but not used, so the mask is
  // the same before and after the session id is written there. Scrambling and unscrambling
  // therefore agree.
  uint8_t words[12] = {};
  if (datagram != nullptr) memcpy(words, datagram, length < 12 ? length : 12);
  return read_u32_be(words + 4) ^ read_u32_be(words + 8);
}

}  // namespace

// Must run while the datagram still holds ciphertext. Decrypt works in place and would replace the
// words the mask is built from.
uint32_t UnscrambleSessionId(const uint8_t* datagram, size_t length) {
  uint8_t word0[4] = {};
  if (datagram != nullptr) memcpy(word0, datagram, length < 4 ? length : 4);
  return read_u32_be(word0) ^ scrambleMask(datagram, length);
}

// RFC 7016 §2.2.2: the session id travels XORed with the first two 32-bit
// words of the encrypted packet.
void ScrambleSessionId(uint8_t* datagram, size_t length, uint32_t sessionId) {
  // The id needs four bytes of room, so a shorter buffer is left as it is. The encrypted part must
  // already be final, because changing words 1 or 2 afterwards would make the receiver recover
  // another id.
  if (datagram == nullptr || length < 4) return;
  write_u32_be(datagram, sessionId ^ scrambleMask(datagram, length));
}

// RFC 7425 §4.7.3.1 simple checksum. The odd final byte is added unshifted.
uint16_t Checksum(const uint8_t* data, size_t length) {
  // Carries gather in the upper bits of the 64-bit sum and are folded back in after the loop. For
  // FF FF 00 02 the sum is 0x10001, which folds to 0x0002 and is complemented to 0xFFFD. An empty
  // range gives 0xFFFF.
  uint64_t sum = 0;
  size_t i = 0;
  // Comparing i + 1 with length, rather than i with length - 1, keeps the bound from wrapping when
  // length is 0.
  for (; i + 1 < length; i += 2) sum += static_cast<uint64_t>(data[i]) << 8 | data[i + 1];
  if (i < length) sum += data[i];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

// The outer modulo turns 16 into 0 for lengths that are already aligned: 20 gives 12, while 32
// gives 0 instead of a whole extra block.
size_t PaddingLength(size_t length) { return (16 - length % 16) % 16; }

int Encrypt(const uint8_t* key, size_t keyLength, uint8_t* data, size_t length) {
  return crypto::AesCbcEncrypt(key, keyLength, data, length);
}

int Decrypt(const uint8_t* key, size_t keyLength, uint8_t* data, size_t length) {
  return crypto::AesCbcDecrypt(key, keyLength, data, length);
}

// --- addresses ---

bool DecodeAddress(BinaryReader& r, Address* out) {
  uint8_t flags = r.read8();
  bool ipv6 = (flags & kAddressIpv6) != 0;
  const uint8_t* ip = r.readBytes(ipv6 ? 16 : 4);
  uint16_t port = r.read16();
  // The reader is checked before ip is dereferenced and before *out is assigned, so a truncated
  // address leaves the caller's value unchanged.
  if (r.error() != binary::E_NONE) return false;
  *out = Address{};
  out->ipv6 = ipv6;
  out->origin = flags & kAddressOriginMask;
  memcpy(out->ip, ip, ipv6 ? 16 : 4);
  out->port = port;
  return true;
}

void EncodeAddress(BinaryWriter& w, const Address& address) {
  // The origin is masked so that a stray high bit cannot reach the flags byte and be read as the
  // IPv6 flag, which would make the decoder expect 16 address bytes instead of 4.
  w.write8(static_cast<uint8_t>((address.ipv6 ? kAddressIpv6 : 0) | (address.origin & kAddressOriginMask)));
  w.writeBytes(address.ip, address.ipv6 ? 16 : 4);
  w.write16(address.port);
}

bool ParseAddress(std::string_view text, Address* out, uint8_t origin) {
  size_t colon = text.rfind(':');
  // Requires one to five characters after the last colon. The length limit also keeps the
  // accumulated port at 99999 or less, so it cannot overflow before the check against 0xFFFF.
  if (colon == std::string_view::npos || colon + 1 == text.size() || text.size() - colon > 6) return false;
  unsigned long port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  // parse_ipv4 takes a C string, hence the terminated copy. An embedded zero byte would end that
  // string early and hide the text behind it, so it is refused.
  std::string host(text.substr(0, colon));
  uint32_t ip = 0;
  if (port > 0xFFFF || host.find('\0') != std::string::npos || !lumora::platform::parse_ipv4(host.c_str(), &ip))
    return false;
  *out = Address{};
  out->origin = origin & kAddressOriginMask;
  memcpy(out->ip, &ip, 4);  // already in network order
  out->port = static_cast<uint16_t>(port);
  return true;
}

std::string AddressText(const Address& address) {
  char ip[INET6_ADDRSTRLEN] = {0};
  inet_ntop(address.ipv6 ? AF_INET6 : AF_INET, address.ip, ip, sizeof ip);
  // The extra 10 bytes cover two brackets, the colon and five port digits; INET6_ADDRSTRLEN
  // already counts the terminator.
  char text[INET6_ADDRSTRLEN + 10];
  snprintf(text, sizeof text, address.ipv6 ? "[%s]:%u" : "%s:%u", ip, static_cast<unsigned>(address.port));
  return text;
}

// --- chunk decoding ---

namespace {

// Where NextUserData continues from: the last UserData or NextUserData
// decoded on this thread.
struct UserDataContinuation {
  uint32_t flowId = 0;
  uint32_t sequenceNumber = 0;
  uint32_t fsnOffset = 0;
};
// Shared by all senders and flows decoded on a thread. A NextUserData is therefore right only when
// the chunk it continues was the last user data chunk decoded on the same thread.
thread_local UserDataContinuation continuation;

// Parsers read several fields before asking this, which relies on an error staying set through
// later reads.
bool failed(const BinaryReader& r) { return r.error() != binary::E_NONE; }

// Returns a view of n bytes inside the chunk body, not a copy. The 64-bit length is compared with
// what is left before it is narrowed to size_t, so a huge VLU cannot shrink into a plausible size.
// A length past the end yields an empty view and a reader error, which is how callers tell it from
// a real empty field.
Bytes readView(BinaryReader& r, uint64_t n) {
  if (n > r.available()) {
    r.skip(r.available() + 1);  // sets E_OVERFLOW
    return {};
  }
  const uint8_t* p = r.readBytes(static_cast<size_t>(n));
  return p != nullptr ? Bytes(p, static_cast<size_t>(n)) : Bytes();
}

Bytes rest(BinaryReader& r) { return readView(r, r.available()); }

// The endpoint discriminator as one option: length, type byte, value
// (RFC 7016 §2.3.2 and RFC 7425 §4.4.1).
bool readEpd(BinaryReader& r, uint8_t* epdType, Bytes* epd) {
  r.readVLU();  // length of the whole EPD; only its first option is read
  uint64_t optionLength = r.readVLU();
  *epdType = r.read8();
  // The option length counts the type byte, so 33 means a 32-byte value. Zero leaves no room for
  // the type and would make optionLength - 1 wrap around.
  if (failed(r) || optionLength == 0) return false;
  *epd = readView(r, optionLength - 1);
  return !failed(r);
}

int decodePing(const char* sender, BinaryReader& r, ChunkHandler* h) {
  RTMFP_DEBUG("decode ChunkType_Ping\n");
  Bytes message = rest(r);
  if (!message.empty()) {
    RTMFP_DEBUG("decode ChunkType_Ping, length:%d\n", static_cast<int>(message.size()));
    // Peer bytes go to the log as hex, never raw.
    RTMFP_DEBUG("decode ChunkType_Ping, msg:%s\n",
                hexString(message.data(), static_cast<long>(message.size())));
  }
  return h->OnPing(sender, message);
}

int decodeFIHello(const char* sender, BinaryReader& r, ChunkHandler* h) {
  uint8_t epdType = 0;
  Bytes epd;
  if (!readEpd(r, &epdType, &epd)) return -1;
  Address reply;
  if (!DecodeAddress(r, &reply)) return -1;
  // Only IPv4 reply addresses reach the handler; a well-formed IPv6 one ends in -1 without a call.
  if (reply.ipv6) {
    printf("\nIpv6 is not supported!\n");
    return -1;
  }
  std::string replyAddress = AddressText(reply);
  printf("\nFiHello: reply_address %s\n", replyAddress.c_str());
  Bytes tag = rest(r);
  return h->OnFIHello(sender, replyAddress.c_str(), epdType, epd, tag);
}

// Copies the option list of a UserData (RFC 7016 §2.3.11), its 0 end
// included, into header->options.
bool copyOptions(BinaryReader& r, UserDataHeader* header) {
  // The writer's bound is the size of header->options, so the whole list, with its length prefixes
  // and the 0 end, has to fit in 512 bytes. On failure optionsLength is reset to 0, so the partly
  // filled buffer does not count as a list.
  BinaryWriter w(header->options, sizeof header->options);
  for (;;) {
    uint64_t length = r.readVLU();
    w.writeVLU(length);
    if (failed(r) || w.error() != binary::E_NONE) break;
    if (length == 0) {
      header->optionsLength = static_cast<uint32_t>(w.position());
      return true;
    }
    // An option longer than the whole buffer can never fit. Capping the read limits how much is
    // viewed, and the write below then fails because the length prefix has already used some of
    // the space.
    uint64_t n = length < kUserDataOptionsSize ? length : kUserDataOptionsSize;
    Bytes option = readView(r, n);
    if (failed(r)) break;
    w.writeBytes(option.data(), option.size());
    if (w.error() != binary::E_NONE) break;
  }
  header->optionsLength = 0;
  return false;
}

int decodeUserData(const char* sender, BinaryReader& r, ChunkHandler* h, bool next) {
  UserDataHeader header;
  header.flags = r.read8();
  if (next) {
    // NextUserData carries no ids of its own. After sequence 10 with offset 3 it becomes sequence
    // 11 with offset 4; raising both by one keeps the forward sequence number, their difference,
    // at 7.
    header.flowId = continuation.flowId;
    header.sequenceNumber = continuation.sequenceNumber + 1;
    header.fsnOffset = continuation.fsnOffset + 1;
  } else {
    header.flowId = static_cast<uint32_t>(r.readVLU());
    header.sequenceNumber = static_cast<uint32_t>(r.readVLU());
    header.fsnOffset = static_cast<uint32_t>(r.readVLU());
  }
  if (failed(r)) return -1;
  // Saved once the ids are known and before the options or the handler can fail, so a following
  // NextUserData still counts on from this chunk. A chunk whose ids are cut short returns earlier
  // and leaves the old values in place.
  continuation = {header.flowId, header.sequenceNumber, header.fsnOffset};
  if ((header.flags & kUserDataOptions) && !copyOptions(r, &header)) return -1;
  Bytes data = rest(r);
  RTMFP_DEBUG(next ? "decode NextUserData, from:%s, flag:%x, flowid:%d. seq:%d, fsn:%d, length:%d\n"
                   : "decode UserData, from:%s, flag:%x, flowid:%d. seq:%d, fsn:%d, length:%d\n",
              sender, header.flags, static_cast<int>(header.flowId),
              static_cast<int>(header.sequenceNumber), static_cast<int>(header.fsnOffset),
              static_cast<int>(header.optionsLength));
  return h->OnUserData(sender, header, data.data(), data.size());
}

int decodeIIKeying(const char* sender, BinaryReader& r, ChunkHandler* h) {
  uint32_t initiatorSessionId = r.read32();
  // The VLU argument is evaluated before readView starts, so each length is consumed ahead of its
  // bytes. An overrun in any field is caught by the single check below.
  Bytes cookie = readView(r, r.readVLU());
  Bytes certificate = readView(r, r.readVLU());
  Bytes nonce = readView(r, r.readVLU());
  if (failed(r)) return -1;
  return h->OnIIKeying(sender, initiatorSessionId, cookie, certificate, nonce);
}

// Bitmap Ack (RFC 7016 §2.3.13, bitmap ignored) and Range Ack (§2.3.14).
int decodeAck(const char* sender, BinaryReader& r, ChunkHandler* h, bool withRanges) {
  uint32_t flowId = static_cast<uint32_t>(r.readVLU());
  uint64_t bufferBytesAvailable = r.readVLU() * 1024;
  uint32_t cumulativeAck = static_cast<uint32_t>(r.readVLU());
  if (failed(r)) return -1;
  if (!withRanges) return h->OnRangeAck(sender, flowId, bufferBytesAvailable, cumulativeAck, nullptr);
  std::vector<AckRange> ranges;
  // next is the first sequence number not yet accounted for. Each pair holds counts less one: with
  // cumulativeAck 5, next is 6, and the pair (0, 1) means one hole and two received, giving the
  // range {7, 2} and next 9. A further (1, 0) gives {11, 1}.
  uint32_t next = cumulativeAck + 1;
  while (r.available() > 0) {
    uint32_t holes = static_cast<uint32_t>(r.readVLU() + 1);
    uint32_t received = static_cast<uint32_t>(r.readVLU() + 1);
    if (failed(r)) return -1;
    ranges.push_back({next + holes, received});
    next = next + holes + received;
  }
  RTMFP_DEBUG(
      "ChunkType_RangeAck, flow id:%d, bufferBytesAvailable:%d, cumulativeAck:%d, size:%u, "
      "range:%u\n",
      static_cast<int>(flowId), static_cast<int>(bufferBytesAvailable),
      static_cast<int>(cumulativeAck), static_cast<unsigned>(ranges.size()),
      static_cast<unsigned>(ranges.size()));
  return h->OnRangeAck(sender, flowId, bufferBytesAvailable, cumulativeAck, &ranges);
}

}  // namespace

// Calls at most one handler slot per chunk. The views passed on point into body, so the buffer
// must stay unchanged until the handler returns. BufferProbe, CloseAck and Padding have no case
// and end in the default branch with -1.
int DecodeChunk(const char* sender, uint8_t type, const uint8_t* body, size_t length,
                ChunkHandler* handler) {
  if (handler == nullptr) return -1;
  BinaryReader r(body, length);
  switch (type) {
    case ChunkType_Ping:
      return decodePing(sender, r, handler);
    case ChunkType_CloseRequest:
      return handler->OnCloseRequest(sender);
    case ChunkType_FIHello:
      return decodeFIHello(sender, r, handler);
    case ChunkType_UserData:
      return decodeUserData(sender, r, handler, false);
    case ChunkType_NextUserData:
      return decodeUserData(sender, r, handler, true);
    case ChunkType_IHello: {
      uint8_t epdType = 0;
      Bytes epd;
      if (!readEpd(r, &epdType, &epd)) return -1;
      Bytes tag = rest(r);
      return handler->OnIHello(sender, epdType, epd, tag);
    }
    case ChunkType_IIKeying:
      return decodeIIKeying(sender, r, handler);
    case ChunkType_PingReply:
      // RFC 7016 §2.3.10: the body is the echoed Ping message, whole.
      return handler->OnPingReply(sender, rest(r));
    case ChunkType_BitmapAck:
      return decodeAck(sender, r, handler, false);
    case ChunkType_RangeAck:
      return decodeAck(sender, r, handler, true);
    case ChunkType_Exception: {
      uint32_t flowId = static_cast<uint32_t>(r.readVLU());
      uint32_t code = static_cast<uint32_t>(r.readVLU());
      if (failed(r)) return -1;
      return handler->OnException(sender, flowId, code);
    }
    case ChunkType_RHello: {
      // Tag echo and cookie carry length prefixes; the certificate has none and takes whatever
      // remains, so it must be read last.
      Bytes tagEcho = readView(r, static_cast<uint16_t>(r.readVLU()));
      Bytes cookie = readView(r, static_cast<uint16_t>(r.readVLU()));
      Bytes certificate = rest(r);
      if (failed(r)) return -1;
      return handler->OnRHello(sender, tagEcho, cookie, certificate);
    }
    case ChunkType_Redirect: {
      Bytes tagEcho = readView(r, static_cast<uint16_t>(r.readVLU()));
      // The list stays raw here, so a bad address in it is not noticed at this point. A handler
      // can walk it with DecodeAddress until the bytes run out.
      Bytes addresses = rest(r);
      if (failed(r)) return -1;
      return handler->OnRedirect(sender, tagEcho, addresses);
    }
    case ChunkType_RIKeying: {
      uint32_t responderSessionId = r.read32();
      Bytes nonce = readView(r, r.readVLU());
      if (failed(r)) return -1;
      return handler->OnRIKeying(sender, responderSessionId, nonce);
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

// Encoders write all their fields and ask for the error once at the end, which relies on it
// staying set. On -1 the writer may already hold part of the body.
int result(const BinaryWriter& w) { return w.error() == binary::E_NONE ? 0 : -1; }

}  // namespace

namespace {

// The endpoint discriminator as one option (length, type, value) behind
// the VLU length of the whole.
void writeEpd(BinaryWriter& w, uint8_t epdType, Bytes epd) {
  // The type byte counts towards the option, and the outer length also covers the option's own
  // length prefix. A 32-byte value gives an option length of 33, which takes one VLU byte, so the
  // outer length is 34. A 200-byte value gives 201, a two-byte VLU, and 203.
  uint64_t optionLength = static_cast<uint64_t>(epd.size()) + 1;
  w.writeVLU(binary::vluSize(optionLength) + optionLength);
  w.writeVLU(optionLength);
  w.write8(epdType);
  w.writeBytes(epd.data(), epd.size());
}

}  // namespace

int EncodeIHelloChunk(BinaryWriter& w, uint8_t epdType, Bytes epd, Bytes tag) {
  writeEpd(w, epdType, epd);
  w.writeBytes(tag.data(), tag.size());
  return result(w);
}

int EncodeFIHelloChunk(BinaryWriter& w, uint8_t epdType, Bytes epd, const Address& replyAddress,
                       Bytes tag) {
  writeEpd(w, epdType, epd);
  EncodeAddress(w, replyAddress);
  w.writeBytes(tag.data(), tag.size());
  return result(w);
}

// The certificate goes out without a length because the decoder takes the rest of the body for it.
// Nothing may be appended to the body after it.
int EncodeRHelloChunk(BinaryWriter& w, Bytes tagEcho, Bytes cookie, Bytes certificate) {
  w.writeVLU(tagEcho.size());
  w.writeBytes(tagEcho.data(), tagEcho.size());
  w.writeVLU(cookie.size());
  w.writeBytes(cookie.data(), cookie.size());
  w.writeBytes(certificate.data(), certificate.size());
  return result(w);
}

int EncodeRedirectChunk(BinaryWriter& w, Bytes tagEcho, std::span<const Address> addresses) {
  w.writeVLU(tagEcho.size());
  w.writeBytes(tagEcho.data(), tagEcho.size());
  for (const Address& address : addresses) EncodeAddress(w, address);
  return result(w);
}

int EncodeIIKeyingChunk(BinaryWriter& w, uint32_t initiatorSessionId, Bytes cookie,
                        Bytes publicKey, Bytes nonce) {
  // A longer key would make the padding offset below wrap around, so callers must keep to this
  // limit.
  RTMFP_ASSERT(publicKey.size() <= kPublicKeySize);
  w.write32(initiatorSessionId);
  w.writeVLU(cookie.size());
  w.writeBytes(cookie.data(), cookie.size());
  w.writeVLU(sizeof kPublicKeyOptionPrefix + kPublicKeySize);
  w.writeBytes(kPublicKeyOptionPrefix, sizeof kPublicKeyOptionPrefix);
  // The key is a big-endian number that may have lost its leading zero bytes, so it is
  // right-aligned in a zeroed field. A 127-byte key lands at offset 1, and the certificate length
  // stays at 4 + 128 = 132.
  uint8_t key[kPublicKeySize] = {};
  if (!publicKey.empty())
    memcpy(key + kPublicKeySize - publicKey.size(), publicKey.data(), publicKey.size());
  w.writeBytes(key, sizeof key);
  w.writeVLU(nonce.size());
  w.writeBytes(nonce.data(), nonce.size());
  w.write8(kSignatureByte);
  return result(w);
}

int EncodeRIkeyingChunk(BinaryWriter& w, uint32_t responderSessionId, Bytes nonce) {
  w.write32(responderSessionId);
  w.writeVLU(nonce.size());
  w.writeBytes(nonce.data(), nonce.size());
  w.write8(kSignatureByte);
  // The nonce is keying material: only its size is logged.
  RTMFP_INFO("EncodeRIkeyingChunk:sessionId:%d, nonce: %zu bytes\n",
             static_cast<int>(responderSessionId), nonce.size());
  return result(w);
}

int EncodeUserDataChunk(BinaryWriter& w, const UserDataHeader& header, const uint8_t* data,
                        size_t length) {
  RTMFP_ASSERT(header.optionsLength <= kUserDataOptionsSize);
  // The flags go out as given. The decoder looks for an option list only when kUserDataOptions is
  // set, so the caller must set that bit exactly when optionsLength is not 0, and the options must
  // include their 0 end.
  w.write8(header.flags);
  w.writeVLU(header.flowId);
  w.writeVLU(header.sequenceNumber);
  w.writeVLU(header.fsnOffset);
  if (header.optionsLength != 0) w.writeBytes(header.options, header.optionsLength);
  w.writeBytes(data, length);
  return result(w);
}

int EncodeRangeAckChunk(BinaryWriter& w, uint32_t flowId, uint64_t bufferBytesAvailable,
                        uint32_t cumulativeAck, const std::vector<AckRange>& ranges) {
  // Each range must start past the previous one plus a hole of at least one.
  uint64_t next = static_cast<uint64_t>(cumulativeAck) + 1;
  // The whole list is validated before the first write, so a refused list leaves the writer
  // untouched. With 64-bit arithmetic, a cumulativeAck of 0xFFFFFFFF gives next 0x100000000
  // instead of wrapping to 0, and any range after it is refused.
  for (const AckRange& range : ranges) {
    if (range.count == 0 || range.first <= next) return -1;
    next = static_cast<uint64_t>(range.first) + range.count;
  }
  w.writeVLU(flowId);
  // Rounds down, so the peer is never told of more room than there is: 1500 bytes are sent as 1
  // block, and 1023 bytes as 0.
  w.writeVLU(bufferBytesAvailable / 1024);
  w.writeVLU(cumulativeAck);
  next = static_cast<uint64_t>(cumulativeAck) + 1;
  for (const AckRange& range : ranges) {
    // Neither subtraction can go below zero, since the first loop ensured first > next and count >
    // 0. With cumulativeAck 5, the ranges {7, 2} and {11, 1} become (0, 1) and (1, 0), the pairs
    // decodeAck turns back into the same ranges.
    w.writeVLU(range.first - next - 1);
    w.writeVLU(range.count - 1);
    next = static_cast<uint64_t>(range.first) + range.count;
  }
  return result(w);
}

int EncodeExceptionChunk(BinaryWriter& w, uint32_t flowId, uint32_t code) {
  w.writeVLU(flowId);
  w.writeVLU(code);
  return result(w);
}

int EncodePingChunk(BinaryWriter& w, Bytes message) {
  w.writeBytes(message.data(), message.size());
  return result(w);
}

// The message should be the bytes OnPing received, unchanged, as the whole body is the echo. An
// empty message gives an empty body.
int EncodePingReplyChunk(BinaryWriter& w, Bytes message) {
  w.writeBytes(message.data(), message.size());
  return result(w);
}

}  // namespace rtmfp::protocol
