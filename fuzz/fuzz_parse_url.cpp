// parse_url and build_request over arbitrary URLs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/http_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string url(reinterpret_cast<const char*>(data), size);
  lumora::ParsedUrl parts;
  bool parsed = lumora::parse_url(url, &parts) == 0;
  if (parsed && (parts.path.empty() || parts.path[0] != '/' || parts.port < 1 || parts.port > 65535))
    __builtin_trap();
  lumora::HeaderMap map;
  lumora::Buffer out{};
  lumora::RequestTarget target;
  const std::string body = "{}";
  int method = static_cast<int>(size % 2);
  if (lumora::build_request(method, url, map, method == lumora::kHttpPost ? &body : nullptr, &out, &target) == 0) {
    // A built head goes to the URL's host and port and ends with its blank line.
    if (!parsed || target.host != parts.host || target.port != parts.port) __builtin_trap();
    std::string head(reinterpret_cast<const char*>(lumora::buffer_read_ptr(&out)), out.size);
    if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) __builtin_trap();
  }
  lumora::buffer_free(&out);
  return 0;
}
