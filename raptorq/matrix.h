// The decoding matrix: one row area per equation holding its coefficient
// octets (padded to 16) followed by its symbol octets, each area aligned to
// 16 bytes. Rows are exchanged by pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace lumora::rq {

class Matrix {
 public:
  // Zeroed rows x cols coefficients with a symbol of t bytes per row;
  // reuses earlier storage when it is large enough. 0 or -1.
  int reset(uint32_t rows, uint32_t cols, uint32_t t);

  uint32_t rows() const { return rows_; }
  uint32_t cols() const { return cols_; }
  uint32_t symbol_size() const { return t_; }

  uint8_t* coef(uint32_t r) { return row_[r]; }
  const uint8_t* coef(uint32_t r) const { return row_[r]; }
  uint8_t* symbol(uint32_t r) { return row_[r] + coef_stride_; }
  const uint8_t* symbol(uint32_t r) const { return row_[r] + coef_stride_; }

  // One more row area outside the matrix, for accumulating combinations of
  // rows; reset() zeroes it like the rows.
  uint8_t* scratch() { return scratch_; }
  // Row r += beta * area, where area is a whole row area such as scratch().
  void add_area(uint32_t r, const uint8_t* area, uint8_t beta);
  // area = alpha * area over a whole row area.
  void mul_alpha_area(uint8_t* area);
  // area += row r over the whole row area.
  void add_row_to_area(uint8_t* area, uint32_t r);

  void swap_rows(uint32_t a, uint32_t b) { std::swap(row_[a], row_[b]); }
  // Exchanges two coefficient columns in every row.
  void swap_cols(uint32_t a, uint32_t b);

  // Row dst += beta * row src over the coefficients from column `from` on
  // and the whole symbol. The caller guarantees that src is zero before
  // `from` (rounded down to 16).
  void add_row(uint32_t dst, uint32_t src, uint8_t beta, uint32_t from);
  // Row r = beta * row r, coefficients from `from` on and the symbol.
  void scale_row(uint32_t r, uint8_t beta, uint32_t from);

 private:
  struct AlignedFree {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, AlignedFree> storage_;
  size_t capacity_ = 0;
  std::vector<uint8_t*> row_;
  uint8_t* scratch_ = nullptr;
  uint32_t rows_ = 0;
  uint32_t cols_ = 0;
  uint32_t t_ = 0;
  uint32_t coef_stride_ = 0;
  uint32_t stride_ = 0;
};

}  // namespace lumora::rq
