// GF(256) arithmetic and the symbol kernels: the transcribed tables against
// the field's definition, and every kernel set against byte-at-a-time
// products from the table.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "raptorq/octets.h"
#include "raptorq/rfc6330_tables.h"
#include "raptorq/symbol_ops.h"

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
  for (int a = 0; a < 256; ++a) {
    EXPECT_EQ(oct_mul_alpha(static_cast<uint8_t>(a)), oct_mul(2, static_cast<uint8_t>(a))) << a;
  }
  EXPECT_EQ(oct_alpha_pow(255), 1);
  EXPECT_EQ(oct_alpha_pow(255 + 3), 8);
}

// Byte-at-a-time products straight from the table checked above: what
// every kernel set, the plain one included, must compute.
void byte_fma(uint8_t* dst, const uint8_t* src, uint8_t beta, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] ^= oct_mul(beta, src[i]);
}

void byte_scale(uint8_t* dst, uint8_t beta, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = oct_mul(beta, dst[i]);
}

// Every kernel set against those, for every length up to 70 (the 8-, 16-
// and 32-octet bodies with each tail) and three symbol sizes, every beta,
// and dst and src at different misalignments. The whole buffer is
// compared, so a write past either end shows too.
TEST(RaptorqKernels, EverySetMatchesByteAtATimeProducts) {
  SymbolKernels sets[4];
  int n = sym_kernel_sets(sets, 4);
  ASSERT_GE(n, 1);
  EXPECT_STREQ(sets[0].name, "plain");
  EXPECT_STREQ(sym_kernel_name(), sets[n - 1].name);  // the best set is in use
  std::vector<size_t> lengths;
  for (size_t len = 0; len <= 70; ++len) lengths.push_back(len);
  for (size_t len : {864u, 917u, 1099u}) lengths.push_back(len);
  const size_t offsets[][2] = {{0, 0}, {1, 3}, {7, 2}};  // dst, src
  std::mt19937 rng(3);
  for (int s = 0; s < n; ++s) {
    SCOPED_TRACE(sets[s].name);
    for (size_t len : lengths) {
      std::vector<uint8_t> src(len + 16);
      std::vector<uint8_t> base(len + 16);
      for (auto& b : src) b = static_cast<uint8_t>(rng());
      for (auto& b : base) b = static_cast<uint8_t>(rng());
      for (const auto& off : offsets) {
        const uint8_t* x = &src[off[1]];
        for (int beta = 0; beta < 256; ++beta) {
          const uint8_t b = static_cast<uint8_t>(beta);
          auto want = base;
          auto got = base;
          uint8_t* d = &got[off[0]];
          byte_fma(&want[off[0]], x, b, len);
          sets[s].fma(d, x, b, len);
          ASSERT_EQ(got, want) << "fma len " << len << " beta " << beta << " dst+" << off[0];
          byte_scale(&want[off[0]], b, len);
          sets[s].scale(d, b, len);
          ASSERT_EQ(got, want) << "scale len " << len << " beta " << beta << " dst+" << off[0];
        }
        auto want = base;
        auto got = base;
        byte_fma(&want[off[0]], x, 1, len);
        sets[s].add(&got[off[0]], x, len);
        ASSERT_EQ(got, want) << "add len " << len << " dst+" << off[0];
        byte_scale(&want[off[0]], 2, len);
        sets[s].mul_alpha(&got[off[0]], len);
        ASSERT_EQ(got, want) << "mul_alpha len " << len << " dst+" << off[0];
      }
    }
  }
}

}  // namespace
}  // namespace lumora::rq
