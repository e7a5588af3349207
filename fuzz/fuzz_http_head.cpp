// Both head parsers and the response summary over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "http/http_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  lumora::HeaderMap plain;
  // The result is ignored, so this call only exercises memory safety; the input has no terminating
  // zero, and size is its only bound.
  lumora::parse_head(plain, text, size);
  lumora::HeaderMap lm;
  if (lumora::parse_head_lm(lm, text, size) == 0) {
    lumora::ResponseSummary s = lumora::summarise_response(lm);
    // Checked one way only: the flag requires exactly this value, but the value without the flag
    // passes.
    if ((s.flags & lumora::kHttpChunked) && lm["transfer-encoding"] != "chunked") __builtin_trap();
    for (const auto& [key, value] : lm) {
      if (key.size() > lumora::kMaxHeaderField + 20 || value.size() > lumora::kMaxHeaderField)
        __builtin_trap();
    }
  }
  return 0;
}
