// The rows of the constraint matrix A of RFC 6330 §5.3.3.4.2: S LDPC rows,
// H HDPC rows and one LT row per encoding symbol.
#pragma once

#include <cstdint>

#include "raptorq/matrix.h"
#include "raptorq/systematic.h"

namespace lumora::rq {

// Writes the S LDPC rows (G_LDPC,1 | I_S | G_LDPC,2) into rows 0..S-1 and
// the H HDPC rows (MT * GAMMA | I_H) into rows S..S+H-1 of a zeroed matrix
// with L columns (§5.3.3.3). -1 when the HDPC rows cannot be allocated.
int fill_precode_rows(const CodeParams& p, Matrix& a);

// Sets, in a zeroed row of L coefficients, the LT row of internal symbol
// identifier x (G_ENC of §5.3.3.4.2).
void fill_lt_row(const CodeParams& p, uint32_t x, uint8_t* coef);

// G_HDPC = MT * GAMMA, H rows of K' + S octets. Computed at the first use
// for each K' and kept for the life of the process; null when out of memory.
const uint8_t* hdpc_rows(const CodeParams& p);

}  // namespace lumora::rq
