/*
 * Translates peer commands between objects and wire messages. PtlCommand handles the common header
 * and hands the same reader or writer on to the class's encode_body or decode_body, which must go
 * through the fields in the same order. A receiver takes the id with ptl_peek_id, gets an empty
 * object from ptl_make_command and then calls decode on the whole message. A sender fills a
 * command and calls ptl_encode, which sizes the buffer from body_length, so that length has to
 * match what encode_body writes.
 */
#include "session/p2p/ptl_command.h"

#include <utility>

#include "sdk/log.h"

namespace lumora {

// A buffer too small for the message gives an error, but what was written up to then stays in it.
int PtlCommand::encode(uint8_t* buf, size_t size) const {
  PtlWriter w(buf, size);
  w.write32(version_);
  w.write8(id_);
  if (int rc = ptl_status(w.error())) return rc;
  return encode_body(w);
}

int PtlCommand::decode(const uint8_t* buf, size_t size) {
  PtlReader r(buf, size);
  uint32_t ver = r.read32();
  // Read to move on to the body and for the log line only; id_ keeps the value its class was built
  // with, even if this byte differs.
  uint8_t cmd_id = r.read8();
  if (int rc = ptl_status(r.error())) return rc;
  if (int rc = decode_body(r)) {
    log_state("[RTMFP]decode_body fail, version: %u, cmd_id : %d, ret : %d, buffer_len : %u\n",
              ver, cmd_id, rc, static_cast<unsigned>(size));
    return rc;
  }
  // Set after the body has succeeded, so that a failed decode keeps the old version too.
  version_ = ver;
  return 0;
}

// The id follows the four version bytes, hence index 4. The result is an int so that -1 cannot be
// mistaken for an id.
int ptl_peek_id(const uint8_t* buf, size_t size) {
  if (buf == nullptr || size < kPtlHeaderSize) return -1;
  return buf[4];
}

// A new command class needs a case here, or its messages give null. The caller owns the object,
// whose fields hold their defaults until decode.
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
    default: return nullptr;
  }
}

// If body_length came out too small, encode would fail with kPtlErrShort; too large, and surplus
// bytes would be left at the end of the message. On failure out keeps its full size, so the result
// must be checked before it is sent.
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

// The fixed 24 bytes in body_length are 8 for seq, three string counts of 4, the flag and 3 zeros.
// With a 4-byte peer, a 10-byte url and no extra, the body is 38 bytes and the message 43.
int CommandHandshake::encode_body(PtlWriter& w) const {
  w.write64(seq);
  ptl_write_string(w, peer);
  ptl_write_string(w, url);
  w.write8(flag);
  ptl_write_string(w, extra);
  w.write_zeros(3);
  return ptl_status(w.error());
}

