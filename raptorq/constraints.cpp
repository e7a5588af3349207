#include "raptorq/constraints.h"

#include <memory>
#include <mutex>
#include <new>

#include "raptorq/octets.h"
#include "raptorq/rfc6330_tables.h"

namespace lumora::rq {

namespace {

// G_HDPC[r][j] = sum over m >= j of MT[r][m] * alpha^^(m - j), computed from
// the last column down as G[r][j] = MT[r][j] + alpha * G[r][j + 1].
std::unique_ptr<uint8_t[]> compute_hdpc(const CodeParams& p) {
  const uint32_t n = p.k_prime + p.s;
  const uint32_t h = p.h;
  std::unique_ptr<uint8_t[]> g(new (std::nothrow) uint8_t[static_cast<size_t>(h) * n]());
  if (!g) return g;
  for (uint32_t r = 0; r < h; ++r) g[r * n + n - 1] = oct_alpha_pow(r);  // last MT column
  for (uint32_t j = n - 1; j-- > 0;) {
    for (uint32_t r = 0; r < h; ++r) g[r * n + j] = oct_mul_alpha(g[r * n + j + 1]);
    uint32_t r1 = rq_rand(j + 1, 6, h);
    uint32_t r2 = (r1 + rq_rand(j + 1, 7, h - 1) + 1) % h;
    g[r1 * n + j] ^= 1;
    g[r2 * n + j] ^= 1;
  }
  return g;
}

struct HdpcCache {
  std::mutex lock;
  std::unique_ptr<uint8_t[]> rows[kSystematicRows];
};

HdpcCache& hdpc_cache() {
  static HdpcCache cache;
  return cache;
}

}  // namespace

const uint8_t* hdpc_rows(const CodeParams& p) {
  HdpcCache& cache = hdpc_cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  std::unique_ptr<uint8_t[]>& slot = cache.rows[p.table_index];
  if (!slot) slot = compute_hdpc(p);
  return slot.get();
}

int fill_precode_rows(const CodeParams& p, Matrix& a) {
  const uint8_t* g = hdpc_rows(p);
  if (g == nullptr) return -1;
  const uint32_t s = p.s;
  for (uint32_t i = 0; i < p.b; ++i) {  // G_LDPC,1: three ones per column
    uint32_t step = 1 + i / s;
    uint32_t b = i % s;
    for (int n = 0; n < 3; ++n) {
      a.coef(b)[i] ^= 1;
      b = (b + step) % s;
    }
  }
  for (uint32_t i = 0; i < s; ++i) {
    a.coef(i)[p.b + i] = 1;  // I_S
    a.coef(i)[p.w + i % p.p] ^= 1;  // G_LDPC,2
    a.coef(i)[p.w + (i + 1) % p.p] ^= 1;
  }
  const uint32_t n = p.k_prime + s;
  for (uint32_t r = 0; r < p.h; ++r) {
    uint8_t* row = a.coef(s + r);
    for (uint32_t j = 0; j < n; ++j) row[j] = g[r * n + j];
    row[n + r] = 1;  // I_H
  }
  return 0;
}

void fill_lt_row(const CodeParams& p, uint32_t x, uint8_t* coef) {
  uint32_t cols[kMaxTupleColumns];
  int n = rq_tuple_columns(p, rq_tuple(p, x), cols);
  for (int i = 0; i < n; ++i) coef[cols[i]] ^= 1;
}

}  // namespace lumora::rq
