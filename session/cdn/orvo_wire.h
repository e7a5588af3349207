// The orvo wire format between the SDK and a CDN edge (TCP): packages of a
// 5-byte header (type, 32-bit big-endian body length) and a body; the
// request and response messages in Protocol Buffers encoding; the chunk
// package with its fixed header. The chunk types and the layout of a chunk's
// data are session/source/chunk.h's. Every function here works over a bounded
// range: data and size in, a result or -1 out; nothing reads or writes past
// the range it was given, nothing keeps state. The only side effect is the
// log line a few decoders write when they fail, so callers add none. Both
// directions of everything are here, so the SDK's session and the lab's
// edge double share one codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "session/source/chunk.h"

namespace lumora {

// Package types.
constexpr uint8_t kOrvoResponse = 1;  // server -> client, response message
constexpr uint8_t kOrvoRequest = 2;   // client -> server, request message
constexpr uint8_t kOrvoClose = 4;     // server -> client, the server ends the stream
constexpr uint8_t kOrvoChunk = 6;     // server -> client, one chunk
constexpr uint8_t kOrvoPiece = 8;     // server -> client, ignored

// Chunk types carried in a chunk package, under their wire names.
constexpr uint8_t kChunkTypeMetadata = kChunkMetadata;
constexpr uint8_t kChunkTypeVideoHeader = kChunkVideoHeader;
constexpr uint8_t kChunkTypeAudioHeader = kChunkAudioHeader;
constexpr uint8_t kChunkTypeKeyPosition = kChunkKeyPosition;
constexpr uint8_t kChunkTypeStreamData = kChunkStreamData;
constexpr uint8_t kChunkTypeChangeSource = kChunkChangeSource;

constexpr size_t kOrvoHeaderSize = 5;
// Largest body accepted from a server; a larger announced length fails the
// connection instead of letting the receive buffer grow without bound.
constexpr uint32_t kOrvoMaxBodyLength = 4u << 20;
// The request package (header and body) is built in an area of this size.
constexpr size_t kOrvoRequestArea = 2048;
// Longest message text of a response.
constexpr size_t kOrvoMaxResponseText = 2047;
// Chunk package body: type, chunk id, data length, extra, then the data.
constexpr size_t kOrvoChunkHeaderSize = 17;
// Stream-data chunk: 4-byte chunk id in front, 3-byte stream-byte count at
// the end (session/source/chunk.h).
constexpr size_t kStreamChunkOverhead = kChunkLayoutOverhead;
// Orvo server port, whatever the stream URL says.
constexpr int kOrvoPort = 3105;

// Response codes that mean success; any other code is a refusal.
inline bool orvo_response_ok(int32_t code) { return code == 200 || code == 206; }

// --- varints (Protocol Buffers base-128: 7 bits a byte, low group first) ---

constexpr size_t kVarintMaxSize = 10;

// Writes v; bytes written, or 0 when room is too small.
size_t varint_encode(uint64_t v, uint8_t* out, size_t room);
// Reads one varint from the front of data; bytes read, or 0 when it does not
// end within size (or within 10 bytes). Bits beyond 64 are dropped.
size_t varint_decode(const uint8_t* data, size_t size, uint64_t* out);
// Bytes varint_encode writes for v.
size_t varint_size(uint64_t v);

// --- package framing ---

// One whole package at the front of a range; body points into that range.
struct OrvoPackage {
  uint8_t type = 0;
  uint32_t body_length = 0;
  const uint8_t* body = nullptr;
};

// Writes a package header for a body of body_length bytes. 0, or -1 when
// room < 5.
int orvo_write_header(uint8_t type, uint32_t body_length, uint8_t* out, size_t room);
// Writes a whole package of any type (close, piece, or bytes a test wants
// sent as they are). Package size, or -1 when it does not fit.
int orvo_encode_package(uint8_t type, const uint8_t* body, size_t body_length, uint8_t* out,
                        size_t room);

// Looks at the front of data[0, size) for one whole package. Returns its
// total size (5 + body length) and fills *out; 0 when more bytes are needed;
// -1 (ERROR logged) when the announced body length exceeds
// kOrvoMaxBodyLength, which fails the connection. The bound is checked as
// soon as the header is there, not when the body has arrived.
int orvo_cut_package(const uint8_t* data, size_t size, OrvoPackage* out);

// Cuts every whole package at the front of data[0, size) and hands each to
// on_package(const orvo_package&) in order. *consumed is the number of bytes
// of the whole packages handled, the caller removes them; a trailing partial
// package stays for the next read. Returns 0; -1 when a header announces too
// long a body; or the first non-zero result of on_package, at once: the
// handler may have destroyed the owner of data, so after a non-zero result
// neither data nor *consumed is touched again.
template <class OnPackage>
int orvo_cut_packages(const uint8_t* data, size_t size, size_t* consumed, OnPackage&& on_package) {
  size_t at = 0;
  *consumed = 0;
  for (;;) {
    OrvoPackage pkg;
    int n = orvo_cut_package(data + at, size - at, &pkg);
    if (n <= 0) return n;
    at += static_cast<size_t>(n);
    *consumed = at;
    int r = on_package(static_cast<const OrvoPackage&>(pkg));
    if (r != 0) return r;
  }
}

// --- request message (type 2) ---

// Domain, app and stream of a stream URL ("http://" or "https://" first).
// The host is the text up to the first "/" without a ":port" suffix; when it
// is a dotted IPv4 literal the first path segment is the domain instead. The
// next segment is the app, the one after it up to its first "." the stream.
// The query (from the first "?") is not part of the path.
struct OrvoStreamPath {
  std::string domain;
  std::string app;
  std::string stream;
  std::string joined() const { return domain + "/" + app + "/" + stream; }
};

// 0, or -1 when the URL has no domain, no app segment or no stream segment
// containing ".".
int orvo_parse_stream_path(const std::string& url, OrvoStreamPath* out);

// {"stream_param":"Q"} where Q is the URL's query (after its first "?"),
// plus "need_chunk_id=%u" (after an "&" when the query is not empty) when
// need_chunk_id is not 0. The query is copied unescaped.
std::string orvo_parameter_text(const std::string& url, uint32_t need_chunk_id);

// The whole type-2 package: fields 1 (the constant 2), 2 (stream path),
// 3 (parameter text), 4 (empty), in that order. Package size, or -1 when it
// does not fit in min(room, kOrvoRequestArea) bytes.
int orvo_encode_request(const std::string& stream_path, const std::string& parameter_text,
                        uint8_t* out, size_t room);
// The same from a stream URL and the session's need chunk id; -1 also when
// the URL's stream path cannot be built.
int orvo_encode_request_for_url(const std::string& url, uint32_t need_chunk_id, uint8_t* out,
                                size_t room);

struct OrvoRequest {
  std::string stream_path;
  std::string parameter_text;
};

// Decodes a request body strictly as the SDK writes it: exactly the four
// fields in order with one-byte keys, field 1 = 2, field 4 empty, nothing
// after. 0, or -1 for anything else.
int orvo_decode_request(const uint8_t* body, size_t size, OrvoRequest* out);

// Splits a parameter text back into the query Q and the need chunk id (the
// value of the last "need_chunk_id=" item of Q; 0 when there is none). 0, or
// -1 when the text is not {"stream_param":"..."} or the id is not a 32-bit
// decimal.
int orvo_parse_parameter_text(const std::string& text, std::string* query, uint32_t* need_chunk_id);

// --- response message (type 1) ---

struct OrvoResponse {
  int32_t code = 0;  // 0 when the body carries no code: a refusal
  std::string text;
};

// Reads field 1 (code, varint) and field 2 (text); any other key byte is
// passed over by itself. 0, or -1 (DEBUG "Orvo receive RSP type package
// decode fail, bodylen: %d\n" logged here) when a varint does not end inside
// the body or a text is longer than the body or than 2047 bytes.
int orvo_decode_response(const uint8_t* body, size_t size, OrvoResponse* out);

// Body size of a response with a text of text_size bytes (no text field when
// text_size is 0).
size_t orvo_response_body_size(int32_t code, size_t text_size);
// Writes the whole type-1 package; package size, or -1 when it does not fit
// or the text is longer than 2047 bytes.
int orvo_encode_response(int32_t code, const std::string& text, uint8_t* out, size_t room);

// --- chunk package (type 6) ---

// A chunk as it lies in a package body; data points into the body.
struct OrvoChunkView {
  uint8_t type = 0;
  uint32_t chunk_id = 0;
  uint32_t length = 0;  // bytes of data
  uint64_t extra = 0;   // carried unchanged, not interpreted
  const uint8_t* data = nullptr;
};

// 0, or -1 (ERROR logged) when the body is shorter than 17 bytes or its data
// length runs past the body. Bytes after the data are ignored.
int orvo_decode_chunk(const uint8_t* body, size_t size, OrvoChunkView* out);

constexpr size_t orvo_chunk_package_size(uint32_t data_length) {
  return kOrvoHeaderSize + kOrvoChunkHeaderSize + data_length;
}
// Writes the whole type-6 package; package size, or -1 when it does not fit
// or would exceed kOrvoMaxBodyLength.
int orvo_encode_chunk(const OrvoChunkView& chunk, uint8_t* out, size_t room);

// --- change of source (chunk type 99) ---

// The change-of-source text: a JSON object whose members "uid", "ppc" and
// "psize" are strings (the numbers in decimal). 0 with the three read
// (numbers that do not parse read as 0), or -1 when the text is no JSON
// object or a member is missing or not a string.
int orvo_parse_change_source(const std::string& text, std::string* uid, int* ppc, int* psize);

// --- chunk data by type: session/source/chunk.h, under the wire codec's names ---

inline int orvo_encode_key_position(uint64_t position, uint8_t* out, size_t room) {
  return chunk_write_key_position(position, out, room);
}
inline int orvo_decode_key_position(const uint8_t* data, size_t length, uint64_t* position) {
  return chunk_read_key_position(data, length, position);
}
inline int orvo_encode_stream_data(uint32_t chunk_id, const uint8_t* stream, size_t stream_size,
                                   uint8_t* out, size_t length) {
  return chunk_write_stream_layout(out, length, chunk_id, stream, stream_size);
}
inline int orvo_decode_stream_data(const uint8_t* data, size_t length, const uint8_t** stream,
                                   size_t* stream_size) {
  return chunk_read_stream_layout(data, length, stream, stream_size);
}

}  // namespace lumora
