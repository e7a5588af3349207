/*
 * Keeps all row areas in one aligned block and reaches them through a pointer table, so a row
 * exchange moves no data. reset() must run first, as it sets the strides and pointers that the row
 * operations use. Those operations treat coefficients and symbol as one vector, so both sides of
 * an equation stay in step.
 */
#include "raptorq/matrix.h"

#include <cstring>
#include <new>

#include "raptorq/symbol_ops.h"

namespace lumora::rq {

namespace {
constexpr size_t kAlign = 16;
uint32_t round16(uint32_t n) { return (n + 15) & ~15u; }
}  // namespace

// Aligned new needs the matching aligned delete.
void Matrix::AlignedFree::operator()(uint8_t* p) const {
  ::operator delete[](p, std::align_val_t(kAlign));
}

int Matrix::reset(uint32_t rows, uint32_t cols, uint32_t t) {
  uint32_t coef_stride = round16(cols);
  // For 20 columns and t = 10, the symbol starts at octet 32 and rows are 48 octets apart.
  uint32_t stride = round16(coef_stride + t);
  size_t need = static_cast<size_t>(stride) * (rows + 1);  // + the scratch row
  if (need > capacity_) {
    uint8_t* p = static_cast<uint8_t*>(::operator new[](need, std::align_val_t(kAlign), std::nothrow));
    if (p == nullptr) return -1;
    storage_.reset(p);
    capacity_ = need;
  }
  row_.resize(rows);
  for (uint32_t r = 0; r < rows; ++r) row_[r] = storage_.get() + static_cast<size_t>(r) * stride;
  scratch_ = storage_.get() + static_cast<size_t>(rows) * stride;
  std::memset(storage_.get(), 0, need);
  rows_ = rows;
  cols_ = cols;
  t_ = t;
  coef_stride_ = coef_stride;
  stride_ = stride;
  return 0;
}

void Matrix::swap_cols(uint32_t a, uint32_t b) {
  if (a == b) return;
  for (uint32_t r = 0; r < rows_; ++r) std::swap(row_[r][a], row_[r][b]);
}

void Matrix::add_row(uint32_t dst, uint32_t src, uint8_t beta, uint32_t from) {
  // Column 20 starts at 16, so columns 16..19 are processed too.
  uint32_t start = from & ~15u;
  sym_fma(row_[dst] + start, row_[src] + start, beta, coef_stride_ + t_ - start);
}

void Matrix::scale_row(uint32_t r, uint8_t beta, uint32_t from) {
  uint32_t start = from & ~15u;
  sym_scale(row_[r] + start, beta, coef_stride_ + t_ - start);
}

void Matrix::add_area(uint32_t r, const uint8_t* area, uint8_t beta) {
  sym_fma(row_[r], area, beta, stride_);
}

void Matrix::mul_alpha_area(uint8_t* area) { sym_mul_alpha(area, stride_); }

void Matrix::add_row_to_area(uint8_t* area, uint32_t r) { sym_add(area, row_[r], stride_); }

}  // namespace lumora::rq
