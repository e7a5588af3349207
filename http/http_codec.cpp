#include "http/http_codec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sdk/log.h"

namespace lumora {

namespace {

struct ReservedKeys {
  const char* method;
  const char* path;
  const char* version;
  const char* code;
};
constexpr ReservedKeys kPlainKeys{"httpMethod", "httpPath", "httpVersion", "httpCode"};
constexpr ReservedKeys kLmKeys{"httpMethod_lm", "httpPath_lm", "httpVersion_lm", "httpCode_lm"};

// CR counts as space because the first line is cut at its LF: the CR left at its end then closes
// the last token instead of joining it.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Whitespace-separated token scanning within [pos, end) of the first line.
struct Scanner {
  const char* pos;
  const char* end;
  // Reads one token; fails when it is longer than `limit`. Missing -> "".
  bool token(std::string* out, size_t limit) {
    while (pos < end && is_space(*pos)) ++pos;
    const char* start = pos;
    while (pos < end && !is_space(*pos)) ++pos;
    if (static_cast<size_t>(pos - start) > limit) return false;
    out->assign(start, pos);
    return true;
  }
  // Skips whitespace, then the literal; false when it is not there.
  bool literal(const char* lit) {
    while (pos < end && is_space(*pos)) ++pos;
    size_t n = strlen(lit);
    if (static_cast<size_t>(end - pos) < n || memcmp(pos, lit, n) != 0) return false;
    pos += n;
    return true;
  }
};

int parse_first_line(HeaderMap& map, const char* line, const char* end, const ReservedKeys& k) {
  Scanner sc{line, end};
  std::string version, code, method, target;
  if (end - line >= 4 && memcmp(line, "HTTP", 4) == 0) {
    if (sc.literal("HTTP/") && (!sc.token(&version, kMaxToken) || !sc.token(&code, kMaxToken)))
      return -1;
    map.emplace(k.code, code);
    map.emplace(k.version, version);
    return 0;
  }
  if (!sc.token(&method, kMaxToken) || !sc.token(&target, kMaxTarget)) return -1;
  if (sc.literal("HTTP/") && !sc.token(&version, kMaxToken)) return -1;
  map.emplace(k.method, method);
  map.emplace(k.path, target);
  map.emplace(k.version, version);
  return 0;
}

int parse(HeaderMap& map, const char* bytes, size_t length, const ReservedKeys& keys, bool lower) {
  map.clear();
  const char* end = bytes + length;
  const char* lf = static_cast<const char*>(memchr(bytes, '\n', length));
  const char* line_end = lf ? lf : end;
  if (parse_first_line(map, bytes, line_end, keys) != 0) return -1;
  const char* pos = lf ? lf + 1 : end;
  while (pos < end) {
    const char* eol = static_cast<const char*>(memchr(pos, '\n', static_cast<size_t>(end - pos)));
    const char* line_stop = eol ? eol : end;
    const char* colon = static_cast<const char*>(memchr(pos, ':', static_cast<size_t>(line_stop - pos)));
    if (!colon) return -1;
    std::string name(pos, colon);
    pos = colon + 1;
    if (pos < end && *pos == ' ') ++pos;
    const char* cr = static_cast<const char*>(memchr(pos, '\r', static_cast<size_t>(end - pos)));
    const char* value_end = cr ? cr : end;
    std::string value(pos, value_end);
    if (name.size() > kMaxHeaderField || value.size() > kMaxHeaderField) return -1;
    pos = cr ? cr + 1 : end;
    if (pos < end && *pos == '\n') ++pos;
    if (lower) {
      map.emplace(to_lower_ascii(std::move(name)), to_lower_ascii(std::move(value)));
    } else {
      map.emplace(std::move(name), std::move(value));
    }
  }
  return 0;
}

// Appends one built line; a line over kMaxBuiltLine bytes fails the build
// (cut, it would lose its CR LF and corrupt the request).
int append_line(Buffer* out, const std::string& line) {
  if (line.size() > kMaxBuiltLine) return -1;
  return buffer_push(out, line.data(), static_cast<uint32_t>(line.size()));
}

constexpr size_t kMaxChunkSizeLine = 63;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting bit 0x20 folds upper case onto lower: 'B' (0x42) becomes 'b' (0x62), giving 11. The
  // caller must have checked is_hex first.
  return (c | 0x20) - 'a' + 10;
}

}  // namespace

