#include "raptorq/solver.h"

#include <utility>
#include <vector>

#include "raptorq/octets.h"
#include "raptorq/symbol_ops.h"

namespace lumora::rq {

namespace {

// Book-keeping of the first phase, kept in step with row exchanges.
struct RowState {
  std::vector<uint32_t> degree;  // non-zeros in the active part V
  std::vector<uint32_t> stamp;   // when the degree last changed
  std::vector<uint8_t> hdpc;  // 1 + index of the HDPC row, 0 for the others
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
      bool h = r >= layout.hdpc_begin && r < layout.hdpc_end;
      st_.hdpc[r] = static_cast<uint8_t>(h ? 1 + r - layout.hdpc_begin : 0);
    }
    structure_ = layout.hdpc_structure;
    deferred_ = structure_ != nullptr && layout.hdpc_end > layout.hdpc_begin;
  }

  int run() {
    if (m_ < l_) return -1;
    if (first_phase() != 0) return -1;
    if (deferred_) apply_deferred_hdpc();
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
      bool hr = st_.hdpc[r] != 0;
      bool hb = st_.hdpc[b] != 0;
      if (hr != hb) {
        if (!hr) best = static_cast<int>(r);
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
      if (deferred_ && (chosen < 0 || st_.hdpc[chosen] != 0)) {
        apply_deferred_hdpc();  // only current HDPC rows can be pivots
        chosen = choose_row();
      }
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
      if (beta == 0 || (deferred_ && st_.hdpc[r] != 0)) continue;
      a_.add_row(r, k, beta, k);
      st_.touch(r);
    }
  }

  // While deferred, each HDPC row still equals its original G_HDPC | I_H
  // row plus the pivots' effect on its inactive columns, and the multiple
  // of pivot row k it must receive is G_HDPC at that pivot's original
  // column (earlier pivots are zero there). So the rows need
  //   sum over pivots q of G_HDPC[h][c_q] * row_q
  //   = sum over m of MT[h][m] * Y_m,  Y_m = alpha * Y_{m-1} + Q_m,
  // with Q_m the pivot row of original column m (or zero), since G_HDPC =
  // MT * GAMMA (§5.3.3.3). One accumulator and MT's two ones per column
  // replace a multiply-add per HDPC row and pivot.
  void apply_deferred_hdpc() {
    deferred_ = false;
    const CodeParams& p = *structure_;
    const uint32_t n = p.k_prime + p.s;
    std::vector<int32_t> pivot_of(n, -1);
    for (uint32_t k = 0; k < i_; ++k) {
      if (col_of_[k] < n) pivot_of[col_of_[k]] = static_cast<int32_t>(k);
    }
    std::vector<uint32_t> row_of_hdpc(p.h);
    for (uint32_t r = i_; r < m_; ++r) {
      if (st_.hdpc[r] != 0) row_of_hdpc[st_.hdpc[r] - 1u] = r;
    }
    uint8_t* y = a_.scratch();
    bool zero = true;
    for (uint32_t m = 0; m < n; ++m) {
      if (!zero) a_.mul_alpha_area(y);
      if (pivot_of[m] >= 0) {
        a_.add_row_to_area(y, static_cast<uint32_t>(pivot_of[m]));
        zero = false;
      }
      if (zero) continue;
      if (m + 1 < n) {
        uint32_t r1 = rq_rand(m + 1, 6, p.h);
        uint32_t r2 = (r1 + rq_rand(m + 1, 7, p.h - 1) + 1) % p.h;
        a_.add_area(row_of_hdpc[r1], y, 1);
        a_.add_area(row_of_hdpc[r2], y, 1);
      } else {
        for (uint32_t h = 0; h < p.h; ++h) a_.add_area(row_of_hdpc[h], y, oct_alpha_pow(h));
      }
    }
    for (uint32_t h = 0; h < p.h; ++h) {  // degrees in V, now that the rows are current
      uint32_t r = row_of_hdpc[h];
      const uint8_t* row = a_.coef(r);
      uint32_t d = 0;
      for (uint32_t j = i_; j < l_ - u_; ++j) d += row[j] != 0;
      st_.degree[r] = d;
      st_.stamp[r] = ++st_.clock;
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
  const CodeParams* structure_ = nullptr;
  bool deferred_ = false;  // HDPC rows not yet updated by the pivots
};

}  // namespace

int solve(Matrix& a, const SolverLayout& layout, uint32_t* col_of) {
  return Eliminator(a, layout, col_of).run();
}

}  // namespace lumora::rq
