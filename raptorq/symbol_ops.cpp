/*
 * Adds, scales and combines octet vectors over GF(256) with interchangeable kernel sets: portable
 * 64-bit code, SSSE3 and AVX2. The public functions call through one shared set of function
 * pointers, which static initialization points at the last set the CPU check admits and
 * sym_use_kernels can replace later. General products come from the product table, either directly
 * or through two 16-entry tables derived from it. The vector kernels process whole blocks of 16 or
 * 32 octets and hand the remainder to the plain versions, so lengths need not be multiples of a
 * block and data pointers need no alignment.
 */
#include "raptorq/symbol_ops.h"

#include <bit>
#include <cstring>

#include "raptorq/octets.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LUMORA_RQ_X86 1
#endif

namespace lumora::rq {

namespace {

// Unaligned 64-bit access through memcpy, which compilers turn into plain
// loads and stores.
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// The packing code below has one branch for each of these two byte orders; any other order must
// stop the build.
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

// The products of p[0..3] from one 256-entry row of the product table, as
// the 32-bit word that holds them in this order in memory. Octet loads and
// a short shift-or tree beat shifting them out of a loaded word.
inline uint32_t mul_row4(const uint8_t* row, const uint8_t* p) {
  // The products are widened to unsigned 32 bits before shifting, because a plain octet would
  // promote to signed int and d << 24 could reach its sign bit.
  const uint32_t a = row[p[0]];
  const uint32_t b = row[p[1]];
  const uint32_t c = row[p[2]];
  const uint32_t d = row[p[3]];
  if constexpr (std::endian::native == std::endian::little) {
    // Products 1, 2, 3, 4 give 0x04030201 here, which is stored as the octets 01 02 03 04.
    return (a | b << 8) | (c << 16 | d << 24);
  } else {
    return (d | c << 8) | (b << 16 | a << 24);
  }
}

// The same for p[0..7] as a 64-bit word.
inline uint64_t mul_row8(const uint8_t* row, const uint8_t* p) {
  // Both halves must be 64 bits wide, since shifting a 32-bit value by 32 is undefined.
  const uint64_t a = mul_row4(row, p);
  const uint64_t b = mul_row4(row, p + 4);
  if constexpr (std::endian::native == std::endian::little) {
    return a | b << 32;
  } else {
    return a << 32 | b;
  }
}

// alpha * each octet of w: a shift within each octet, and the reduction
// x^8 = x^4 + x^3 + x^2 + 1 (0x1d) where the top bit fell out.
inline uint64_t mul_alpha8(uint64_t w) {
  // Top bits are removed before the shift so they cannot spill into the neighbouring octet. Each
  // octet of top >> 7 is 0 or 1, so the multiplication puts 0x1d or 0 in it without a carry: 0x80
  // becomes 0x1d and 0x03 becomes 0x06.
  const uint64_t top = w & 0x8080808080808080u;
  return ((w & 0x7f7f7f7f7f7f7f7fu) << 1) ^ ((top >> 7) * 0x1d);
}

}  // namespace

namespace plain {

// Addition in GF(256) is XOR, so adding the same vector twice restores dst. A length of 21 takes
// two words and then five single octets.
void sym_add(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) store64(dst + i, load64(dst + i) ^ load64(src + i));
  for (; i < n; ++i) dst[i] ^= src[i];
}

// 32 octets per step as four independent 64-bit products, then 8, then 1.
void sym_fma(uint8_t* dst, const uint8_t* src, uint8_t beta, size_t n) {
  // Zero adds nothing and one is a plain XOR, so both avoid the table lookups.
  if (beta == 0) return;
  if (beta == 1) return sym_add(dst, src, n);
  const uint8_t* mul = kOctMul[beta];
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const uint64_t p0 = mul_row8(mul, src + i);
    const uint64_t p1 = mul_row8(mul, src + i + 8);
    const uint64_t p2 = mul_row8(mul, src + i + 16);
    const uint64_t p3 = mul_row8(mul, src + i + 24);
    store64(dst + i, load64(dst + i) ^ p0);
    store64(dst + i + 8, load64(dst + i + 8) ^ p1);
    store64(dst + i + 16, load64(dst + i + 16) ^ p2);
    store64(dst + i + 24, load64(dst + i + 24) ^ p3);
  }
  for (; i + 8 <= n; i += 8) store64(dst + i, load64(dst + i) ^ mul_row8(mul, src + i));
  for (; i < n; ++i) dst[i] ^= mul[src[i]];
}