int parse_head(HeaderMap& map, const char* bytes, size_t length) {
  return parse(map, bytes, length, kPlainKeys, false);
}

int parse_head_lm(HeaderMap& map, const char* bytes, size_t length) {
  return parse(map, bytes, length, kLmKeys, true);
}

ResponseSummary summarise_response(const HeaderMap& map) {
  ResponseSummary r;
  auto it = map.find("httpCode_lm");
  if (it != map.end()) r.status = atoi(it->second.c_str());
  it = map.find("connection");
  if (it != map.end() && it->second == "keep-alive") r.flags |= kHttpKeepAlive;
  it = map.find("transfer-encoding");
  if (it != map.end() && it->second == "chunked") r.flags |= kHttpChunked;
  it = map.find("content-length");
  if (it != map.end()) r.content_length = static_cast<int32_t>(strtol(it->second.c_str(), nullptr, 10));
  return r;
}

int build_request(int method, const std::string& url, HeaderMap& map, const std::string* body,
                  Buffer* out, RequestTarget* target) {
  ParsedUrl parts;
  if (parse_url(url, &parts) != 0) {
    log_error("[HTTP] parse http url failed, url=[%s].\n", url.c_str());
    return -1;
  }
  target->https = url.compare(0, 8, "https://") == 0;
  target->host = parts.host;
  target->port = parts.port;
  buffer_pop_all(out);
  const char* name = method == kHttpPost ? "POST" : "GET";
  if (append_line(out, std::string(name) + " " + parts.path + " HTTP/1.1\r\n") != 0) return -1;
  if (method == kHttpPost && body) {
    map.erase("Content-Length");
    map.emplace("Content-Length", std::to_string(body->size()));
  }
  map.erase("Host");
  map.emplace("Host", parts.port == 80 ? parts.host : parts.host + ":" + std::to_string(parts.port));
  for (const auto& [key, value] : map)
    if (append_line(out, key + ":" + value + "\r\n") != 0) return -1;
  return buffer_push(out, "\r\n", 2) == 0 ? 0 : -1;
}

int parse_chunk_size_line(const char* data, size_t size, uint64_t* chunk_size, size_t* consumed) {
  // 63 characters plus CR LF make 65 bytes. If that many are present without a CR LF the line is
  // too long; with fewer, more input may still complete it.
  size_t window = size < kMaxChunkSizeLine + 2 ? size : kMaxChunkSizeLine + 2;
  const char* crlf = find_bytes(data, "\r\n", window);
  if (!crlf) return size >= kMaxChunkSizeLine + 2 ? -1 : 0;
  size_t line = static_cast<size_t>(crlf - data);
  if (line > kMaxChunkSizeLine || line == 0 || !is_hex(data[0])) return -1;
  uint64_t value = 0;
  // Stops at the first non-hex character, which skips extensions: "1a;x=1" with its CR LF gives
  // size 26 and consumed 8.
  for (size_t i = 0; i < line && is_hex(data[i]); ++i) {
    if (value >> 56) return -1;  // keeps size + 2 far from overflow
    value = value << 4 | static_cast<uint64_t>(hex_value(data[i]));
  }
  *chunk_size = value;
  *consumed = line + 2;
  return 1;
}

const char* find_bytes(const char* data, const char* pattern, size_t length) {
  size_t n = strlen(pattern);
  if (n == 0) return data;
  if (n > length) return nullptr;
  // The bound i + n <= length keeps memcmp inside the data, which need not be NUL-terminated.
  for (size_t i = 0; i + n <= length; ++i)
    if (data[i] == pattern[0] && memcmp(data + i, pattern, n) == 0) return data + i;
  return nullptr;
}

// Changes A to Z only, whatever the locale; bytes above 127 pass through unchanged.
std::string to_lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace lumora
