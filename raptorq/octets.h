// Arithmetic on octets, the elements of GF(256) (RFC 6330 §5.7.2).
// Multiplication goes through a 256 x 256 product table built once at
// start-up from OCT_EXP and OCT_LOG.
#pragma once

#include <cstdint>

namespace lumora::rq {

// kOctMul[a][b] = a * b.
extern const uint8_t (&kOctMul)[256][256];

inline uint8_t oct_mul(uint8_t a, uint8_t b) { return kOctMul[a][b]; }

// alpha * a (alpha = 2): a shift, and the reduction by the field
// polynomial x^8 + x^4 + x^3 + x^2 + 1 when the top bit falls out.
inline uint8_t oct_mul_alpha(uint8_t a) {
  return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? 0x1d : 0));
}

// a / b for b != 0.
uint8_t oct_div(uint8_t a, uint8_t b);

// 1 / a for a != 0.
uint8_t oct_inv(uint8_t a);

// alpha^^i for any i >= 0 (alpha has order 255).
uint8_t oct_alpha_pow(uint32_t i);

}  // namespace lumora::rq
