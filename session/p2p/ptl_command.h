// Peer commands: the small binary messages peers of one stream exchange, each
// the payload of one "onRecvBytes" message. Every message is a 5-byte header
// (u32 version, u8 command id) and a body laid out by command; all integers
// are big-endian, a string is a u32 byte count and that many bytes.
//
// Every command encodes and decodes in both directions: the SDK sends
// handshake, ping, interest, missing-data and piece requests and receives
// handshake answers, pieces and source switches; a serving peer does the
// reverse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "session/p2p/ptl_codec.h"

namespace lumora {

constexpr uint32_t kPtlVersion = 50;
constexpr size_t kPtlHeaderSize = 5;

enum : uint8_t {
  kPtlIdHandshake = '7',
  kPtlIdHandshakeResp = '8',
  kPtlIdPing = '<',
  kPtlIdFInterested = 'L',
  kPtlIdFmissdata = 'I',
  kPtlIdFPieceRequest = 'F',
  kPtlIdFPieceEx = 'J',
  kPtlIdOssSwitch = 'K',
};

class PtlCommand {
 public:
  virtual ~PtlCommand() = default;

  // 50 for every command built here; the received value after a decode.
  uint32_t version() const { return version_; }
  uint8_t id() const { return id_; }

  // Bytes after the header; a message is kPtlHeaderSize + body_length().
  virtual size_t body_length() const = 0;
  size_t message_length() const { return kPtlHeaderSize + body_length(); }

  // Writes the header and the body into buf (size bytes, normally the
  // message length). 0, kPtlErrShort or kPtlErrNoData.
  int encode(uint8_t* buf, size_t size) const;
  // Reads a whole message. The version is kept but not checked, the id byte
  // is not compared (the receiver picks the class by it), trailing bytes are
  // ignored. 0 or kPtlErrShort; a failed body logs a STATE line and leaves
  // the command unchanged.
  int decode(const uint8_t* buf, size_t size);

 protected:
  explicit PtlCommand(uint8_t command_id) : id_(command_id) {}
  PtlCommand(const PtlCommand&) = default;
  PtlCommand& operator=(const PtlCommand&) = default;

  virtual int encode_body(PtlWriter& w) const = 0;
  virtual int decode_body(PtlReader& r) = 0;

 private:
  uint32_t version_ = kPtlVersion;
  uint8_t id_;
};

// The command id of a message (byte 4), or -1 when it is shorter than a header.
int ptl_peek_id(const uint8_t* buf, size_t size);

// An empty command of the class for a received id; null for unknown ids.
std::unique_ptr<PtlCommand> ptl_make_command(uint8_t id);

// Encodes a whole message into out (resized to the message length).
int ptl_encode(const PtlCommand& cmd, std::vector<uint8_t>& out);

// Seq fields: the connection's number in the P2P session, sent sign-extended
// to 64 bits. In commands a serving peer sends, the leading u64 is its own.

// '7': a client introduces itself to a serving peer.
class CommandHandshake final : public PtlCommand {
 public:
  CommandHandshake() : PtlCommand(kPtlIdHandshake) {}
  CommandHandshake(int64_t seq_value, std::string peer_id, std::string stream_url,
                   uint8_t flag_value = 1, std::string extra_text = {});

  size_t body_length() const override { return 24 + peer.size() + url.size() + extra.size(); }

  uint64_t seq = 0;
  std::string peer;   // the target peer's id (hex text)
  std::string url;    // the stream URL
  uint8_t flag = 1;
  std::string extra;  // empty
  // followed on the wire by 3 zero bytes (read and not checked)

 private:
  int encode_body(PtlWriter& w) const override;
  int decode_body(PtlReader& r) override;
};

// '8': the serving peer's answer; only uid (its source id) is used.
class CommandHandshakeResp final : public PtlCommand {
 public:
  CommandHandshakeResp() : PtlCommand(kPtlIdHandshakeResp) {}
  CommandHandshakeResp(uint64_t seq_value, uint32_t u32, uint8_t u8, std::string str, uint64_t u64,
                       std::string source_uid);

  size_t body_length() const override { return 29 + str_value.size() + uid.size(); }

  uint64_t seq = 0;
  uint32_t u32_value = 0;
  uint8_t u8_value = 0;
  std::string str_value;
  uint64_t u64_value = 0;
  std::string uid;

 private:
  int encode_body(PtlWriter& w) const override;
  int decode_body(PtlReader& r) override;
};

// '<': keep-alive, every 15 s; needs no answer.
class CommandPing final : public PtlCommand {
 public:
  CommandPing() : PtlCommand(kPtlIdPing) {}
  CommandPing(int64_t seq_value, std::string peer_id, std::string stream_url, uint64_t now_seconds);

