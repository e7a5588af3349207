/*
 * Splits http and https URLs into host, port and path by plain string scanning, and
 * percent-encodes strings byte by byte.
 */
#include "http/url.h"

#include <cstdio>

namespace lumora {

std::string url_encode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  // Unsigned bytes keep c >> 4 within 0 to 15, even above 127; '/' (0x2F) becomes "%2F".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int parse_url(const std::string& url, ParsedUrl* out) {
  if (url.size() <= 6) return -1;
  size_t start;
  int port;
  if (url.compare(0, 7, "http://") == 0) {
    start = 7;
    port = 80;
  } else if (url.compare(0, 8, "https://") == 0) {
    start = 8;
    port = 443;
  } else {
    return -1;
  }
  size_t slash = url.find('/', start);
  std::string authority = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  size_t colon = authority.find(':');
  if (colon != std::string::npos) {
    int parsed = 0;
    // "host:8080" gives 8080, while "host:" matches no number and keeps the scheme's port.
    if (sscanf(authority.c_str() + colon + 1, "%d", &parsed) == 1) {
      if (parsed < 1 || parsed > 65535) return -1;  // no such TCP port
      port = parsed;
    }
    authority.resize(colon);
  }
  // Stored only after every check has passed, so a failed call leaves *out untouched.
  out->host = authority;
  out->path = slash == std::string::npos ? "/" : url.substr(slash);
  out->port = port;
  return 0;
}

}  // namespace lumora
