/*
 * Encodes by decoding: the K source symbols are passed to the solver as encoding symbols 0..K-1,
 * leaving d_ ready to generate others.
 */
#include "raptorq/encoder.h"

#include <vector>

namespace lumora::rq {

int Encoder::init(uint32_t k, uint32_t t, const uint8_t* source) {
  if (d_.init(k, t) != 0) return -1;
  std::vector<uint32_t> ids(k);
  std::vector<const uint8_t*> symbols(k);
  for (uint32_t i = 0; i < k; ++i) {
    ids[i] = i;
    symbols[i] = source + static_cast<size_t>(i) * t;
  }
  return d_.solve(k, ids.data(), symbols.data());
}

}  // namespace lumora::rq