  size_t body_length() const override { return 24 + peer.size() + url.size(); }

  uint64_t seq = 0;
  std::string peer;
  std::string url;
  uint64_t time = 0;  // seconds since the Unix epoch

 private:
  int encode_body(PtlWriter& w) const override;
  int decode_body(PtlReader& r) override;
};

// Shared layout of 'L' and 'I': seq, peer, url, chunk id, need piece.
class PtlChunkNeed : public PtlCommand {
 public:
  size_t body_length() const override { return 24 + peer.size() + url.size(); }

  uint64_t seq = 0;
  std::string peer;
  std::string url;
  uint32_t chunk_id = 0;
  uint32_t need_piece = 0;

 protected:
  explicit PtlChunkNeed(uint8_t command_id) : PtlCommand(command_id) {}
  PtlChunkNeed(uint8_t command_id, int64_t seq_value, std::string peer_id, std::string stream_url,
               uint32_t chunk, uint32_t pieces);

 private:
  int encode_body(PtlWriter& w) const override;
  int decode_body(PtlReader& r) override;
};

// 'L': from chunk_id on, send need_piece pieces of every chunk.
class CommandFInterested final : public PtlChunkNeed {
 public:
  CommandFInterested() : PtlChunkNeed(kPtlIdFInterested) {}
  CommandFInterested(int64_t seq_value, std::string peer_id, std::string stream_url, uint32_t chunk,
                     uint32_t pieces)
      : PtlChunkNeed(kPtlIdFInterested, seq_value, std::move(peer_id), std::move(stream_url), chunk,
                     pieces) {}
};

// 'I': send need_piece further pieces of chunk chunk_id.
class CommandFmissdata final : public PtlChunkNeed {
 public:
  CommandFmissdata() : PtlChunkNeed(kPtlIdFmissdata) {}
  CommandFmissdata(int64_t seq_value, std::string peer_id, std::string stream_url, uint32_t chunk,
                   uint32_t pieces)
      : PtlChunkNeed(kPtlIdFmissdata, seq_value, std::move(peer_id), std::move(stream_url), chunk,
                     pieces) {}
};

// 'F': asks for the stream from start_chunk_id on; the URL goes twice.
class CommandFPieceRequest final : public PtlCommand {
 public:
  CommandFPieceRequest() : PtlCommand(kPtlIdFPieceRequest) {}
  CommandFPieceRequest(int64_t seq_value, std::string peer_id, std::string stream_url,
                       std::string stream_url2, uint32_t start_chunk, uint32_t flag_value = 1);

  size_t body_length() const override { return 28 + peer.size() + url.size() + url2.size(); }

  uint64_t seq = 0;
  std::string peer;
  std::string url;
  std::string url2;
  uint32_t start_chunk_id = 0;
  uint32_t flag = 1;

 private:
  int encode_body(PtlWriter& w) const override;
  int decode_body(PtlReader& r) override;
};

// One piece of a chunk: a RaptorQ encoding symbol. data views length bytes
// owned elsewhere: the received message after a decode, the sender's symbol
// store when encoding.
struct PtlPiece {
  uint32_t index = 0;  // the symbol identifier
  uint32_t length = 0;
  const uint8_t* data = nullptr;
};

// 'J': pieces of one chunk. A decoded command points into the buffer it was
// decoded from, which must outlive it.
class CommandFPieceEx final : public PtlCommand {
 public:
  CommandFPieceEx() : PtlCommand(kPtlIdFPieceEx) {}
  CommandFPieceEx(uint64_t seq_value, uint32_t chunk, std::vector<PtlPiece> chunk_pieces);

  size_t body_length() const override;

  uint64_t seq = 0;
  uint32_t chunk_id = 0;
  std::vector<PtlPiece> pieces;

 private:
  int encode_body(PtlWriter& w) const override;
  int decode_body(PtlReader& r) override;
};

// 'K': the serving peer sends the play back to the CDN; its fields are unused.
class CommandOssSwitch final : public PtlCommand {
 public:
  CommandOssSwitch() : PtlCommand(kPtlIdOssSwitch) {}
  CommandOssSwitch(uint64_t seq_value, std::string str1_value, std::string str2_value);

  size_t body_length() const override { return 16 + str1.size() + str2.size(); }

  uint64_t seq = 0;
  std::string str1;
  std::string str2;

 private:
  int encode_body(PtlWriter& w) const override;
  int decode_body(PtlReader& r) override;
};

}  // namespace lumora
