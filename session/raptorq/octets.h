// Arithmetic on octets, the elements of GF(256) (RFC 6330 §5.7.2).
// Multiplication goes through a 256 x 256 product table built once at
// start-up from OCT_EXP and OCT_LOG.
#pragma once

#include <cstdint>

namespace lumora::rq {

// kOctMul[a][b] = a * b.
extern const uint8_t (&kOctMul)[256][256];

inline uint8_t oct_mul(uint8_t a, uint8_t b) { return kOctMul[a][b]; }

// a / b for b != 0.
uint8_t oct_div(uint8_t a, uint8_t b);

// 1 / a for a != 0.
uint8_t oct_inv(uint8_t a);

// alpha^^i for any i >= 0 (alpha has order 255).
uint8_t oct_alpha_pow(uint32_t i);

}  // namespace lumora::rq
