/*
 * Turns a source block size into RaptorQ code parameters, then maps a symbol identifier to the
 * intermediate symbols its encoding sums. code_params must succeed first, because the tuple
 * functions take their moduli from its result. The draws are deterministic and stateless, so both
 * ends derive the same columns from K and the identifier alone.
 */
#include "raptorq/systematic.h"

#include "raptorq/rfc6330_tables.h"

namespace lumora::rq {

int code_params(uint32_t k, CodeParams* out) {
  if (k == 0 || k > kMaxSourceSymbols) return -1;
  int lo = 0;
  int hi = kSystematicRows - 1;
  while (lo < hi) {  // first row with K' >= K
    int mid = (lo + hi) / 2;
    if (kSystematicTable[mid].k_prime >= k) {
      // Keeps mid, which may itself be the first match.
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  const SystematicRow& r = kSystematicTable[lo];
  out->k = k;
  out->k_prime = r.k_prime;
  out->j = r.j;
  out->s = r.s;
  out->h = r.h;
  out->w = r.w;
  out->l = r.k_prime + r.s + r.h;
  out->p = out->l - r.w;
  out->p1 = r.p1;
  out->b = r.w - r.s;
  out->table_index = lo;
  return 0;
}

uint32_t rq_rand(uint32_t y, uint32_t i, uint32_t m) {
  uint32_t x0 = (y + i) & 0xff;
  uint32_t x1 = ((y >> 8) + i) & 0xff;
  uint32_t x2 = ((y >> 16) + i) & 0xff;
  uint32_t x3 = ((y >> 24) + i) & 0xff;
  return (kV0[x0] ^ kV1[x1] ^ kV2[x2] ^ kV3[x3]) % m;
}

uint32_t rq_degree(uint32_t v, uint32_t w) {
  uint32_t d = 1;
  while (d < 30 && v >= kDegreeF[d]) ++d;  // f[d-1] <= v < f[d]
  // Caps the degree for small W: with W = 17, a drawn 20 becomes 15.
  return d < w - 2 ? d : w - 2;
}

Tuple rq_tuple(const CodeParams& p, uint32_t x) {
  uint32_t a = 53591 + p.j * 997;
  if (a % 2 == 0) a += 1;
  uint32_t b = 10267 * (p.j + 1);
  uint32_t y = b + x * a;  // mod 2^^32 by unsigned wrap-around
  uint32_t v = rq_rand(y, 0, 1u << 20);
  Tuple t;
  t.d = rq_degree(v, p.w);
  t.a = 1 + rq_rand(y, 1, p.w - 1);
  t.b = rq_rand(y, 2, p.w);
  t.d1 = t.d < 4 ? 2 + rq_rand(x, 3, 2) : 2;
  t.a1 = 1 + rq_rand(x, 4, p.p1 - 1);
  t.b1 = rq_rand(x, 5, p.p1);
  return t;
}

int rq_tuple_columns(const CodeParams& p, const Tuple& t, uint32_t* columns) {
  int n = 0;
  uint32_t b = t.b;
  columns[n++] = b;
  for (uint32_t j = 1; j < t.d; ++j) {
    b = (b + t.a) % p.w;
    columns[n++] = b;
  }
  uint32_t b1 = t.b1;
  while (b1 >= p.p) b1 = (b1 + t.a1) % p.p1;
  columns[n++] = p.w + b1;
  for (uint32_t j = 1; j < t.d1; ++j) {
    b1 = (b1 + t.a1) % p.p1;
    while (b1 >= p.p) b1 = (b1 + t.a1) % p.p1;
    columns[n++] = p.w + b1;
  }
  return n;
}

}  // namespace lumora::rq
