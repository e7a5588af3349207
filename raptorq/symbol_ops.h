// Operations on symbols, i.e. vectors of octets (RFC 6330 §5.7.5): the
// kernels behind every row operation of the codec. The dispatched ones use
// SIMD where the CPU has it; the plain set is portable C++ for the others.
// All sets must give identical bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumora::rq {

// dst += src
void sym_add(uint8_t* dst, const uint8_t* src, size_t n);
// dst += beta * src
void sym_fma(uint8_t* dst, const uint8_t* src, uint8_t beta, size_t n);
// dst = beta * dst
void sym_scale(uint8_t* dst, uint8_t beta, size_t n);
// dst = alpha * dst (alpha = 2, the generator): the repeated scaling of the
// HDPC rows, by shift and XOR instead of a table.
void sym_mul_alpha(uint8_t* dst, size_t n);

// Name of the kernel set in use ("avx2", "ssse3" or "plain").
const char* sym_kernel_name();

// The plain set: portable C++ on 64-bit words, products looked up in one
// row of the product table. Also the SIMD sets' tails.
namespace plain {
void sym_add(uint8_t* dst, const uint8_t* src, size_t n);
void sym_fma(uint8_t* dst, const uint8_t* src, uint8_t beta, size_t n);
void sym_scale(uint8_t* dst, uint8_t beta, size_t n);
void sym_mul_alpha(uint8_t* dst, size_t n);
}  // namespace plain

// One kernel set; all sets available on this CPU are listed for tests.
struct SymbolKernels {
  const char* name;
  void (*add)(uint8_t*, const uint8_t*, size_t);
  void (*fma)(uint8_t*, const uint8_t*, uint8_t, size_t);
  void (*scale)(uint8_t*, uint8_t, size_t);
  void (*mul_alpha)(uint8_t*, size_t);
};

// Fills up to max sets usable on this CPU, best last; returns the count.
int sym_kernel_sets(SymbolKernels* out, int max);

// Switches the dispatched kernels to the named set (tests and benchmarks
// compare sets through the whole codec; not while another thread codes).
// 0, or -1 when this CPU lacks it.
int sym_use_kernels(const char* name);

}  // namespace lumora::rq
