// The fixed subset of HTTP/1.x the SDK speaks: request heads from players,
// response heads from servers (the "_lm" variant, lower-cased), the
// requests of the HTTP client and the size lines of chunked bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "http/url.h"
#include "sdk/buffer.h"

namespace lumora {

// Ordered by byte-wise key comparison; the first occurrence of a key wins.
using HeaderMap = std::map<std::string, std::string>;

constexpr size_t kMaxHeadBytes = 0x100000;  // buffered while looking for the blank line
constexpr size_t kMaxToken = 11;            // method, version, status code
constexpr size_t kMaxTarget = 2047;
constexpr size_t kMaxHeaderField = 1023;    // one name or one value
constexpr size_t kMaxBuiltLine = 2047;

// Response summary flags.
constexpr uint32_t kHttpKeepAlive = 1u << 0;
constexpr uint32_t kHttpChunked = 1u << 2;

enum : int { kHttpGet = 0, kHttpPost = 1 };

// Parse a head given up to the end of its last header line (the blank line
// not included). 0, or -1 on an over-long token or field or a line without ':'.
int parse_head(HeaderMap& map, const char* bytes, size_t length);
int parse_head_lm(HeaderMap& map, const char* bytes, size_t length);

// What the client needs from a response head.
struct ResponseSummary {
  int status = 0;
  uint32_t flags = 0;
  int64_t content_length = -1;
};

// Reads status, flags and content length from an "_lm" map.
ResponseSummary summarise_response(const HeaderMap& map);

// Where a request goes, from its URL.
struct RequestTarget {
  bool https = false;
  std::string host;
  int port = 0;
};

// Writes the request head into `out` (emptied first); `body` (a POST's, may
// be null) sets Content-Length. 0 with the target filled, or -1 when the URL
// cannot be parsed (logged) or a line is too long.
int build_request(int method, const std::string& url, HeaderMap& map, const std::string* body,
                  Buffer* out, RequestTarget* target);

// The size line of one chunk of a chunked body (RFC 9112 §7.1): hex digits,
// anything after them (extensions) ignored, CR LF within 63 characters.
// 1 with the size and the line's length including its CR LF; 0 when the
// line is not complete yet; -1 when it is too long, empty, starts with no
// hex digit or does not fit in 60 bits.
int parse_chunk_size_line(const char* data, size_t size, uint64_t* chunk_size, size_t* consumed);

// First position of the NUL-terminated pattern inside data[0, length), or null.
const char* find_bytes(const char* data, const char* pattern, size_t length);
std::string to_lower_ascii(std::string s);

}  // namespace lumora
