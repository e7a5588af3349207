/*
 * Turns peer commands into bytes and back. A message is a u32 version, a one-byte id and a body
 * that the command type writes and reads field by field in one fixed order. To send, ptl_encode
 * sizes a buffer from message_length and encode fills it. To receive, ptl_peek_id yields the id,
 * ptl_make_command builds an empty command for it, and decode fills that command from the same
 * buffer. Codec errors pass up through these steps unchanged.
 */
#include "session/ptl_command.h"

#include <utility>

#include "sdk/log.h"

namespace lumora {

// Stops at the first field that does not fit. Earlier fields are already in buf by then, so its
// contents count only when 0 is returned.
int PtlCommand::encode(uint8_t* buf, size_t size) const {
  PtlWriter w(buf, size);
  if (int rc = w.u32(version_)) return rc;
  if (int rc = w.u8(id_)) return rc;
  return encode_body(w);
}

// The id is read to step over it and for the log line, and is not compared with id_. The caller
// has to pick the matching type first. Bytes left after the body are not an error.
int PtlCommand::decode(const uint8_t* buf, size_t size) {
  PtlReader r(buf, size);
  uint32_t ver = 0;
  uint8_t cmd_id = 0;
  if (int rc = r.u32(ver)) return rc;
  if (int rc = r.u8(cmd_id)) return rc;
  if (int rc = decode_body(r)) {
    log_state("[RTMFP]decode_body fail, version: %u, cmd_id : %d, ret : %d, buffer_len : %u\n",
              ver, cmd_id, rc, static_cast<unsigned>(size));
    return rc;
  }
  // Set last, so a body that fails to decode leaves the old version along with the old fields.
  version_ = ver;
  return 0;
}

// The id sits at offset 4, right behind the u32 version. The result is an int so that -1 stays
// apart from the ids 0 to 255.
int ptl_peek_id(const uint8_t* buf, size_t size) {
  if (buf == nullptr || size < kPtlHeaderSize) return -1;
  return buf[4];
}

std::unique_ptr<PtlCommand> ptl_make_command(uint8_t id) {
  switch (id) {
    case kPtlIdHandshake: return std::make_unique<CommandHandshake>();
    case kPtlIdHandshakeResp: return std::make_unique<CommandHandshakeResp>();
    case kPtlIdPing: return std::make_unique<CommandPing>();
    case kPtlIdFInterested: return std::make_unique<CommandFInterested>();
    case kPtlIdFmissdata: return std::make_unique<CommandFmissdata>();
    case kPtlIdFPieceRequest: return std::make_unique<CommandFPieceRequest>();
    case kPtlIdFPieceEx: return std::make_unique<CommandFPieceEx>();
    case kPtlIdOssSwitch: return std::make_unique<CommandOssSwitch>();
    // An id with no command type gives null, so the result needs a test before decode is called on
    // it.
    default: return nullptr;
  }
}

// message_length has to agree with what encode_body writes: too small a value ends in
// kPtlErrShort, too large a one leaves unwritten bytes at the end of out. The vector is resized
// even when encoding then fails.
int ptl_encode(const PtlCommand& cmd, std::vector<uint8_t>& out) {
  out.resize(cmd.message_length());
  return cmd.encode(out.data(), out.size());
}

// Decoded fields are assigned only once the whole body has been read, so a
// failed decode leaves the command as it was.

CommandHandshake::CommandHandshake(int64_t seq_value, std::string peer_id, std::string stream_url,
                                   uint8_t flag_value, std::string extra_text)
    : PtlCommand(kPtlIdHandshake),
      seq(static_cast<uint64_t>(seq_value)),
      peer(std::move(peer_id)),
      url(std::move(stream_url)),
      flag(flag_value),
      extra(std::move(extra_text)) {}

// With all three strings empty the body is 24 bytes: 8 for seq, 4 for each string count, 1 for
// flag and 3 closing zeros.
int CommandHandshake::encode_body(PtlWriter& w) const {
  if (int rc = w.u64(seq)) return rc;
  if (int rc = w.string(peer)) return rc;
  if (int rc = w.string(url)) return rc;
  if (int rc = w.u8(flag)) return rc;
  if (int rc = w.string(extra)) return rc;
  return w.zeros(3);
}

int CommandHandshake::decode_body(PtlReader& r) {
  CommandHandshake d;
  if (int rc = r.u64(d.seq)) return rc;
  if (int rc = r.string(d.peer)) return rc;
  if (int rc = r.string(d.url)) return rc;
  if (int rc = r.u8(d.flag)) return rc;
  if (int rc = r.string(d.extra)) return rc;
  // The three closing bytes must be present, but their values are not looked at. A body that ends
  // right after extra fails with kPtlErrShort.
  if (int rc = r.skip(3)) return rc;
  // Nothing from here on can fail, since the strings are moved rather than copied, so the fields
  // change together.
  seq = d.seq;
  peer = std::move(d.peer);
  url = std::move(d.url);
  flag = d.flag;
  extra = std::move(d.extra);
  return 0;
}

CommandHandshakeResp::CommandHandshakeResp(uint64_t seq_value, uint32_t u32, uint8_t u8,
                                           std::string str, uint64_t u64, std::string source_uid)
    : PtlCommand(kPtlIdHandshakeResp),
      seq(seq_value),
      u32_value(u32),
      u8_value(u8),
      str_value(std::move(str)),
      u64_value(u64),
      uid(std::move(source_uid)) {}

// Fields carry no tags or types on the wire. A change of order or width here must be mirrored in
// decode_body, or each later field is read from the wrong offset.
int CommandHandshakeResp::encode_body(PtlWriter& w) const {
  if (int rc = w.u64(seq)) return rc;
  if (int rc = w.u32(u32_value)) return rc;
  if (int rc = w.u8(u8_value)) return rc;
  if (int rc = w.string(str_value)) return rc;
  if (int rc = w.u64(u64_value)) return rc;
  return w.string(uid);
}

int CommandHandshakeResp::decode_body(PtlReader& r) {
  CommandHandshakeResp d;
  if (int rc = r.u64(d.seq)) return rc;
  if (int rc = r.u32(d.u32_value)) return rc;
  if (int rc = r.u8(d.u8_value)) return rc;
  if (int rc = r.string(d.str_value)) return rc;
  if (int rc = r.u64(d.u64_value)) return rc;
  if (int rc = r.string(d.uid)) return rc;
  seq = d.seq;
  u32_value = d.u32_value;
  u8_value = d.u8_value;
  str_value = std::move(d.str_value);
  u64_value = d.u64_value;
  uid = std::move(d.uid);
  return 0;
}

CommandPing::CommandPing(int64_t seq_value, std::string peer_id, std::string stream_url,
                         uint64_t now_seconds)
    : PtlCommand(kPtlIdPing),
      seq(static_cast<uint64_t>(seq_value)),
      peer(std::move(peer_id)),
      url(std::move(stream_url)),
      time(now_seconds) {}

// The signed sequence number given to the constructor travels as its two's complement bits: -1
// goes out as eight 0xff bytes.
int CommandPing::encode_body(PtlWriter& w) const {
  if (int rc = w.u64(seq)) return rc;
  if (int rc = w.string(peer)) return rc;
  if (int rc = w.string(url)) return rc;
  return w.u64(time);
}

int CommandPing::decode_body(PtlReader& r) {
  CommandPing d;
  if (int rc = r.u64(d.seq)) return rc;
  if (int rc = r.string(d.peer)) return rc;
  if (int rc = r.string(d.url)) return rc;
  if (int rc = r.u64(d.time)) return rc;
  seq = d.seq;
  peer = std::move(d.peer);
  url = std::move(d.url);
  time = d.time;
  return 0;
}

// The command id is a parameter, so commands with different ids can share this one body layout.
PtlChunkNeed::PtlChunkNeed(uint8_t command_id, int64_t seq_value, std::string peer_id,
                           std::string stream_url, uint32_t chunk, uint32_t pieces)
    : PtlCommand(command_id),
      seq(static_cast<uint64_t>(seq_value)),
      peer(std::move(peer_id)),
      url(std::move(stream_url)),
      chunk_id(chunk),
      need_piece(pieces) {}

int PtlChunkNeed::encode_body(PtlWriter& w) const {
  if (int rc = w.u64(seq)) return rc;
  if (int rc = w.string(peer)) return rc;
  if (int rc = w.string(url)) return rc;
  if (int rc = w.u32(chunk_id)) return rc;
  return w.u32(need_piece);
}

// Reads into locals and commits at the end. A string count larger than the bytes left is caught
// inside the reader, before a member has changed.
int PtlChunkNeed::decode_body(PtlReader& r) {
  uint64_t s = 0;
  std::string p, u;
  uint32_t chunk = 0, need = 0;
  if (int rc = r.u64(s)) return rc;
  if (int rc = r.string(p)) return rc;
  if (int rc = r.string(u)) return rc;
  if (int rc = r.u32(chunk)) return rc;
  if (int rc = r.u32(need)) return rc;
  seq = s;
  peer = std::move(p);
  url = std::move(u);
  chunk_id = chunk;
  need_piece = need;
  return 0;
}

CommandFPieceRequest::CommandFPieceRequest(int64_t seq_value, std::string peer_id,
                                           std::string stream_url, std::string stream_url2,
                                           uint32_t start_chunk, uint32_t flag_value)
    : PtlCommand(kPtlIdFPieceRequest),
      seq(static_cast<uint64_t>(seq_value)),
      peer(std::move(peer_id)),
      url(std::move(stream_url)),
      url2(std::move(stream_url2)),
      start_chunk_id(start_chunk),
      flag(flag_value) {}

// url and url2 each have their own count, so an empty url2 still takes 4 bytes and the two fields
// after it keep their place in the order.
int CommandFPieceRequest::encode_body(PtlWriter& w) const {
  if (int rc = w.u64(seq)) return rc;
  if (int rc = w.string(peer)) return rc;
  if (int rc = w.string(url)) return rc;
  if (int rc = w.string(url2)) return rc;
  if (int rc = w.u32(start_chunk_id)) return rc;
  return w.u32(flag);
}

int CommandFPieceRequest::decode_body(PtlReader& r) {
  CommandFPieceRequest d;
  if (int rc = r.u64(d.seq)) return rc;
  if (int rc = r.string(d.peer)) return rc;
  if (int rc = r.string(d.url)) return rc;
  if (int rc = r.string(d.url2)) return rc;
  if (int rc = r.u32(d.start_chunk_id)) return rc;
  if (int rc = r.u32(d.flag)) return rc;
  seq = d.seq;
  peer = std::move(d.peer);
  url = std::move(d.url);
  url2 = std::move(d.url2);
  start_chunk_id = d.start_chunk_id;
  flag = d.flag;
  return 0;
}

CommandFPieceEx::CommandFPieceEx(uint64_t seq_value, uint32_t chunk,
                                 std::vector<PtlPiece> chunk_pieces)
    : PtlCommand(kPtlIdFPieceEx), seq(seq_value), chunk_id(chunk), pieces(std::move(chunk_pieces)) {}

// The fixed 16 bytes are seq (8), chunk_id (4) and the piece count (4). Each piece adds its index
// and length, 8 bytes, plus its data: two pieces of 864 bytes give 16 + 2 x 872 = 1760. This sum
// must follow any change in encode_body.
size_t CommandFPieceEx::body_length() const {
  size_t n = 16;
  for (const PtlPiece& p : pieces) n += 8 + size_t{p.length};
  return n;
}

int CommandFPieceEx::encode_body(PtlWriter& w) const {
  // The count goes out as a u32, so a longer list is refused before the cast below could cut it
  // down.
  if (static_cast<uint64_t>(pieces.size()) > UINT32_MAX) return kPtlErrShort;
  if (int rc = w.u64(seq)) return rc;
  if (int rc = w.u32(chunk_id)) return rc;
  if (int rc = w.u32(static_cast<uint32_t>(pieces.size()))) return rc;
  for (const PtlPiece& p : pieces) {
    if (int rc = w.u32(p.index)) return rc;
    if (int rc = w.u32(p.length)) return rc;
    // A piece with a length but a null data pointer ends the encoding here with kPtlErrNoData. A
    // piece of length 0 may have null data.
    if (int rc = w.bytes(p.data, p.length)) return rc;
  }
  return 0;
}

int CommandFPieceEx::decode_body(PtlReader& r) {
  uint64_t s = 0;
  uint32_t chunk = 0, count = 0;
  if (int rc = r.u64(s)) return rc;
  if (int rc = r.u32(chunk)) return rc;
  if (int rc = r.u32(count)) return rc;
  // Each piece takes at least 8 bytes: a count beyond that cannot be real,
  // and must not size the vector.
  if (count > r.left() / 8) return kPtlErrShort;
  std::vector<PtlPiece> got;
  // The check above bounds this allocation by the message size: with 80 bytes left, at most 10
  // entries are reserved.
  got.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    PtlPiece p;
    if (int rc = r.u32(p.index)) return rc;
    if (int rc = r.u32(p.length)) return rc;
    // Takes a pointer into the message instead of copying, so the buffer passed to decode must
    // stay alive and unchanged while the pieces are in use. A length beyond the bytes left fails
    // here and drops the pieces gathered so far.
    if (int rc = r.bytes(p.length, p.data)) return rc;
    got.push_back(p);
  }
  seq = s;
  chunk_id = chunk;
  // Replaces the earlier list rather than adding to it; a count of 0 leaves it empty.
  pieces = std::move(got);
  return 0;
}

CommandOssSwitch::CommandOssSwitch(uint64_t seq_value, std::string str1_value,
                                   std::string str2_value)
    : PtlCommand(kPtlIdOssSwitch),
      seq(seq_value),
      str1(std::move(str1_value)),
      str2(std::move(str2_value)) {}

int CommandOssSwitch::encode_body(PtlWriter& w) const {
  if (int rc = w.u64(seq)) return rc;
  if (int rc = w.string(str1)) return rc;
  return w.string(str2);
}

// The shortest valid body is 16 bytes, seq and two zero counts. If the second string is cut off,
// str1 keeps its old value too.
int CommandOssSwitch::decode_body(PtlReader& r) {
  uint64_t s = 0;
  std::string a, b;
  if (int rc = r.u64(s)) return rc;
  if (int rc = r.string(a)) return rc;
  if (int rc = r.string(b)) return rc;
  seq = s;
  str1 = std::move(a);
  str2 = std::move(b);
  return 0;
}

}  // namespace lumora
