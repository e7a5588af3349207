// Properties of our encoder and decoder that hold for any correct RFC 6330
// codec; interop with an independent implementation is in the interop test.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "raptorq/constraints.h"
#include "raptorq/decoder.h"
#include "raptorq/matrix.h"
#include "raptorq/octets.h"
#include "raptorq/solver.h"
#include "raptorq/symbol_ops.h"
#include "raptorq/encoder.h"
#include "raptorq/systematic.h"

namespace lumora::rq {
namespace {

TEST(RaptorqSystematic, ParametersComeFromTheSmallestKPrimeAtLeastK) {
  struct Row {
    uint32_t k, k_prime, j, s, h, w, p1;
  };
  // K' = 10 and 56403 are Table 2's first and last rows; 32 is the default.
  const Row rows[] = {{1, 10, 254, 7, 10, 17, 11},    {10, 10, 254, 7, 10, 17, 11},
                      {31, 32, 860, 11, 10, 43, 11},  {32, 32, 860, 11, 10, 43, 11},
                      {33, 36, 267, 11, 10, 47, 11},  {56403, 56403, 471, 907, 16, 56951, 379}};
  for (const Row& r : rows) {
    CodeParams p;
    ASSERT_EQ(code_params(r.k, &p), 0) << r.k;
    EXPECT_EQ(p.k_prime, r.k_prime) << r.k;
    EXPECT_EQ(p.j, r.j) << r.k;
    EXPECT_EQ(p.s, r.s) << r.k;
    EXPECT_EQ(p.h, r.h) << r.k;
    EXPECT_EQ(p.w, r.w) << r.k;
    EXPECT_EQ(p.p1, r.p1) << r.k;
    EXPECT_EQ(p.l, p.k_prime + p.s + p.h);
  }
  CodeParams p;
  EXPECT_EQ(code_params(0, &p), -1);
  EXPECT_EQ(code_params(56404, &p), -1);
}

TEST(RaptorqSystematic, TupleStaysInsideItsRanges) {
  CodeParams p;
  ASSERT_EQ(code_params(32, &p), 0);
  for (uint32_t x = 0; x < 5000; x += 7) {
    Tuple t = rq_tuple(p, x);
    ASSERT_GE(t.d, 1u);
    ASSERT_LE(t.d, p.w - 2);
    ASSERT_TRUE(t.a >= 1 && t.a < p.w && t.b < p.w);
    ASSERT_TRUE(t.d1 == 2 || t.d1 == 3);
    ASSERT_TRUE(t.a1 >= 1 && t.a1 < p.p1 && t.b1 < p.p1);
    uint32_t cols[kMaxTupleColumns];
    int n = rq_tuple_columns(p, t, cols);
    ASSERT_EQ(n, static_cast<int>(t.d + t.d1));
    for (int i = 0; i < n; ++i) ASSERT_LT(cols[i], p.l);
  }
}

std::vector<uint8_t> block(uint32_t k, uint32_t t, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(static_cast<size_t>(k) * t);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// The code is systematic: encoding symbols below K are the source symbols,
// for K on and off the table's K' values.
TEST(RaptorqCodec, EncoderIsSystematic) {
  for (uint32_t k : {1u, 10u, 31u, 32u, 100u, 1000u}) {
    const uint32_t t = 24;
    auto src = block(k, t, k);
    Encoder e;
    ASSERT_EQ(e.init(k, t, src.data()), 0) << k;
    std::vector<uint8_t> s(t);
    for (uint32_t i = 0; i < k; ++i) {
      e.symbol(i, s.data());
      ASSERT_TRUE(std::equal(s.begin(), s.end(), src.begin() + i * t)) << k << " " << i;
    }
  }
}

// Identifiers K..K'-1 name the zero padding symbols; the decoder supplies
// those itself, so given ones add no equation.
TEST(RaptorqCodec, PaddingIdentifiersAddNoEquation) {
  const uint32_t k = 31;  // K' = 32
  const uint32_t t = 8;
  auto src = block(k, t, 4);
  Encoder e;
  ASSERT_EQ(e.init(k, t, src.data()), 0);
  std::vector<uint32_t> ids;
  for (uint32_t i = 1; i < k; ++i) ids.push_back(i);  // source 0 lost
  ids.push_back(31);                                  // a padding id
  std::vector<std::vector<uint8_t>> syms;
  std::vector<const uint8_t*> ptrs;
  for (uint32_t id : ids) {
    syms.emplace_back(t);
    e.symbol(id, syms.back().data());
  }
  for (auto& s : syms) ptrs.push_back(s.data());
  Decoder d;
  ASSERT_EQ(d.init(k, t), 0);
  EXPECT_EQ(d.solve(static_cast<uint32_t>(ids.size()), ids.data(), ptrs.data()), -1);
  ids.back() = 32;  // the first repair symbol instead
  e.symbol(32, syms.back().data());
  ASSERT_EQ(d.solve(static_cast<uint32_t>(ids.size()), ids.data(), ptrs.data()), 0);
  std::vector<uint8_t> s0(t);
  d.encoding_symbol(0, s0.data());
  EXPECT_TRUE(std::equal(s0.begin(), s0.end(), src.begin()));
}

// The first phase's one-pass HDPC update (through MT * GAMMA) against
// row-by-row elimination. Each trial builds A from random identifiers, a
// random solution C and the right-hand sides A * C of every row, so both
// variants must recover exactly C whenever A has rank L, and fail alike
// otherwise. In every other trial column 0 is cleared outside the HDPC
// rows: only an HDPC row can pivot on it, so the update happens in the
// middle of the first phase.
TEST(RaptorqCodec, StructuredHdpcUpdateMatchesRowByRowElimination) {
  std::mt19937 rng(11);
  int solved = 0;
  int singular = 0;
  for (uint32_t k : {10u, 32u, 55u}) {
    CodeParams p;
    ASSERT_EQ(code_params(k, &p), 0);
    const uint32_t t = 8;
    for (int trial = 0; trial < 60; ++trial) {
      const bool hdpc_only_col0 = trial % 2 == 1;
      uint32_t n = p.k_prime - 1 + rng() % 4 + (hdpc_only_col0 ? 3 : 0);
      std::vector<uint32_t> ids(3 * p.k_prime);
      for (uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
      std::shuffle(ids.begin(), ids.end(), rng);
      ids.resize(n);
      std::vector<uint8_t> c(p.l * t);
      for (auto& b : c) b = static_cast<uint8_t>(rng());
      Matrix a[2];
      std::vector<uint32_t> col_of[2];
      int rc[2];
      for (int v = 0; v < 2; ++v) {
        ASSERT_EQ(a[v].reset(p.s + p.h + n, p.l, t), 0);
        ASSERT_EQ(fill_precode_rows(p, a[v]), 0);
        for (uint32_t i = 0; i < n; ++i) fill_lt_row(p, ids[i], a[v].coef(p.s + p.h + i));
        for (uint32_t r = 0; r < a[v].rows(); ++r) {
          if (hdpc_only_col0 && (r < p.s || r >= p.s + p.h)) a[v].coef(r)[0] = 0;
          for (uint32_t j = 0; j < p.l; ++j) {
            for (uint32_t b = 0; b < t; ++b) a[v].symbol(r)[b] ^= oct_mul(a[v].coef(r)[j], c[j * t + b]);
          }
        }
        col_of[v].resize(p.l);
        SolverLayout layout{p.p, p.s, p.s + p.h, v == 0 ? nullptr : &p};
        rc[v] = solve(a[v], layout, col_of[v].data());
      }
      ASSERT_EQ(rc[0], rc[1]) << "K " << k << " trial " << trial;
      if (rc[0] != 0) {
        ++singular;
        continue;
      }
      ++solved;
      for (int v = 0; v < 2; ++v) {
        for (uint32_t x = 0; x < p.l; ++x) {
          const uint8_t* want = &c[col_of[v][x] * t];
          ASSERT_TRUE(std::equal(want, want + t, a[v].symbol(x)))
              << "K " << k << " trial " << trial << " variant " << v << " C[" << col_of[v][x] << "]";
        }
      }
    }
  }
  EXPECT_GT(solved, 100);
  EXPECT_GT(singular, 10);
}

// The whole codec with every kernel set gives the same bytes.
TEST(RaptorqCodec, EveryKernelSetGivesTheSameRepairSymbols) {
  SymbolKernels sets[4];
  int n = sym_kernel_sets(sets, 4);
  const uint32_t k = 32;
  const uint32_t t = 864;
  auto src = block(k, t, 21);
  std::vector<std::vector<uint8_t>> out(n);
  for (int s = 0; s < n; ++s) {
    ASSERT_EQ(sym_use_kernels(sets[s].name), 0);
    Encoder e;
    ASSERT_EQ(e.init(k, t, src.data()), 0);
    out[s].resize(16 * t);
    for (uint32_t x = 0; x < 16; ++x) e.symbol(k + x, &out[s][x * t]);
  }
  ASSERT_EQ(sym_use_kernels(sets[n - 1].name), 0);
  for (int s = 1; s < n; ++s) EXPECT_EQ(out[s], out[0]) << sets[s].name;
  EXPECT_EQ(sym_use_kernels("no-such-set"), -1);
}

TEST(RaptorqCodec, TooFewSymbolsFailAndInitRejectsBadParameters) {
  Decoder d;
  EXPECT_EQ(d.init(0, 8), -1);
  EXPECT_EQ(d.init(32, 0), -1);
  ASSERT_EQ(d.init(32, 8), 0);
  std::vector<uint8_t> z(8);
  std::vector<uint32_t> ids;
  std::vector<const uint8_t*> ptrs;
  for (uint32_t i = 0; i < 31; ++i) {
    ids.push_back(i + 40);
    ptrs.push_back(z.data());
  }
  EXPECT_EQ(d.solve(31, ids.data(), ptrs.data()), -1);
  EXPECT_FALSE(d.solved());
}

}  // namespace
}  // namespace lumora::rq
