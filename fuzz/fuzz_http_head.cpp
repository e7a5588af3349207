// Both head parsers and the response summary over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "http/http_codec.h"
#include "http/http_session.h"
#include "sdk/worker_loop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = lumora::global_loop_create_standalone() == 0;
  (void)ready;
  const char* text = reinterpret_cast<const char*>(data);
  lumora::header_map plain;
  lumora::parse_head(plain, text, size);
  lumora::header_map lm;
  if (lumora::parse_head_lm(lm, text, size) == 0) {
    lumora::lm_http_session s;
    lumora::summarise_response(&s, lm);
    for (const auto& [key, value] : lm) {
      if (key.size() > lumora::kMaxHeaderField + 20 || value.size() > lumora::kMaxHeaderField)
        __builtin_trap();
    }
  }
  return 0;
}
