// RFC 6330 encoder for one source block: computes the intermediate symbols
// from the K source symbols (§5.3.3.4) and then any encoding symbol by its
// internal symbol identifier (§5.3.4). Built on the decoder's matrix code.
#pragma once

#include <cstdint>

#include "raptorq/decoder.h"

namespace lumora::rq {

class Encoder {
 public:
  // source holds K x T bytes. 0, or -1 for an unsupported K or T.
  int init(uint32_t k, uint32_t t, const uint8_t* source);

  const CodeParams& params() const { return d_.params(); }

  // Encoding symbol with ISI x (T bytes): source symbol x for x < K,
  // a repair symbol for x >= K'.
  void symbol(uint32_t x, uint8_t* out) const { d_.encoding_symbol(x, out); }

 private:
  Decoder d_;
};

}  // namespace lumora::rq
