/*
 * Turns stream URLs, requests, responses and chunks into length-prefixed packages and back. The
 * message encoders leave room for the header, write the body through a BinaryWriter, check its
 * error state and only then fill in the header with the length reached; a chunk's size is known
 * beforehand, so it is written front to back. On receipt orvo_cut_package isolates one package,
 * and the decoder for its type reads the body. Package and chunk views point into the caller's
 * buffer, which must outlive them. The request decoder insists on one exact encoding, while the
 * response decoder takes its fields in any order.
 */
#include "session/cdn/orvo_wire.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>

#include "sdk/byte_io.h"
#include "sdk/log.h"

namespace lumora {

namespace {

// Protocol Buffers keys (field number x 8 + wire type) of both messages.
constexpr uint8_t kKeyField1Varint = 0x08;
constexpr uint8_t kKeyField2Bytes = 0x12;
constexpr uint8_t kKeyField3Bytes = 0x1A;
constexpr uint8_t kKeyField4Bytes = 0x22;
constexpr uint64_t kRequestVersion = 2;

constexpr char kParamPrefix[] = "{\"stream_param\":\"";
constexpr char kParamSuffix[] = "\"}";
constexpr char kNeedChunkId[] = "need_chunk_id=";

void put_varint(BinaryWriter& w, uint64_t v) {
  // Ten bytes hold the longest 64-bit varint, so varint_encode cannot return 0 here.
  uint8_t tmp[kVarintMaxSize];
  w.write_bytes(tmp, varint_encode(v, tmp, sizeof tmp));
}

void put_bytes_field(BinaryWriter& w, uint8_t key, const std::string& s) {
  w.write8(key);
  put_varint(w, s.size());
  w.write_bytes(s.data(), s.size());
}

// One varint at the reader's position; its size (the reader moves past it),
// or 0 when it does not end inside the range.
size_t take_varint(BinaryReader& r, uint64_t* v) {
  // A failed decode gives n = 0, so the skip leaves the reader where it was.
  size_t n = varint_decode(r.current(), r.available(), v);
  r.skip(n);
  return n;
}

// The strict request decoder's steps: only the expected key, and only the
// shortest varint encoding, as the SDK writes them.
bool take_key(BinaryReader& r, uint8_t k) {
  if (r.available() == 0 || r.peek8() != k) return false;
  r.skip(1);
  return true;
}

// A padded encoding is refused by comparing the bytes read with the minimum for the value: 82 00
// decodes to 2 but takes two bytes where one is enough.
bool take_shortest_varint(BinaryReader& r, uint64_t* v) {
  size_t n = varint_decode(r.current(), r.available(), v);
  if (n == 0 || n != varint_size(*v)) return false;
  r.skip(n);
  return true;
}

bool take_bytes_field(BinaryReader& r, uint8_t k, std::string* s) {
  uint64_t n = 0;
  // The length is compared with what is left while still 64 bits wide, so the narrowing to size_t
  // below cannot change it.
  if (!take_key(r, k) || !take_shortest_varint(r, &n) || n > r.available()) return false;
  *s = r.read_string(static_cast<size_t>(n));
  return true;
}

bool is_ipv4_literal(const std::string& host) {
  int parts = 0;
  size_t at = 0;
  for (;;) {
    size_t end = host.find('.', at);
    std::string part = host.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return parts == 4;
}

// The next "/"-delimited segment of path from *at on; moves *at past it.
std::string next_segment(const std::string& path, size_t* at) {
  // After the last segment *at is one past the end of path, where substr would throw. This check
  // turns further calls into empty segments, which the caller reports as a missing part.
  if (*at > path.size()) return std::string();
  size_t end = path.find('/', *at);
  if (end == std::string::npos) end = path.size();
  std::string seg = path.substr(*at, end - *at);
  *at = end + 1;
  return seg;
}

// Scheme length of an http:// or https:// URL, or 0.
size_t scheme_length(const std::string& url) {
  if (url.compare(0, 7, "http://") == 0) return 7;
  if (url.compare(0, 8, "https://") == 0) return 8;
  return 0;
}

bool parse_u32(const std::string& s, uint32_t* out) {
  // Ten digits are enough for any 32-bit value and keep the 64-bit sum from overflowing;
  // 4294967295 passes and 4294967296 fails the range check below.
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Logs and returns -1 in one step, so that each failing exit of orvo_decode_response reports the
// whole body's size in the same way.
int response_fail(size_t size) {
  log_debug("Orvo receive RSP type package decode fail, bodylen: %d\n", static_cast<int>(size));
  return -1;
}

}  // namespace

size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

size_t varint_encode(uint64_t v, uint8_t* out, size_t room) {
  size_t n = varint_size(v);
  if (n > room) return 0;
  // All bytes but the last carry the continuation bit. For 300, n is 2: the first byte is AC (low
  // seven bits 2C plus 80), then v becomes 2 and is written as 02.
  for (size_t i = 0; i + 1 < n; ++i) {
    out[i] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n - 1] = static_cast<uint8_t>(v);
  return n;
}

size_t varint_decode(const uint8_t* data, size_t size, uint64_t* out) {
  uint64_t v = 0;
  // The ten-byte limit also keeps the shift at 63 or less. AC 02 gives 2C + (2 << 7) = 300. When
  // no final byte is found, *out stays untouched.
  for (size_t i = 0; i < size && i < kVarintMaxSize; ++i) {
    v |= static_cast<uint64_t>(data[i] & 0x7F) << (7 * i);
    if ((data[i] & 0x80) == 0) {
      *out = v;
      return i + 1;
    }
  }
  return 0;
}

int orvo_write_header(uint8_t type, uint32_t body_length, uint8_t* out, size_t room) {
  if (room < kOrvoHeaderSize) return -1;
  out[0] = type;
  write_u32_be(out + 1, body_length);
  return 0;
}

int orvo_encode_package(uint8_t type, const uint8_t* body, size_t body_length, uint8_t* out,
                        size_t room) {
  // The room test comes first because the subtraction after it would wrap for a smaller room. The
  // INT32_MAX bound keeps the returned total positive as an int.
  if (room < kOrvoHeaderSize || body_length > room - kOrvoHeaderSize ||
      body_length > static_cast<size_t>(INT32_MAX) - kOrvoHeaderSize) {
    return -1;
  }
  orvo_write_header(type, static_cast<uint32_t>(body_length), out, room);
  // An empty body may come with a null pointer, which must not be passed to memcpy.
  if (body_length != 0) std::memcpy(out + kOrvoHeaderSize, body, body_length);
  return static_cast<int>(kOrvoHeaderSize + body_length);
}

int orvo_cut_package(const uint8_t* data, size_t size, OrvoPackage* out) {
  if (size < kOrvoHeaderSize) return 0;
  uint32_t length = read_u32_be(data + 1);
  if (length > kOrvoMaxBodyLength) {
    log_error("orvo package body too long, type:%d, bodylen:%u\n", data[0], length);
    return -1;
  }
  // Cannot wrap, since size was found to hold a header above. With 104 bytes and an announced
  // length of 100 the package is one byte short, so the answer is 0 and *out is not filled.
  if (size - kOrvoHeaderSize < length) return 0;
  out->type = data[0];
  out->body_length = length;
  out->body = data + kOrvoHeaderSize;
  return static_cast<int>(kOrvoHeaderSize + length);
}

int orvo_parse_stream_path(const std::string& url, OrvoStreamPath* out) {
  size_t start = scheme_length(url);
  if (start == 0) return -1;
  // The query is cut off before anything else, so a "/", ":" or "." inside it cannot shift the
  // host or the segments.
  size_t query = url.find('?', start);
  std::string rest =
      url.substr(start, query == std::string::npos ? std::string::npos : query - start);
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return -1;
  std::string host = rest.substr(0, slash);
  host = host.substr(0, host.find(':'));
  std::string path = rest.substr(slash + 1);
  size_t at = 0;
  OrvoStreamPath p;
  p.domain = is_ipv4_literal(host) ? next_segment(path, &at) : host;
  p.app = next_segment(path, &at);
  std::string seg = next_segment(path, &at);
  // The first dot ends the name, so "s1.hd.flv" gives "s1". A segment without a dot is refused.
  size_t dot = seg.find('.');
  if (dot == std::string::npos) return -1;
  p.stream = seg.substr(0, dot);
  if (p.domain.empty() || p.app.empty() || p.stream.empty()) return -1;
  *out = std::move(p);
  return 0;
}

// For a URL ending in "?a=1" and an id of 77 the text is {"stream_param":"a=1&need_chunk_id=77"}.
// orvo_parse_parameter_text undoes the wrapping but leaves the id item in the query it returns.
std::string orvo_parameter_text(const std::string& url, uint32_t need_chunk_id) {
  size_t mark = url.find('?');
  std::string q = mark == std::string::npos ? std::string() : url.substr(mark + 1);
  if (need_chunk_id != 0) {
    if (!q.empty()) q += '&';
    q += kNeedChunkId + std::to_string(need_chunk_id);
  }
  return kParamPrefix + q + kParamSuffix;
}

int orvo_encode_request(const std::string& stream_path, const std::string& parameter_text,
                        uint8_t* out, size_t room) {
  // The limit covers header and body together, so a larger room still leaves at most 2048 - 5 =
  // 2043 bytes for the body.
  size_t area = room < kOrvoRequestArea ? room : kOrvoRequestArea;
  if (area < kOrvoHeaderSize) return -1;
  BinaryWriter w(out + kOrvoHeaderSize, area - kOrvoHeaderSize);
  w.write8(kKeyField1Varint);
  put_varint(w, kRequestVersion);
  put_bytes_field(w, kKeyField2Bytes, stream_path);
  put_bytes_field(w, kKeyField3Bytes, parameter_text);
  // The empty field still takes two bytes, the key and a zero length; orvo_decode_request fails
  // without them.
  put_bytes_field(w, kKeyField4Bytes, std::string());
  // The writes above go unchecked, so this test must come before the position is used as the body
  // length.
  if (w.error() != kIoOk) return -1;
  orvo_write_header(kOrvoRequest, static_cast<uint32_t>(w.position()), out, area);
  return static_cast<int>(kOrvoHeaderSize + w.position());
}

int orvo_encode_request_for_url(const std::string& url, uint32_t need_chunk_id, uint8_t* out,
                                size_t room) {
  OrvoStreamPath path;
  if (orvo_parse_stream_path(url, &path) != 0) return -1;
  return orvo_encode_request(path.joined(), orvo_parameter_text(url, need_chunk_id), out, room);
}

int orvo_decode_request(const uint8_t* body, size_t size, OrvoRequest* out) {
  BinaryReader r(body, size);
  uint64_t version = 0;
  // Filled locally and moved out at the end, so a refused body leaves *out as it was.
  OrvoRequest req;
  std::string empty;
  if (!take_key(r, kKeyField1Varint) || !take_shortest_varint(r, &version) ||
      version != kRequestVersion)
    return -1;
  if (!take_bytes_field(r, kKeyField2Bytes, &req.stream_path)) return -1;
  if (!take_bytes_field(r, kKeyField3Bytes, &req.parameter_text)) return -1;
  if (!take_bytes_field(r, kKeyField4Bytes, &empty) || !empty.empty() || r.available() != 0)
    return -1;
  *out = std::move(req);
  return 0;
}

int orvo_parse_parameter_text(const std::string& text, std::string* query,
                              uint32_t* need_chunk_id) {
  const size_t pre = sizeof kParamPrefix - 1;
  const size_t suf = sizeof kParamSuffix - 1;
  // The length test keeps prefix and suffix from overlapping and the subtraction below from
  // wrapping. sizeof counts the terminating zero of the literals, hence the - 1 above.
  if (text.size() < pre + suf || text.compare(0, pre, kParamPrefix) != 0 ||
      text.compare(text.size() - suf, suf, kParamSuffix) != 0) {
    return -1;
  }
  std::string q = text.substr(pre, text.size() - pre - suf);
  uint32_t id = 0;
  const size_t name = sizeof kNeedChunkId - 1;
  // Running up to and including q.size() handles an empty last item, and compare accepts that
  // position. In "a=1&need_chunk_id=77" the second item starts at 4 and yields 77. An item with
  // nothing after "=" makes the whole parse fail, and a later id replaces an earlier one.
  for (size_t at = 0; at <= q.size();) {
    size_t end = q.find('&', at);
    if (end == std::string::npos) end = q.size();
    if (q.compare(at, name, kNeedChunkId) == 0 && end - at >= name &&
        !parse_u32(q.substr(at + name, end - at - name), &id)) {
      return -1;
    }
    at = end + 1;
  }
  *query = std::move(q);
  *need_chunk_id = id;
  return 0;
}

int orvo_decode_response(const uint8_t* body, size_t size, OrvoResponse* out) {
  OrvoResponse rsp;
  BinaryReader r(body, size);
  // Fields may repeat, and the last one wins. An empty body is valid and leaves the code at 0.
  while (r.available() > 0) {
    uint8_t key = r.read8();
    uint64_t v = 0;
    if (key == kKeyField1Varint) {
      if (take_varint(r, &v) == 0) return response_fail(size);
      // Keeps the low 32 bits, so -1 comes out the same whether it was sent as a 5-byte or as a
      // sign-extended 10-byte varint.
      rsp.code = static_cast<int32_t>(static_cast<uint32_t>(v));
    } else if (key == kKeyField2Bytes) {
      if (take_varint(r, &v) == 0) return response_fail(size);
      // Both limits apply to the 64-bit value before it is narrowed or any text is read.
      if (v > r.available() || v > kOrvoMaxResponseText) return response_fail(size);
      rsp.text = r.read_string(static_cast<size_t>(v));
    }
    // Any other key byte is passed over by itself.
  }
  *out = std::move(rsp);
  return 0;
}

// Must stay in step with orvo_encode_response. Code 200 needs one key byte and two varint bytes, 3
// in all; a two-byte text adds 1 + 1 + 2, making 7.
size_t orvo_response_body_size(int32_t code, size_t text_size) {
  size_t n = 1 + varint_size(static_cast<uint32_t>(code));
  if (text_size != 0) n += 1 + varint_size(text_size) + text_size;
  return n;
}

int orvo_encode_response(int32_t code, const std::string& text, uint8_t* out, size_t room) {
  if (text.size() > kOrvoMaxResponseText || room < kOrvoHeaderSize) return -1;
  BinaryWriter w(out + kOrvoHeaderSize, room - kOrvoHeaderSize);
  w.write8(kKeyField1Varint);
  // The cast to 32 bits limits a negative code to five varint bytes; orvo_response_body_size
  // counts it the same way.
  put_varint(w, static_cast<uint32_t>(code));
  if (!text.empty()) put_bytes_field(w, kKeyField2Bytes, text);
  if (w.error() != kIoOk) return -1;
  orvo_write_header(kOrvoResponse, static_cast<uint32_t>(w.position()), out, room);
  return static_cast<int>(kOrvoHeaderSize + w.position());
}

int orvo_decode_chunk(const uint8_t* body, size_t size, OrvoChunkView* out) {
  if (size < kOrvoChunkHeaderSize) {
    log_error("orvo chunk package too short, bodylen:%zu\n", size);
    return -1;
  }
  // The reader covers just the 17 fixed bytes (1 + 4 + 4 + 8); the data is handed out as a
  // pointer, not copied.
  BinaryReader r(body, kOrvoChunkHeaderSize);
  uint8_t type = r.read8();
  uint32_t chunk_id = r.read32();
  uint32_t length = r.read32();
  uint64_t extra = r.read64();
  if (length > size - kOrvoChunkHeaderSize) {
    log_error("orvo chunk data length %u exceeds package, bodylen:%zu\n", length, size);
    return -1;
  }
  out->type = type;
  out->chunk_id = chunk_id;
  out->length = length;
  out->extra = extra;
  out->data = body + kOrvoChunkHeaderSize;
  return 0;
}

int orvo_encode_chunk(const OrvoChunkView& chunk, uint8_t* out, size_t room) {
  // The body includes the 17-byte chunk header, so the data limit is that much lower. A package
  // passing this test is also accepted by orvo_cut_package.
  if (chunk.length > kOrvoMaxBodyLength - kOrvoChunkHeaderSize) return -1;
  size_t total = orvo_chunk_package_size(chunk.length);
  if (room < total) return -1;
  BinaryWriter w(out, total);
  w.write8(kOrvoChunk);
  w.write32(static_cast<uint32_t>(kOrvoChunkHeaderSize + chunk.length));
  w.write8(chunk.type);
  w.write32(chunk.chunk_id);
  w.write32(chunk.length);
  w.write64(chunk.extra);
  w.write_bytes(chunk.data, chunk.length);
  return w.error() == kIoOk ? static_cast<int>(total) : -1;
}

namespace {

// Copies the text, because valuestring belongs to the JSON tree that the caller deletes.
// cJSON_IsString is false for a null item, which covers a missing member.
bool string_member(cJSON* json, const char* name, std::string* out) {
  cJSON* item = cJSON_GetObjectItem(json, name);
  if (!cJSON_IsString(item) || !item->valuestring) return false;
  *out = item->valuestring;
  return true;
}

}  // namespace

int orvo_parse_change_source(const std::string& text, std::string* uid, int* ppc, int* psize) {
  cJSON* json = cJSON_Parse(text.c_str());
  std::string ppc_text, psize_text;
  // Members are read in this order and the first failure stops the chain, so *uid may already be
  // replaced when -1 is returned; *ppc and *psize change only on success.
  bool whole = json && string_member(json, "uid", uid) && string_member(json, "ppc", &ppc_text) &&
               string_member(json, "psize", &psize_text);
  // Runs before the result is tested so that the tree is released on both paths; cJSON_Delete
  // accepts null.
  cJSON_Delete(json);
  if (!whole) return -1;
  *ppc = std::atoi(ppc_text.c_str());
  *psize = std::atoi(psize_text.c_str());
  return 0;
}

}  // namespace lumora
