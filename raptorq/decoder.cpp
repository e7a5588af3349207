#include "raptorq/decoder.h"

#include <cstring>

#include "raptorq/constraints.h"
#include "raptorq/solver.h"
#include "raptorq/symbol_ops.h"

namespace lumora::rq {

int Decoder::init(uint32_t k, uint32_t t) {
  if (t == 0 || code_params(k, &p_) != 0) return -1;
  t_ = t;
  col_of_.assign(p_.l, 0);
  row_of_.assign(p_.l, 0);
  solved_ = false;
  return 0;
}

int Decoder::solve(uint32_t n, const uint32_t* ids, const uint8_t* const* symbols) {
  solved_ = false;
  if (t_ == 0) return -1;
  const uint32_t pad = p_.k_prime - p_.k;
  uint32_t used = 0;
  for (uint32_t i = 0; i < n; ++i) used += !(ids[i] >= p_.k && ids[i] < p_.k_prime);
  const uint32_t pre = p_.s + p_.h;
  if (used + pad < p_.k_prime) return -1;  // fewer equations than unknowns
  if (a_.reset(pre + used + pad, p_.l, t_) != 0) return -1;
  if (fill_precode_rows(p_, a_) != 0) return -1;
  uint32_t r = pre;
  for (uint32_t i = 0; i < n; ++i) {
    if (ids[i] >= p_.k && ids[i] < p_.k_prime) continue;
    fill_lt_row(p_, ids[i], a_.coef(r));
    std::memcpy(a_.symbol(r), symbols[i], t_);
    ++r;
  }
  for (uint32_t x = p_.k; x < p_.k_prime; ++x) fill_lt_row(p_, x, a_.coef(r++));
  SolverLayout layout{p_.p, p_.s, pre, &p_};
  if (rq::solve(a_, layout, col_of_.data()) != 0) return -1;
  for (uint32_t j = 0; j < p_.l; ++j) row_of_[col_of_[j]] = j;
  solved_ = true;
  return 0;
}

void Decoder::encoding_symbol(uint32_t x, uint8_t* out) const {
  uint32_t cols[kMaxTupleColumns];
  int n = rq_tuple_columns(p_, rq_tuple(p_, x), cols);
  std::memcpy(out, intermediate(cols[0]), t_);
  for (int i = 1; i < n; ++i) sym_add(out, intermediate(cols[i]), t_);
}

}  // namespace lumora::rq