// There is no shortcut for beta 0: row 0 of the product table is all zero, so dst is cleared. Beta
// 2 takes the shift path, which gives the same octets as the table.
void sym_scale(uint8_t* dst, uint8_t beta, size_t n) {
  if (beta == 1) return;
  if (beta == 2) return sym_mul_alpha(dst, n);
  const uint8_t* mul = kOctMul[beta];
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    // Each product is computed from the old contents of dst before its own eight octets are
    // overwritten.
    const uint64_t p0 = mul_row8(mul, dst + i);
    const uint64_t p1 = mul_row8(mul, dst + i + 8);
    const uint64_t p2 = mul_row8(mul, dst + i + 16);
    const uint64_t p3 = mul_row8(mul, dst + i + 24);
    store64(dst + i, p0);
    store64(dst + i + 8, p1);
    store64(dst + i + 16, p2);
    store64(dst + i + 24, p3);
  }
  for (; i + 8 <= n; i += 8) store64(dst + i, mul_row8(mul, dst + i));
  for (; i < n; ++i) dst[i] = mul[dst[i]];
}

void sym_mul_alpha(uint8_t* dst, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) store64(dst + i, mul_alpha8(load64(dst + i)));
  for (; i < n; ++i) dst[i] = oct_mul_alpha(dst[i]);
}

}  // namespace plain

#ifdef LUMORA_RQ_X86
namespace {

// beta * x for any octet x is lo[x & 15] ^ hi[x >> 4]: two 16-entry shuffle
// tables per multiplier.
struct NibbleTables {
  // The aligned loads of these tables require 16-byte addresses.
  alignas(16) uint8_t lo[16];
  alignas(16) uint8_t hi[16];
};

// Multiplication distributes over XOR, so an octet can be split into its two nibbles. For beta 2
// and x = 0x83, lo[3] = 0x06 and hi[8] = 0x1d, giving 0x1b.
inline NibbleTables nibble_tables(uint8_t beta) {
  NibbleTables t;
  for (int i = 0; i < 16; ++i) {
    t.lo[i] = oct_mul(beta, static_cast<uint8_t>(i));
    t.hi[i] = oct_mul(beta, static_cast<uint8_t>(i << 4));
  }
  return t;
}

__attribute__((target("ssse3"))) inline __m128i mul16(__m128i x, __m128i lo, __m128i hi,
                                                      __m128i mask) {
  // The byte shuffle returns zero for an index whose top bit is set, so the high nibble must be
  // masked off before the lookup.
  __m128i l = _mm_shuffle_epi8(lo, _mm_and_si128(x, mask));
  // The shift works on 64-bit lanes and drags bits of the next octet into the upper nibble; the
  // mask removes them.
  __m128i h = _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi64(x, 4), mask));
  return _mm_xor_si128(l, h);
}

__attribute__((target("ssse3"))) void ssse3_add(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(d, s));
  }
  // At most 15 octets remain. With n below 16 the loop is skipped and the plain kernel does all
  // the work.
  plain::sym_add(dst + i, src + i, n - i);
}

__attribute__((target("ssse3"))) void ssse3_fma(uint8_t* dst, const uint8_t* src, uint8_t beta,
                                                size_t n) {
  if (beta == 0) return;
  if (beta == 1) return ssse3_add(dst, src, n);
  // The tables are rebuilt on each call from 32 product lookups, a fixed cost that long vectors
  // spread over many octets.
  NibbleTables t = nibble_tables(beta);
  __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(t.lo));
  __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(t.hi));
  __m128i mask = _mm_set1_epi8(0x0f);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_xor_si128(d, mul16(s, lo, hi, mask)));
  }
  // The tail uses the full product table, whose values equal the combined nibble lookups, so the
  // result does not depend on where the blocks end.
  plain::sym_fma(dst + i, src + i, beta, n - i);
}

// Beta 0 needs no special case, as both nibble tables are then zero and dst is cleared.
__attribute__((target("ssse3"))) void ssse3_scale(uint8_t* dst, uint8_t beta, size_t n) {
  if (beta == 1) return;
  NibbleTables t = nibble_tables(beta);
  __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(t.lo));
  __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(t.hi));
  __m128i mask = _mm_set1_epi8(0x0f);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), mul16(d, lo, hi, mask));
  }
  plain::sym_scale(dst + i, beta, n - i);
}

// alpha * x per octet: x + x shifts each octet left, and the octets whose
// top bit was set (negative as signed) get the reduction 0x1d.
__attribute__((target("ssse3"))) void ssse3_mul_alpha(uint8_t* dst, size_t n) {
  const __m128i poly = _mm_set1_epi8(0x1d);
  const __m128i zero = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    // The comparison yields 0xff or 0 per octet, so the AND selects 0x1d or nothing. For 0x80 the
    // sum wraps to 0 and the result is 0x1d.
    __m128i carry = _mm_and_si128(_mm_cmpgt_epi8(zero, x), poly);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(_mm_add_epi8(x, x), carry));
  }
  plain::sym_mul_alpha(dst + i, n - i);
}

