// RFC 6330 decoder for one source block of K symbols of T bytes: recovers
// the L intermediate symbols from any set of encoding symbols that
// determines them, then regenerates any encoding symbol (§5.3.5.3, §5.4).
// Symbols are named by their internal symbol identifier (ISI, §5.3.1).
#pragma once

#include <cstdint>
#include <vector>

#include "raptorq/matrix.h"
#include "raptorq/systematic.h"

namespace lumora::rq {

class Decoder {
 public:
  // -1 when K is outside the systematic index table or T is 0.
  int init(uint32_t k, uint32_t t);

  const CodeParams& params() const { return p_; }
  uint32_t symbol_size() const { return t_; }

  // Solves for the intermediate symbols from n encoding symbols (ids[i],
  // symbols[i] of T bytes). The padding symbols K..K'-1 are known zeros
  // and added here; given ids in that range are ignored. 0, or -1 when the
  // symbols do not determine the block (earlier results are then lost).
  int solve(uint32_t n, const uint32_t* ids, const uint8_t* const* symbols);

  bool solved() const { return solved_; }

  // Writes encoding symbol x (T bytes) into out; only after solve() == 0.
  void encoding_symbol(uint32_t x, uint8_t* out) const;

  // Intermediate symbol C[j], j < L; only after solve() == 0.
  const uint8_t* intermediate(uint32_t j) const { return a_.symbol(row_of_[j]); }

 private:
  CodeParams p_{};
  uint32_t t_ = 0;
  Matrix a_;
  std::vector<uint32_t> col_of_;
  std::vector<uint32_t> row_of_;
  bool solved_ = false;
};

}  // namespace lumora::rq
