// parse_url and build_request over arbitrary URLs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/http_codec.h"
#include "http/http_session.h"
#include "sdk/worker_loop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = lumora::global_loop_create_standalone() == 0;
  (void)ready;
  std::string url(reinterpret_cast<const char*>(data), size);
  lumora::parsed_url parts;
  if (lumora::parse_url(url, &parts) == 0) {
    if (parts.path.empty() || parts.path[0] != '/' || parts.port < 1 || parts.port > 65535)
      __builtin_trap();
  }
  lumora::lm_http_session s;
  lumora::header_map map;
  lumora::build_request(&s, size % 2, url, map, nullptr);
  return 0;
}
