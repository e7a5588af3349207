// The fixed subset of HTTP/1.x the SDK speaks: request heads from players,
// response heads from servers (the "_lm" variant, lower-cased), and the
// requests of the HTTP client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "http/url.h"
#include "sdk/buffer.h"

namespace lumora {

class lm_http_session;

// Ordered by byte-wise key comparison; the first occurrence of a key wins.
using header_map = std::map<std::string, std::string>;

constexpr size_t kMaxHeadBytes = 0x100000;  // buffered while looking for the blank line
constexpr size_t kMaxToken = 11;            // method, version, status code
constexpr size_t kMaxTarget = 2047;
constexpr size_t kMaxHeaderField = 1023;    // one name or one value
constexpr size_t kMaxBuiltLine = 2047;

// Response summary flags.
constexpr uint32_t kHttpKeepAlive = 1u << 0;
constexpr uint32_t kHttpChunked = 1u << 2;

enum : int { HTTP_GET = 0, HTTP_POST = 1 };

// Parse a head given up to the end of its last header line (the blank line
// not included). 0, or -1 on an over-long token or field or a line without ':'.
int parse_head(header_map& map, const char* bytes, size_t length);
int parse_head_lm(header_map& map, const char* bytes, size_t length);

// Fills status, flags and content length of the session from an "_lm" map.
int summarise_response(lm_http_session* s, const header_map& map);

// Writes the request head into the session connection's output buffer.
int build_request(lm_http_session* s, int method, const std::string& url, header_map& map,
                  const lm_buffer* body);

// First position of the NUL-terminated pattern inside data[0, length), or null.
const char* find_bytes(const char* data, const char* pattern, size_t length);
std::string to_lower_ascii(std::string s);

}  // namespace lumora
