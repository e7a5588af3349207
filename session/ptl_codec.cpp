/*
 * Moves fields between memory and a cursor made of a pointer and a count of bytes left. A field is
 * checked against that count before memory is touched, then both members advance by the same
 * amount. Calls must therefore follow wire order, and a chain can stop at the first non-zero code
 * with the cursor still on the field that failed.
 */
#include "session/ptl_codec.h"

#include <cstring>

namespace lumora {

namespace {

uint64_t load_be(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

void store_be(uint8_t* p, uint64_t v, size_t n) {
  // Fills from the last byte back, as the low byte goes last: 0x01020304 with n = 4 is stored as
  // 01 02 03 04.
  for (size_t i = n; i-- > 0;) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

int PtlReader::u8(uint8_t& out) {
  if (left_ < 1) return kPtlErrShort;
  out = *p_;
  p_ += 1;
  left_ -= 1;
  return 0;
}

int PtlReader::u32(uint32_t& out) {
  if (left_ < 4) return kPtlErrShort;
  out = static_cast<uint32_t>(load_be(p_, 4));
  p_ += 4;
  left_ -= 4;
  return 0;
}

int PtlReader::u64(uint64_t& out) {
  if (left_ < 8) return kPtlErrShort;
  out = load_be(p_, 8);
  p_ += 8;
  left_ -= 8;
  return 0;
}

int PtlReader::string(std::string& out) {
  if (left_ < 4) return kPtlErrShort;
  uint64_t n = load_be(p_, 4);
  // The count bytes are not consumed yet: with 10 bytes left, a count of 6 passes and 7 fails.
  if (n > left_ - 4) return kPtlErrShort;
  out.assign(reinterpret_cast<const char*>(p_ + 4), static_cast<size_t>(n));
  p_ += 4 + n;
  left_ -= 4 + n;
  return 0;
}

int PtlReader::bytes(size_t n, const uint8_t*& out) {
  if (n > left_) return kPtlErrShort;
  out = p_;
  p_ += n;
  left_ -= n;
  return 0;
}

int PtlReader::skip(size_t n) {
  const uint8_t* ignored = nullptr;
  return bytes(n, ignored);
}

int PtlWriter::u8(uint8_t v) {
  if (left_ < 1) return kPtlErrShort;
  *p_ = v;
  p_ += 1;
  left_ -= 1;
  return 0;
}

int PtlWriter::u32(uint32_t v) {
  if (left_ < 4) return kPtlErrShort;
  store_be(p_, v, 4);
  p_ += 4;
  left_ -= 4;
  return 0;
}

int PtlWriter::u64(uint64_t v) {
  if (left_ < 8) return kPtlErrShort;
  store_be(p_, v, 8);
  p_ += 8;
  left_ -= 8;
  return 0;
}

int PtlWriter::string(const char* data, size_t size) {
  if (data == nullptr && size != 0) return kPtlErrNoData;
  // The count field is 32 bits; a longer string can never fit.
  if (static_cast<uint64_t>(size) > UINT32_MAX || left_ < 4 || size > left_ - 4) return kPtlErrShort;
  store_be(p_, size, 4);
  // memcpy must not be given a null pointer even for zero bytes, and data may be null here.
  if (size != 0) std::memcpy(p_ + 4, data, size);
  p_ += 4 + size;
  left_ -= 4 + size;
  return 0;
}

int PtlWriter::bytes(const uint8_t* data, size_t size) {
  if (data == nullptr && size != 0) return kPtlErrNoData;
  if (size > left_) return kPtlErrShort;
  if (size != 0) std::memcpy(p_, data, size);
  p_ += size;
  left_ -= size;
  return 0;
}

int PtlWriter::zeros(size_t n) {
  if (n > left_) return kPtlErrShort;
  if (n != 0) std::memset(p_, 0, n);
  p_ += n;
  left_ -= n;
  return 0;
}

}  // namespace lumora
