// The tracker's configuration answer: any bytes, applied over the defaults.
#include <cstddef>
#include <cstdint>

#include "sdk/buffer.h"
#include "sdk/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x100000) return 0;
  lumora::config_reset_defaults();
  lumora::Buffer body;
  lumora::buffer_init(&body);
  lumora::buffer_push(&body, data, static_cast<uint32_t>(size));
  lumora::config_apply_answer(&body);
  lumora::buffer_free(&body);
  return 0;
}