__attribute__((target("avx2"))) inline __m256i mul32(__m256i x, __m256i lo, __m256i hi,
                                                     __m256i mask) {
  // This shuffle looks up within each 128-bit half separately, so lo and hi must hold the same 16
  // entries in both halves.
  __m256i l = _mm256_shuffle_epi8(lo, _mm256_and_si256(x, mask));
  __m256i h = _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(x, 4), mask));
  return _mm256_xor_si256(l, h);
}

__attribute__((target("avx2"))) void avx2_add(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(d, s));
  }
  // Up to 31 octets are left for the plain kernel here, including any full group of 16.
  plain::sym_add(dst + i, src + i, n - i);
}

__attribute__((target("avx2"))) void avx2_fma(uint8_t* dst, const uint8_t* src, uint8_t beta,
                                               size_t n) {
  if (beta == 0) return;
  if (beta == 1) return avx2_add(dst, src, n);
  NibbleTables t = nibble_tables(beta);
  // Copies the 16-entry table into both halves of the register, as mul32 requires.
  __m256i lo = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.lo)));
  __m256i hi = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.hi)));
  __m256i mask = _mm256_set1_epi8(0x0f);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_xor_si256(d, mul32(s, lo, hi, mask)));
  }
  plain::sym_fma(dst + i, src + i, beta, n - i);
}

__attribute__((target("avx2"))) void avx2_scale(uint8_t* dst, uint8_t beta, size_t n) {
  if (beta == 1) return;
  NibbleTables t = nibble_tables(beta);
  __m256i lo = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.lo)));
  __m256i hi = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.hi)));
  __m256i mask = _mm256_set1_epi8(0x0f);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), mul32(d, lo, hi, mask));
  }
  plain::sym_scale(dst + i, beta, n - i);
}

__attribute__((target("avx2"))) void avx2_mul_alpha(uint8_t* dst, size_t n) {
  const __m256i poly = _mm256_set1_epi8(0x1d);
  const __m256i zero = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    // There is only a signed greater-than here, so zero > x serves as the test for a set top bit.
    __m256i carry = _mm256_and_si256(_mm256_cmpgt_epi8(zero, x), poly);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_xor_si256(_mm256_add_epi8(x, x), carry));
  }
  plain::sym_mul_alpha(dst + i, n - i);
}

}  // namespace
#endif

// The order is a contract: start-up takes the last entry, so a faster set belongs after the slower
// ones. A small max cuts the list from the fast end, and max 0 writes nothing and returns 0.
int sym_kernel_sets(SymbolKernels* out, int max) {
  int n = 0;
  if (n < max) out[n++] = {"plain", plain::sym_add, plain::sym_fma, plain::sym_scale, plain::sym_mul_alpha};
#ifdef LUMORA_RQ_X86
  // Prepares the CPU feature data read by the checks below; this function already runs during
  // static initialization.
  __builtin_cpu_init();
  if (n < max && __builtin_cpu_supports("ssse3")) out[n++] = {"ssse3", ssse3_add, ssse3_fma, ssse3_scale, ssse3_mul_alpha};
  if (n < max && __builtin_cpu_supports("avx2")) out[n++] = {"avx2", avx2_add, avx2_fma, avx2_scale, avx2_mul_alpha};
#endif
  return n;
}

namespace {

// Starts as the reference set (constant-initialised, so usable at any time)
// and is switched to the best set for this CPU at start-up.
SymbolKernels kernels = {"plain", plain::sym_add, plain::sym_fma, plain::sym_scale, plain::sym_mul_alpha};

struct PickKernels {
  PickKernels() {
    // The array must have room for every set that sym_kernel_sets can list, or the best one would
    // be dropped.
    SymbolKernels sets[3];
    int n = sym_kernel_sets(sets, 3);
    // The plain set is always listed when max is positive, so n is at least 1 and the index is
    // valid.
    kernels = sets[n - 1];
  }
};

const PickKernels kPickKernels;

}  // namespace

// An unknown name leaves the current set in place. The pointers are copied without
// synchronisation, so a concurrent caller could see a mixture of two sets.
int sym_use_kernels(const char* name) {
  SymbolKernels sets[3];
  int n = sym_kernel_sets(sets, 3);
  for (int i = 0; i < n; ++i) {
    if (std::strcmp(sets[i].name, name) == 0) {
      kernels = sets[i];
      return 0;
    }
  }
  return -1;
}

// The pointer is read on every call, so a switch takes effect from the next operation.
void sym_add(uint8_t* dst, const uint8_t* src, size_t n) { kernels.add(dst, src, n); }
void sym_fma(uint8_t* dst, const uint8_t* src, uint8_t beta, size_t n) {
  kernels.fma(dst, src, beta, n);
}
void sym_scale(uint8_t* dst, uint8_t beta, size_t n) { kernels.scale(dst, beta, n); }
void sym_mul_alpha(uint8_t* dst, size_t n) { kernels.mul_alpha(dst, n); }
const char* sym_kernel_name() { return kernels.name; }

}  // namespace lumora::rq
