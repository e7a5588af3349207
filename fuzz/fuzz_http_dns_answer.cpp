// The HTTP-DNS service's answer: any bytes, read for the first address.
#include <cstddef>
#include <cstdint>

#include "http/http_dns.h"
#include "sdk/buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x100000) return 0;
  lumora::Buffer body;
  lumora::buffer_init(&body);
  lumora::buffer_push(&body, data, static_cast<uint32_t>(size));
  uint32_t address = 0;
  lumora::http_dns_parse_answer(&body, &address);
  lumora::buffer_free(&body);
  return 0;
}
