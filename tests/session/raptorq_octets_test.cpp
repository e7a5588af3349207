// GF(256) arithmetic and the symbol kernels: the transcribed tables against
// the field's definition, and every SIMD kernel set against the plain one.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "session/raptorq/octets.h"
#include "session/raptorq/rfc6330_tables.h"
#include "session/raptorq/symbol_ops.h"

namespace lumora::rq {
namespace {

// OCT_EXP lists alpha^^i in GF(2)[x] / (x^8 + x^4 + x^3 + x^2 + 1); an
// independent recomputation catches a mistyped or misparsed entry.
TEST(RaptorqOctets, ExpAndLogTablesMatchTheFieldDefinition) {
  uint32_t v = 1;
  for (int i = 0; i < 510; ++i) {
    ASSERT_EQ(kOctExp[i], v) << i;
    v <<= 1;
    if (v & 0x100) v ^= 0x11d;
  }
  for (int i = 0; i < 255; ++i) ASSERT_EQ(kOctLog[kOctExp[i]], i) << i;
}

TEST(RaptorqOctets, ProductTableIsTheFieldMultiplication) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      // Carry-less multiply reduced by the field polynomial.
      uint32_t p = 0;
      for (int bit = 0; bit < 8; ++bit)
        if (b & (1 << bit)) p ^= static_cast<uint32_t>(a) << bit;
      for (int bit = 15; bit >= 8; --bit)
        if (p & (1u << bit)) p ^= 0x11du << (bit - 8);
      ASSERT_EQ(oct_mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)), p) << a << "*" << b;
    }
  }
  for (int a = 1; a < 256; ++a) {
    uint8_t x = static_cast<uint8_t>(a);
    EXPECT_EQ(oct_mul(x, oct_inv(x)), 1);
    EXPECT_EQ(oct_div(oct_mul(x, 0x53), 0x53), x);
  }
  EXPECT_EQ(oct_alpha_pow(255), 1);
  EXPECT_EQ(oct_alpha_pow(255 + 3), 8);
}

// Every kernel set against the plain reference, over lengths and offsets
// that exercise the vector bodies and the scalar tails.
TEST(RaptorqKernels, EverySetMatchesTheReference) {
  SymbolKernels sets[4];
  int n = sym_kernel_sets(sets, 4);
  ASSERT_GE(n, 1);
  std::mt19937 rng(3);
  std::vector<uint8_t> src(1200);
  std::vector<uint8_t> base(1200);
  for (auto& b : src) b = static_cast<uint8_t>(rng());
  for (auto& b : base) b = static_cast<uint8_t>(rng());
  EXPECT_STREQ(sym_kernel_name(), sets[n - 1].name);  // the best set is in use
  for (int s = 0; s < n; ++s) {
    SCOPED_TRACE(sets[s].name);
    for (size_t len : {0u, 1u, 7u, 8u, 15u, 16u, 31u, 33u, 864u, 917u, 1099u}) {
      size_t off = len % 5;
      for (int beta = 0; beta < 256; ++beta) {
        auto want = base;
        auto got = base;
        uint8_t b = static_cast<uint8_t>(beta);
        ref::sym_fma(&want[off], &src[1], b, len);
        sets[s].fma(&got[off], &src[1], b, len);
        ASSERT_EQ(got, want) << "fma len " << len << " beta " << beta;
        ref::sym_scale(&want[off], b, len);
        sets[s].scale(&got[off], b, len);
        ASSERT_EQ(got, want) << "scale len " << len << " beta " << beta;
      }
      auto want = base;
      auto got = base;
      ref::sym_add(&want[off], &src[2], len);
      sets[s].add(&got[off], &src[2], len);
      ASSERT_EQ(got, want) << "add len " << len;
    }
  }
  // The reference itself against the product table.
  std::vector<uint8_t> d(base.begin(), base.begin() + 40);
  ref::sym_fma(d.data(), src.data(), 0x8e, d.size());
  for (size_t i = 0; i < d.size(); ++i) EXPECT_EQ(d[i], base[i] ^ oct_mul(0x8e, src[i]));
}

}  // namespace
}  // namespace lumora::rq
