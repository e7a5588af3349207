#include "session/orvo_wire.h"

#include <cstring>

#include "sdk/log.h"

namespace lumora {

namespace {

// Protocol Buffers keys (field number x 8 + wire type) of both messages.
constexpr uint8_t kKeyField1Varint = 0x08;
constexpr uint8_t kKeyField2Bytes = 0x12;
constexpr uint8_t kKeyField3Bytes = 0x1A;
constexpr uint8_t kKeyField4Bytes = 0x22;
constexpr uint64_t kRequestVersion = 2;

// Arrays rather than pointers, so that sizeof minus the terminating NUL gives the text length in
// orvo_parse_parameter_text.
constexpr char kParamPrefix[] = "{\"stream_param\":\"";
constexpr char kParamSuffix[] = "\"}";
constexpr char kNeedChunkId[] = "need_chunk_id=";

uint64_t load_be(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

void store_be(uint8_t* p, uint64_t v, size_t n) {
  for (size_t i = n; i-- > 0;) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Appends fields to out[0, room); the first write that does not fit sets
// failed and every later write does nothing.
struct Writer {
  uint8_t* out;
  size_t room;
  size_t at = 0;
  bool failed = false;

  void byte(uint8_t b) { raw(&b, 1); }
  void varint(uint64_t v) {
    uint8_t tmp[kVarintMaxSize];
    raw(tmp, varint_encode(v, tmp, sizeof tmp));
  }
  void raw(const void* p, size_t n) {
    if (failed || n > room - at) {
      failed = true;
      return;
    }
    if (n != 0) std::memcpy(out + at, p, n);
    at += n;
  }
  void bytes_field(uint8_t key, const std::string& s) {
    byte(key);
    varint(s.size());
    raw(s.data(), s.size());
  }
};

// Reads fields from body[0, size) for the strict request decoder.
struct Reader {
  const uint8_t* p;
  size_t size;
  size_t at = 0;

  bool key(uint8_t k) {
    if (at >= size || p[at] != k) return false;
    ++at;
    return true;
  }
  // Only the shortest encoding counts, as the SDK writes it.
  bool varint(uint64_t* v) {
    size_t n = varint_decode(p + at, size - at, v);
    if (n == 0 || n != varint_size(*v)) return false;
    at += n;
    return true;
  }
  bool bytes_field(uint8_t k, std::string* s) {
    uint64_t n = 0;
    if (!key(k) || !varint(&n) || n > size - at) return false;
    s->assign(reinterpret_cast<const char*>(p + at), static_cast<size_t>(n));
    at += static_cast<size_t>(n);
    return true;
  }
};

bool is_ipv4_literal(const std::string& host) {
  int parts = 0;
  size_t at = 0;
  for (;;) {
    size_t end = host.find('.', at);
    std::string part = host.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // At most three digits keeps value at 999 or less; an empty part catches leading, trailing and
    // doubled dots.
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
  // After the last segment *at is one past the end: "live/s.flv" has 10 characters and leaves *at
  // at 11. Calling substr there would throw, so a missing segment comes back as an empty string.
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
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum, so one range check
  // after the loop suffices.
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

int response_fail(size_t size) {
  log_debug("Orvo receive RSP type package decode fail, bodylen: %d\n", static_cast<int>(size));
  return -1;
}

}  // namespace

size_t varint_size(uint64_t v) {
  size_t n = 1;
  // Zero still takes one byte; 300 is shifted once to 2 and takes two.
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

size_t varint_encode(uint64_t v, uint8_t* out, size_t room) {
  size_t n = varint_size(v);
  if (n > room) return 0;
  for (size_t i = 0; i + 1 < n; ++i) {
    // The cast keeps the low seven bits and sets the continuation bit; the bit it covers goes out
    // with the next group. 300 (0x12C) becomes AC 02.
    out[i] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n - 1] = static_cast<uint8_t>(v);
  return n;
}

size_t varint_decode(const uint8_t* data, size_t size, uint64_t* out) {
  uint64_t v = 0;
  // The ten-byte limit keeps the largest shift at 63, still defined for a 64-bit value.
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
  store_be(out + 1, body_length, 4);
  return 0;
}

int orvo_encode_package(uint8_t type, const uint8_t* body, size_t body_length, uint8_t* out,
                        size_t room) {
  // The room test must come first, since the unsigned subtraction after it would wrap; the
  // INT32_MAX bound keeps the returned size within int.
  if (room < kOrvoHeaderSize || body_length > room - kOrvoHeaderSize ||
      body_length > static_cast<size_t>(INT32_MAX) - kOrvoHeaderSize) {
    return -1;
  }
  orvo_write_header(type, static_cast<uint32_t>(body_length), out, room);
  // An empty body may come with a null pointer, which memcpy does not allow even for zero bytes.
  if (body_length != 0) std::memcpy(out + kOrvoHeaderSize, body, body_length);
  return static_cast<int>(kOrvoHeaderSize + body_length);
}

int orvo_cut_package(const uint8_t* data, size_t size, orvo_package* out) {
  if (size < kOrvoHeaderSize) return 0;
  uint32_t length = static_cast<uint32_t>(load_be(data + 1, 4));
  if (length > kOrvoMaxBodyLength) {
    log_error("orvo package body too long, type:%d, bodylen:%u\n", data[0], length);
    return -1;
  }
  if (size - kOrvoHeaderSize < length) return 0;
  out->type = data[0];
  out->body_length = length;
  out->body = data + kOrvoHeaderSize;
  return static_cast<int>(kOrvoHeaderSize + length);
}

int orvo_parse_stream_path(const std::string& url, orvo_stream_path* out) {
  size_t start = scheme_length(url);
  if (start == 0) return -1;
  size_t query = url.find('?', start);
  std::string rest =
      url.substr(start, query == std::string::npos ? std::string::npos : query - start);
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return -1;
  std::string host = rest.substr(0, slash);
  // Without a colon find gives npos, and substr then keeps the whole host.
  host = host.substr(0, host.find(':'));
  std::string path = rest.substr(slash + 1);
  size_t at = 0;
  orvo_stream_path p;
  // With an IPv4 literal host, the path d/live/s.flv gives d/live/s. With a named host the same
  // path makes d the app and "live" the stream segment, which has no dot, so the URL is refused.
  p.domain = is_ipv4_literal(host) ? next_segment(path, &at) : host;
  p.app = next_segment(path, &at);
  std::string seg = next_segment(path, &at);
  size_t dot = seg.find('.');
  if (dot == std::string::npos) return -1;
  p.stream = seg.substr(0, dot);
  if (p.domain.empty() || p.app.empty() || p.stream.empty()) return -1;
  *out = std::move(p);
  return 0;
}

std::string orvo_parameter_text(const std::string& url, uint32_t need_chunk_id) {
  size_t mark = url.find('?');
  std::string q = mark == std::string::npos ? std::string() : url.substr(mark + 1);
  // A query of a=1 and id 7 give a=1&need_chunk_id=7 between prefix and suffix.
  if (need_chunk_id != 0) {
    if (!q.empty()) q += '&';
    q += kNeedChunkId + std::to_string(need_chunk_id);
  }
  return kParamPrefix + q + kParamSuffix;
}

int orvo_encode_request(const std::string& stream_path, const std::string& parameter_text,
                        uint8_t* out, size_t room) {
  size_t area = room < kOrvoRequestArea ? room : kOrvoRequestArea;
  if (area < kOrvoHeaderSize) return -1;
  Writer w{out + kOrvoHeaderSize, area - kOrvoHeaderSize};
  w.byte(kKeyField1Varint);
  w.varint(kRequestVersion);
  w.bytes_field(kKeyField2Bytes, stream_path);
  w.bytes_field(kKeyField3Bytes, parameter_text);
  w.bytes_field(kKeyField4Bytes, std::string());
  if (w.failed) return -1;
  orvo_write_header(kOrvoRequest, static_cast<uint32_t>(w.at), out, area);
  return static_cast<int>(kOrvoHeaderSize + w.at);
}

int orvo_encode_request_for_url(const std::string& url, uint32_t need_chunk_id, uint8_t* out,
                                size_t room) {
  orvo_stream_path path;
  if (orvo_parse_stream_path(url, &path) != 0) return -1;
  return orvo_encode_request(path.joined(), orvo_parameter_text(url, need_chunk_id), out, room);
}

int orvo_decode_request(const uint8_t* body, size_t size, orvo_request* out) {
  Reader r{body, size};
  uint64_t version = 0;
  orvo_request req;
  std::string empty;
  if (!r.key(kKeyField1Varint) || !r.varint(&version) || version != kRequestVersion) return -1;
  if (!r.bytes_field(kKeyField2Bytes, &req.stream_path)) return -1;
  if (!r.bytes_field(kKeyField3Bytes, &req.parameter_text)) return -1;
  if (!r.bytes_field(kKeyField4Bytes, &empty) || !empty.empty() || r.at != size) return -1;
  *out = std::move(req);
  return 0;
}

int orvo_parse_parameter_text(const std::string& text, std::string* query,
                              uint32_t* need_chunk_id) {
  const size_t pre = sizeof kParamPrefix - 1;
  const size_t suf = sizeof kParamSuffix - 1;
  // The length test keeps prefix and suffix from overlapping and stops the suffix offset from
  // wrapping below zero.
  if (text.size() < pre + suf || text.compare(0, pre, kParamPrefix) != 0 ||
      text.compare(text.size() - suf, suf, kParamSuffix) != 0) {
    return -1;
  }
  std::string q = text.substr(pre, text.size() - pre - suf);
  uint32_t id = 0;
  const size_t name = sizeof kNeedChunkId - 1;
  for (size_t at = 0; at <= q.size();) {
    size_t end = q.find('&', at);
    if (end == std::string::npos) end = q.size();
    // The name counts only at the start of an item, and a later match overwrites an earlier one.
    // As orvo_parameter_text appends its id at the end, that id wins over one already in the URL's
    // query. An empty value fails the whole parse.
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

int orvo_decode_response(const uint8_t* body, size_t size, orvo_response* out) {
  orvo_response rsp;
  size_t at = 0;
  while (at < size) {
    uint8_t key = body[at++];
    uint64_t v = 0;
    if (key == kKeyField1Varint) {
      size_t n = varint_decode(body + at, size - at, &v);
      if (n == 0) return response_fail(size);
      rsp.code = static_cast<int32_t>(static_cast<uint32_t>(v));
      at += n;
    } else if (key == kKeyField2Bytes) {
      size_t n = varint_decode(body + at, size - at, &v);
      if (n == 0) return response_fail(size);
      at += n;
      if (v > size - at || v > kOrvoMaxResponseText) return response_fail(size);
      rsp.text.assign(reinterpret_cast<const char*>(body + at), static_cast<size_t>(v));
      at += static_cast<size_t>(v);
    }
    // Any other key byte is passed over by itself.
  }
  *out = std::move(rsp);
  return 0;
}

size_t orvo_response_body_size(int32_t code, size_t text_size) {
  // Must mirror orvo_encode_response, including the cast that holds a negative code to five bytes.
  // Code 200 with a two-byte text takes 1 + 2 + 1 + 1 + 2 = 7 bytes.
  size_t n = 1 + varint_size(static_cast<uint32_t>(code));
  if (text_size != 0) n += 1 + varint_size(text_size) + text_size;
  return n;
}

int orvo_encode_response(int32_t code, const std::string& text, uint8_t* out, size_t room) {
  if (text.size() > kOrvoMaxResponseText || room < kOrvoHeaderSize) return -1;
  Writer w{out + kOrvoHeaderSize, room - kOrvoHeaderSize};
  w.byte(kKeyField1Varint);
  w.varint(static_cast<uint32_t>(code));
  if (!text.empty()) w.bytes_field(kKeyField2Bytes, text);
  if (w.failed) return -1;
  orvo_write_header(kOrvoResponse, static_cast<uint32_t>(w.at), out, room);
  return static_cast<int>(kOrvoHeaderSize + w.at);
}

int orvo_decode_chunk(const uint8_t* body, size_t size, orvo_chunk_view* out) {
  if (size < kOrvoChunkHeaderSize) {
    log_error("orvo chunk package too short, bodylen:%zu\n", size);
    return -1;
  }
  uint32_t length = static_cast<uint32_t>(load_be(body + 5, 4));
  if (length > size - kOrvoChunkHeaderSize) {
    log_error("orvo chunk data length %u exceeds package, bodylen:%zu\n", length, size);
    return -1;
  }
  out->type = body[0];
  out->chunk_id = static_cast<uint32_t>(load_be(body + 1, 4));
  out->length = length;
  out->extra = load_be(body + 9, 8);
  out->data = body + kOrvoChunkHeaderSize;
  return 0;
}

int orvo_encode_chunk(const orvo_chunk_view& chunk, uint8_t* out, size_t room) {
  if (chunk.length > kOrvoMaxBodyLength - kOrvoChunkHeaderSize) return -1;
  size_t total = orvo_chunk_package_size(chunk.length);
  if (room < total) return -1;
  orvo_write_header(kOrvoChunk, static_cast<uint32_t>(kOrvoChunkHeaderSize + chunk.length), out,
                    room);
  uint8_t* body = out + kOrvoHeaderSize;
  body[0] = chunk.type;
  store_be(body + 1, chunk.chunk_id, 4);
  store_be(body + 5, chunk.length, 4);
  store_be(body + 9, chunk.extra, 8);
  if (chunk.length != 0) std::memcpy(body + kOrvoChunkHeaderSize, chunk.data, chunk.length);
  return static_cast<int>(total);
}

int orvo_encode_key_position(uint64_t position, uint8_t* out, size_t room) {
  if (room < 8) return -1;
  store_be(out, position, 8);
  return 0;
}

int orvo_decode_key_position(const uint8_t* data, size_t length, uint64_t* position) {
  if (length != 8) return -1;
  *position = load_be(data, 8);
  return 0;
}

int orvo_encode_stream_data(uint32_t chunk_id, const uint8_t* stream, size_t stream_size,
                            uint8_t* out, size_t length) {
  if (length < kStreamChunkOverhead || stream_size > length - kStreamChunkOverhead ||
      stream_size >= (1u << 24)) {
    return -1;
  }
  store_be(out, chunk_id, 4);
  if (stream_size != 0) std::memcpy(out + 4, stream, stream_size);
  std::memset(out + 4 + stream_size, 0, length - kStreamChunkOverhead - stream_size);
  store_be(out + length - 3, stream_size, 3);
  return 0;
}

int orvo_decode_stream_data(const uint8_t* data, size_t length, const uint8_t** stream,
                            size_t* stream_size) {
  if (length < kStreamChunkOverhead) return -1;
  size_t v = static_cast<size_t>(load_be(data + length - 3, 3));
  if (v > length - kStreamChunkOverhead) return -1;
  *stream = data + 4;
  *stream_size = v;
  return 0;
}

}  // namespace lumora
