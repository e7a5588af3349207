/*
 * Multiplies by adding logarithms and divides by subtracting them; the exponent table spans two
 * periods, so sums up to 508 need no reduction.
 */
#include "raptorq/octets.h"

#include "raptorq/rfc6330_tables.h"

namespace lumora::rq {
namespace {

struct ProductTable {
  alignas(64) uint8_t v[256][256];
  ProductTable() {
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        v[a][b] = (a == 0 || b == 0) ? 0 : kOctExp[kOctLog[a] + kOctLog[b]];
      }
    }
  }
};

const ProductTable kProductTable;

}  // namespace

const uint8_t (&kOctMul)[256][256] = kProductTable.v;

uint8_t oct_div(uint8_t a, uint8_t b) {
  if (a == 0) return 0;
  // Adding 255 keeps the index positive: logs 0 and 254 give 1.
  return kOctExp[kOctLog[a] - kOctLog[b] + 255];
}

uint8_t oct_inv(uint8_t a) { return kOctExp[255 - kOctLog[a]]; }

uint8_t oct_alpha_pow(uint32_t i) { return kOctExp[i % 255]; }

}  // namespace lumora::rq
