// Gaussian elimination with inactivation over GF(256) (RFC 6330 §5.4.2).
#pragma once

#include <cstdint>

#include "raptorq/matrix.h"
#include "raptorq/systematic.h"

namespace lumora::rq {

// Which rows of the matrix are which when elimination starts.
struct SolverLayout {
  uint32_t pi_cols;     // P: the last P columns start inactive
  uint32_t hdpc_begin;  // HDPC rows [hdpc_begin, hdpc_end) are chosen last
  uint32_t hdpc_end;
  // When set, the HDPC rows are exactly G_HDPC | I_H of these parameters
  // and the first phase applies its pivots to them in one pass through
  // the MT * GAMMA structure instead of row by row (§5.4.2.2, last note).
  const CodeParams* hdpc_structure = nullptr;
};

// Reduces the M x L matrix in place so that its first L rows form the
// identity. On success (0) the symbol of row j is the unknown of original
// column col_of[j]; -1 when the rows do not have rank L. col_of has L
// entries.
int solve(Matrix& a, const SolverLayout& layout, uint32_t* col_of);

}  // namespace lumora::rq
