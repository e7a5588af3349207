/*
 * Adds, scales and multiply-adds byte arrays over GF(256), where addition is XOR. The operations
 * exist in a plain form and, on x86, in SSSE3 and AVX2 forms that give the same bytes; the vector
 * forms take whole blocks and leave the tail to the plain ones. A start-up object copies one set
 * into the shared kernels variable, and the public functions call through it. That variable has no
 * lock, so a switch by name must not overlap symbol work on other threads.
 */
#include "session/raptorq/symbol_ops.h"

#include <cstring>

#include "session/raptorq/octets.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Guards the vector code and the CPU queries alike, so other processors build with the plain set
// alone.
#define LUMORA_RQ_X86 1
#endif

namespace lumora::rq {

namespace ref {

// XOR eight bytes at a time; memcpy keeps unaligned access well defined.
void sym_add(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a ^= b;
    std::memcpy(dst + i, &a, 8);
  }
  // Finishes the last 0 to 7 bytes: for n = 20, two rounds of eight and then four single bytes.
  for (; i < n; ++i) dst[i] ^= src[i];
}

// A beta of 0 would add nothing and a beta of 1 is a bare XOR, so both skip the table. Otherwise
// one row of the product table serves the whole array, with one lookup per byte.
void sym_fma(uint8_t* dst, const uint8_t* src, uint8_t beta, size_t n) {
  if (beta == 0) return;
  if (beta == 1) return sym_add(dst, src, n);
  const uint8_t* mul = kOctMul[beta];
  for (size_t i = 0; i < n; ++i) dst[i] ^= mul[src[i]];
}

// A beta of 0 needs no case of its own: its table row is all zeros, so dst is cleared.
void sym_scale(uint8_t* dst, uint8_t beta, size_t n) {
  if (beta == 1) return;
  const uint8_t* mul = kOctMul[beta];
  for (size_t i = 0; i < n; ++i) dst[i] = mul[dst[i]];
}

}  // namespace ref

#ifdef LUMORA_RQ_X86
namespace {

// beta * x for any octet x is lo[x & 15] ^ hi[x >> 4]: two 16-entry shuffle
// tables per multiplier.
struct NibbleTables {
  // The 16-byte alignment is required by the aligned loads that read these tables.
  alignas(16) uint8_t lo[16];
  alignas(16) uint8_t hi[16];
};

// Multiplication distributes over XOR, so a byte can be split into its two nibbles. For beta = 2
// and x = 0x53, lo[3] = 0x06 and hi[5] = 0xa0, and their XOR is 0xa6, the product.
inline NibbleTables nibble_tables(uint8_t beta) {
  NibbleTables t;
  for (int i = 0; i < 16; ++i) {
    t.lo[i] = oct_mul(beta, static_cast<uint8_t>(i));
    t.hi[i] = oct_mul(beta, static_cast<uint8_t>(i << 4));
  }
  return t;
}

// The 64-bit shift pulls bits of the neighbouring byte into each upper nibble, and the mask
// removes them. The low half needs the mask as well, because the shuffle yields 0 for an index
// byte with its top bit set.
__attribute__((target("ssse3"))) inline __m128i mul16(__m128i x, __m128i lo, __m128i hi,
                                                      __m128i mask) {
  __m128i l = _mm_shuffle_epi8(lo, _mm_and_si128(x, mask));
  __m128i h = _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi64(x, 4), mask));
  return _mm_xor_si128(l, h);
}

// The target attribute compiles this function for SSSE3 whatever the build flags are, so it may
// run only after the CPU check in sym_kernel_sets. Unaligned loads and stores let dst and src
// start at any address.
__attribute__((target("ssse3"))) void ssse3_add(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(d, s));
  }
  ref::sym_add(dst + i, src + i, n - i);
}

__attribute__((target("ssse3"))) void ssse3_fma(uint8_t* dst, const uint8_t* src, uint8_t beta,
                                                size_t n) {
  if (beta == 0) return;
  if (beta == 1) return ssse3_add(dst, src, n);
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
  // For n = 40 the loop covers 32 bytes and the plain version the other 8. It receives the same
  // beta, so the result does not depend on where the split falls.
  ref::sym_fma(dst + i, src + i, beta, n - i);
}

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
  ref::sym_scale(dst + i, beta, n - i);
}

// The AVX2 shuffle looks up within each 128-bit half separately, so lo and hi must hold the same
// 16 entries in both halves.
__attribute__((target("avx2"))) inline __m256i mul32(__m256i x, __m256i lo, __m256i hi,
                                                     __m256i mask) {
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
  ref::sym_add(dst + i, src + i, n - i);
}

__attribute__((target("avx2"))) void avx2_fma(uint8_t* dst, const uint8_t* src, uint8_t beta,
                                               size_t n) {
  if (beta == 0) return;
  if (beta == 1) return avx2_add(dst, src, n);
  NibbleTables t = nibble_tables(beta);
  // Copies the 16-entry table into both halves of the register, as mul32 expects.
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
  ref::sym_fma(dst + i, src + i, beta, n - i);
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
  // Up to 31 bytes can remain here, and n below 32 is handled entirely by this call.
  ref::sym_scale(dst + i, beta, n - i);
}

}  // namespace
#endif

// Adds sets from plain to widest and stops at max. PickKernels takes the last entry as the best,
// so a new set has to be placed by speed.
int sym_kernel_sets(SymbolKernels* out, int max) {
  int n = 0;
  if (n < max) out[n++] = {"plain", ref::sym_add, ref::sym_fma, ref::sym_scale};
#ifdef LUMORA_RQ_X86
  // Fills in the CPU data that the queries below read, which matters because this also runs during
  // static construction.
  __builtin_cpu_init();
  if (n < max && __builtin_cpu_supports("ssse3")) out[n++] = {"ssse3", ssse3_add, ssse3_fma, ssse3_scale};
  if (n < max && __builtin_cpu_supports("avx2")) out[n++] = {"avx2", avx2_add, avx2_fma, avx2_scale};
#endif
  return n;
}

namespace {

// Starts as the reference set (constant-initialised, so usable at any time)
// and is switched to the best set for this CPU at start-up.
SymbolKernels kernels = {"plain", ref::sym_add, ref::sym_fma, ref::sym_scale};

struct PickKernels {
  // With room for three, the plain set is always stored, so n is at least 1 and n - 1 is a valid
  // index. A fourth set would need larger arrays here and in sym_use_kernels.
  PickKernels() {
    SymbolKernels sets[3];
    int n = sym_kernel_sets(sets, 3);
    kernels = sets[n - 1];
  }
};

const PickKernels pick_kernels;

}  // namespace

// A name that is unknown, or whose set this CPU cannot run, gives -1 and leaves the current set in
// place.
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

void sym_add(uint8_t* dst, const uint8_t* src, size_t n) { kernels.add(dst, src, n); }
void sym_fma(uint8_t* dst, const uint8_t* src, uint8_t beta, size_t n) {
  kernels.fma(dst, src, beta, n);
}
void sym_scale(uint8_t* dst, uint8_t beta, size_t n) { kernels.scale(dst, beta, n); }
const char* sym_kernel_name() { return kernels.name; }

}  // namespace lumora::rq