// Errors are sticky, so one check after the last read covers every field; a check after each is
// not needed.
int CommandHandshake::decode_body(PtlReader& r) {
  CommandHandshake d;
  d.seq = r.read64();
  d.peer = ptl_read_string(r);
  d.url = ptl_read_string(r);
  d.flag = r.read8();
  d.extra = ptl_read_string(r);
  r.skip(3);
  if (int rc = ptl_status(r.error())) return rc;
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

// Fixed part: 8 + 4 + 1 + 4 + 8 + 4 = 29 bytes, the two 4s beside the strings being their counts.
// A field added here must also be added to body_length and decode_body.
int CommandHandshakeResp::encode_body(PtlWriter& w) const {
  w.write64(seq);
  w.write32(u32_value);
  w.write8(u8_value);
  ptl_write_string(w, str_value);
  w.write64(u64_value);
  ptl_write_string(w, uid);
  return ptl_status(w.error());
}

int CommandHandshakeResp::decode_body(PtlReader& r) {
  CommandHandshakeResp d;
  d.seq = r.read64();
  d.u32_value = r.read32();
  d.u8_value = r.read8();
  d.str_value = ptl_read_string(r);
  d.u64_value = r.read64();
  d.uid = ptl_read_string(r);
  if (int rc = ptl_status(r.error())) return rc;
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

// Fixed part: two 8-byte integers and two string counts, 24 bytes.
int CommandPing::encode_body(PtlWriter& w) const {
  w.write64(seq);
  ptl_write_string(w, peer);
  ptl_write_string(w, url);
  w.write64(time);
  return ptl_status(w.error());
}

int CommandPing::decode_body(PtlReader& r) {
  CommandPing d;
  d.seq = r.read64();
  d.peer = ptl_read_string(r);
  d.url = ptl_read_string(r);
  d.time = r.read64();
  if (int rc = ptl_status(r.error())) return rc;
  seq = d.seq;
  peer = std::move(d.peer);
  url = std::move(d.url);
  time = d.time;
  return 0;
}

// The derived class passes its own id, which is all that tells 'L' and 'I' apart on the wire. A
// negative seq wraps to its 64-bit two's complement form, so -1 is sent as eight 0xFF bytes.
PtlChunkNeed::PtlChunkNeed(uint8_t command_id, int64_t seq_value, std::string peer_id,
                           std::string stream_url, uint32_t chunk, uint32_t pieces)
    : PtlCommand(command_id),
      seq(static_cast<uint64_t>(seq_value)),
      peer(std::move(peer_id)),
      url(std::move(stream_url)),
      chunk_id(chunk),
      need_piece(pieces) {}

int PtlChunkNeed::encode_body(PtlWriter& w) const {
  w.write64(seq);
  ptl_write_string(w, peer);
  ptl_write_string(w, url);
  w.write32(chunk_id);
  w.write32(need_piece);
  return ptl_status(w.error());
}

// Locals take the place of the temporary command used in the other classes: the members are
// touched only after the error check.
int PtlChunkNeed::decode_body(PtlReader& r) {
  uint64_t s = r.read64();
  std::string p = ptl_read_string(r);
  std::string u = ptl_read_string(r);
  uint32_t chunk = r.read32();
  uint32_t need = r.read32();
  if (int rc = ptl_status(r.error())) return rc;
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

// Fixed part: 8 for seq, three string counts of 4 and two 4-byte integers, 28 bytes. Both URLs are
// written in full even when they are equal.
int CommandFPieceRequest::encode_body(PtlWriter& w) const {
  w.write64(seq);
  ptl_write_string(w, peer);
  ptl_write_string(w, url);
  ptl_write_string(w, url2);
  w.write32(start_chunk_id);
  w.write32(flag);
  return ptl_status(w.error());
}

int CommandFPieceRequest::decode_body(PtlReader& r) {
  CommandFPieceRequest d;
  d.seq = r.read64();
  d.peer = ptl_read_string(r);
  d.url = ptl_read_string(r);
  d.url2 = ptl_read_string(r);
  d.start_chunk_id = r.read32();
  d.flag = r.read32();
  if (int rc = ptl_status(r.error())) return rc;
  seq = d.seq;
  peer = std::move(d.peer);
  url = std::move(d.url);
  url2 = std::move(d.url2);
  start_chunk_id = d.start_chunk_id;
  flag = d.flag;
  return 0;
}

// Only the piece records are moved in. The symbol bytes they point at are not copied and must stay
// valid until the command has been encoded.
CommandFPieceEx::CommandFPieceEx(uint64_t seq_value, uint32_t chunk,
                                 std::vector<PtlPiece> chunk_pieces)
    : PtlCommand(kPtlIdFPieceEx), seq(seq_value), chunk_id(chunk), pieces(std::move(chunk_pieces)) {}

// 16 bytes for seq, chunk id and piece count, then 8 for each piece's index and length besides its
// data. Pieces of 100 and 60 bytes make 16 + 108 + 68 = 192.
size_t CommandFPieceEx::body_length() const {
  size_t n = 16;
  for (const PtlPiece& p : pieces) n += 8 + size_t{p.length};
  return n;
}

int CommandFPieceEx::encode_body(PtlWriter& w) const {
  // The count field has 32 bits; a larger list would be cut to a wrong count by the cast below.
  if (static_cast<uint64_t>(pieces.size()) > UINT32_MAX) return kPtlErrShort;
  w.write64(seq);
  w.write32(chunk_id);
  w.write32(static_cast<uint32_t>(pieces.size()));
  for (const PtlPiece& p : pieces) {
    w.write32(p.index);
    w.write32(p.length);
    w.write_bytes(p.data, p.length);
  }
  return ptl_status(w.error());
}

int CommandFPieceEx::decode_body(PtlReader& r) {
  uint64_t s = r.read64();
  uint32_t chunk = r.read32();
  uint32_t count = r.read32();
  if (int rc = ptl_status(r.error())) return rc;
  // Each piece takes at least 8 bytes: a count beyond that cannot be real,
  // and must not size the vector.
  if (count > r.available() / 8) return kPtlErrShort;
  // Collected apart from the member, so pieces from an earlier decode survive if this one fails
  // partway.
  std::vector<PtlPiece> got;
  got.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    PtlPiece p;
    p.index = r.read32();
    p.length = r.read32();
    p.data = r.read_bytes(p.length);
    // Checked for each piece, because the count test above allows only for the 8-byte piece
    // headers: a length can still run past the end of the message. Stopping here keeps a piece
    // without its data out of the list.
    if (int rc = ptl_status(r.error())) return rc;
    got.push_back(p);
  }
  seq = s;
  chunk_id = chunk;
  pieces = std::move(got);
  return 0;
}

CommandOssSwitch::CommandOssSwitch(uint64_t seq_value, std::string str1_value,
                                   std::string str2_value)
    : PtlCommand(kPtlIdOssSwitch),
      seq(seq_value),
      str1(std::move(str1_value)),
      str2(std::move(str2_value)) {}

// The fixed 16 bytes are seq and two string counts, so a switch with both strings empty is a
// 21-byte message.
int CommandOssSwitch::encode_body(PtlWriter& w) const {
  w.write64(seq);
  ptl_write_string(w, str1);
  ptl_write_string(w, str2);
  return ptl_status(w.error());
}

// Both strings must be readable for the decode to succeed, though either may be empty.
int CommandOssSwitch::decode_body(PtlReader& r) {
  uint64_t s = r.read64();
  std::string a = ptl_read_string(r);
  std::string b = ptl_read_string(r);
  if (int rc = ptl_status(r.error())) return rc;
  seq = s;
  str1 = std::move(a);
  str2 = std::move(b);
  return 0;
}

}  // namespace lumora
