// Code parameters and the generators of RFC 6330: the systematic index row
// for K (§5.6), Rand (§5.3.5.1), Deg (§5.3.5.2) and Tuple (§5.3.5.4).
#pragma once

#include <cstdint>

namespace lumora::rq {

// Largest source block the systematic index table supports.
constexpr uint32_t kMaxSourceSymbols = 56403;
// Largest LT degree d plus PI degree d1 of one encoding symbol (§5.3.5.3).
constexpr int kMaxTupleColumns = 30 + 3;

// Parameters of one source block (§5.3.3.3).
struct CodeParams {
  uint32_t k;        // source symbols
  uint32_t k_prime;  // K': smallest table entry >= K
  uint32_t j;        // systematic index J(K')
  uint32_t s;        // LDPC symbols
  uint32_t h;        // HDPC symbols
  uint32_t w;        // LT symbols
  uint32_t l;        // intermediate symbols: K' + S + H
  uint32_t p;        // PI symbols: L - W
  uint32_t p1;       // smallest prime >= P
  uint32_t b;        // W - S
  int table_index;   // row of the systematic index table
};

// Fills the parameters for K source symbols; -1 when K is 0 or too large.
int code_params(uint32_t k, CodeParams* out);

// Rand[y, i, m] of §5.3.5.1.
uint32_t rq_rand(uint32_t y, uint32_t i, uint32_t m);

// Deg[v] of §5.3.5.2 for the block's W.
uint32_t rq_degree(uint32_t v, uint32_t w);

struct Tuple {
  uint32_t d, a, b, d1, a1, b1;
};

// Tuple[K', X] of §5.3.5.4 for the internal symbol identifier X.
Tuple rq_tuple(const CodeParams& p, uint32_t x);

// The intermediate symbols that Enc[K', C, tuple] sums (§5.3.5.3), in
// generator order; returns their count (at most kMaxTupleColumns).
int rq_tuple_columns(const CodeParams& p, const Tuple& t, uint32_t* columns);

}  // namespace lumora::rq
