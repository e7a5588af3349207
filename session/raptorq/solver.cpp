#include "session/raptorq/solver.h"

#include <utility>
#include <vector>

#include "session/raptorq/octets.h"
#include "session/raptorq/symbol_ops.h"

namespace lumora::rq {

namespace {

// Book-keeping of the first phase, kept in step with row exchanges.
struct RowState {
  std::vector<uint32_t> degree;  // non-zeros in the active part V
  std::vector<uint32_t> stamp;   // when the degree last changed
  std::vector<uint8_t> hdpc;
  uint32_t clock = 0;

  void swap(uint32_t a, uint32_t b) {
    std::swap(degree[a], degree[b]);
    std::swap(stamp[a], stamp[b]);
    std::swap(hdpc[a], hdpc[b]);
  }
  void touch(uint32_t r) {
    --degree[r];
    stamp[r] = ++clock;
  }
};

class Eliminator {
 public:
  Eliminator(Matrix& a, const SolverLayout& layout, uint32_t* col_of)
      : a_(a), m_(a.rows()), l_(a.cols()), u_(layout.pi_cols), col_of_(col_of) {
    for (uint32_t j = 0; j < l_; ++j) col_of_[j] = j;
    st_.degree.resize(m_);
    st_.stamp.assign(m_, 0);
    st_.hdpc.resize(m_);
    for (uint32_t r = 0; r < m_; ++r) {
      const uint8_t* row = a_.coef(r);
      uint32_t n = 0;
      for (uint32_t j = 0; j < l_ - u_; ++j) n += row[j] != 0;
      st_.degree[r] = n;
      st_.hdpc[r] = r >= layout.hdpc_begin && r < layout.hdpc_end;
    }
  }

  int run() {
    if (m_ < l_) return -1;
    if (first_phase() != 0) return -1;
    if (second_phase() != 0) return -1;
    fourth_phase();
    return 0;
  }

 private:
  void swap_cols(uint32_t x, uint32_t y) {
    if (x == y) return;
    a_.swap_cols(x, y);
    std::swap(col_of_[x], col_of_[y]);
  }

  void swap_rows(uint32_t x, uint32_t y) {
    if (x == y) return;
    a_.swap_rows(x, y);
    st_.swap(x, y);
  }

  // The row with the fewest non-zeros in V, non-HDPC rows first, ties to
  // the most recently changed; -1 when V is all zero.
  int choose_row() const {
    int best = -1;
    for (uint32_t r = i_; r < m_; ++r) {
      if (st_.degree[r] == 0) continue;
      if (best < 0) {
        best = static_cast<int>(r);
        continue;
      }
      uint32_t b = static_cast<uint32_t>(best);
      if (st_.hdpc[r] != st_.hdpc[b]) {
        if (st_.hdpc[r] < st_.hdpc[b]) best = static_cast<int>(r);
        continue;
      }
      if (st_.degree[r] < st_.degree[b] ||
          (st_.degree[r] == st_.degree[b] && st_.stamp[r] > st_.stamp[b])) {
        best = static_cast<int>(r);
      }
    }
    return best;
  }

  // §5.4.2.2: pivot on one non-zero of the chosen row, inactivate the
  // other r - 1 by moving their columns to the end of V.
  int first_phase() {
    std::vector<uint32_t> others;
    while (i_ + u_ < l_) {
      int chosen = choose_row();
      if (chosen < 0) return -1;
      swap_rows(i_, static_cast<uint32_t>(chosen));
      const uint32_t v_end = l_ - u_;
      uint8_t* row = a_.coef(i_);
      others.clear();
      uint32_t first = v_end;
      for (uint32_t j = i_; j < v_end; ++j) {
        if (row[j] == 0) continue;
        if (first == v_end) {
          first = j;
        } else {
          others.push_back(j);
        }
      }
      uint32_t end = v_end;
      for (size_t n = others.size(); n-- > 0;) swap_cols(others[n], --end);
      for (uint32_t j = end; j < v_end; ++j) {
        for (uint32_t r = i_ + 1; r < m_; ++r) {
          if (a_.coef(r)[j] != 0) st_.touch(r);
        }
      }
      swap_cols(i_, first);
      u_ += static_cast<uint32_t>(others.size());
      pivot_below(i_);
      ++i_;
    }
    return 0;
  }

  // Makes row k's entry in column k one and clears that column below it.
  void pivot_below(uint32_t k) {
    uint8_t alpha = a_.coef(k)[k];
    if (alpha != 1) a_.scale_row(k, oct_inv(alpha), k);
    for (uint32_t r = k + 1; r < m_; ++r) {
      uint8_t beta = a_.coef(r)[k];
      if (beta == 0) continue;
      a_.add_row(r, k, beta, k);
      st_.touch(r);
    }
  }

  // §5.4.2.3: Gauss-Jordan on U_lower until its first u rows are I_u.
  int second_phase() {
    for (uint32_t j = i_; j < l_; ++j) {
      uint32_t p = j;
      while (p < m_ && a_.coef(p)[j] == 0) ++p;
      if (p == m_) return -1;
      a_.swap_rows(j, p);
      uint8_t alpha = a_.coef(j)[j];
      if (alpha != 1) a_.scale_row(j, oct_inv(alpha), j);
      for (uint32_t r = i_; r < m_; ++r) {
        if (r == j) continue;
        uint8_t beta = a_.coef(r)[j];
        if (beta != 0) a_.add_row(r, j, beta, j);
      }
    }
    return 0;
  }

  // §5.4.2.5: clear U_upper with the rows of I_u. Only the symbols change
  // from here on, so the coefficients are left as they are.
  void fourth_phase() {
    const uint32_t t = a_.symbol_size();
    for (uint32_t r = 0; r < i_; ++r) {
      const uint8_t* row = a_.coef(r);
      for (uint32_t j = i_; j < l_; ++j) {
        if (row[j] != 0) sym_fma(a_.symbol(r), a_.symbol(j), row[j], t);
      }
    }
  }

  Matrix& a_;
  const uint32_t m_;
  const uint32_t l_;
  uint32_t u_;
  uint32_t i_ = 0;
  uint32_t* col_of_;
  RowState st_;
};

}  // namespace

int solve(Matrix& a, const SolverLayout& layout, uint32_t* col_of) {
  return Eliminator(a, layout, col_of).run();
}

}  // namespace lumora::rq
