// Constant tables of RFC 6330, generated from the RFC text by
// gen_rfc6330_tables.py into rfc6330_tables.cpp.
#pragma once

#include <cstdint>

namespace lumora::rq {

// One row of the systematic index table (RFC 6330 §5.6, Table 2) with the
// derived P1 column (§5.3.3.3).
struct SystematicRow {
  uint16_t k_prime;
  uint16_t j;
  uint16_t s;
  uint16_t h;
  uint16_t w;
  uint16_t p1;
};

constexpr int kSystematicRows = 477;

extern const uint32_t kV0[256];  // RFC 6330 §5.5
extern const uint32_t kV1[256];
extern const uint32_t kV2[256];
extern const uint32_t kV3[256];
extern const uint32_t kDegreeF[31];  // §5.3.5.2, Table 1
extern const uint8_t kOctExp[510];   // §5.7.3
extern const uint8_t kOctLog[256];   // §5.7.4; entry 0 is unused
extern const SystematicRow kSystematicTable[kSystematicRows];

}  // namespace lumora::rq
