/*
 * Loads and stores big-endian integers, variable-length integers and byte runs in a fixed memory
 * range. The wide raw loads and stores are built from the narrower ones, and the reader and writer
 * classes call them once the bounds are known. take() and room() test the error state and the
 * space left but never move the position, so the calling method advances pos_ itself after the
 * access. read_vlu does its own check on every byte, because the length is unknown until the last
 * byte is seen.
 */
#include "sdk/byte_io.h"

#include <cstring>

namespace lumora {

// Counts 7-bit groups. Starting at 1 makes zero take one byte; 127 also takes one, 128 takes two
// and 16384 takes three.
size_t vlu_size(uint64_t value) {
  size_t n = 1;
  while (value >>= 7) ++n;
  return n;
}

uint16_t read_u16_be(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint32_t read_u24_be(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return (static_cast<uint32_t>(b[0]) << 16) | (static_cast<uint32_t>(b[1]) << 8) | b[2];
}

uint32_t read_u32_be(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  // The cast to unsigned comes before the shift, since a byte of 0x80 or more shifted by 24 would
  // not fit a signed int.
  return (static_cast<uint32_t>(b[0]) << 24) | read_u24_be(b + 1);
}

uint64_t read_u64_be(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return (static_cast<uint64_t>(read_u32_be(b)) << 32) | read_u32_be(b + 4);
}

void write_u16_be(void* p, uint16_t value) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(value >> 8);
  b[1] = static_cast<uint8_t>(value);
}

void write_u24_be(void* p, uint32_t value) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(value >> 16);
  b[1] = static_cast<uint8_t>(value >> 8);
  b[2] = static_cast<uint8_t>(value);
}

void write_u32_be(void* p, uint32_t value) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(value >> 24);
  write_u24_be(b + 1, value);
}

void write_u64_be(void* p, uint64_t value) {
  auto* b = static_cast<uint8_t*>(p);
  write_u32_be(b, static_cast<uint32_t>(value >> 32));
  write_u32_be(b + 4, static_cast<uint32_t>(value));
}

// --- reader ---

bool BinaryReader::take(size_t n) {
  if (error_ != kIoOk) return false;
  // Compares with the space left instead of computing pos_ + n, which could wrap for a huge n.
  // pos_ never passes size_, so the subtraction cannot wrap either.
  if (n > size_ - pos_) {
    error_ = kIoOverflow;
    return false;
  }
  return true;
}

uint8_t BinaryReader::read8() {
  if (!take(1)) return 0;
  return data_[pos_++];
}

// Peeking at the end sets the overflow error and so blocks later reads; test available() first
// when the end is a normal case.
uint8_t BinaryReader::peek8() {
  if (!take(1)) return 0;
  return data_[pos_];
}

uint16_t BinaryReader::read16() {
  if (!take(2)) return 0;
  uint16_t v = read_u16_be(data_ + pos_);
  pos_ += 2;
  return v;
}

uint32_t BinaryReader::read24() {
  if (!take(3)) return 0;
  uint32_t v = read_u24_be(data_ + pos_);
  pos_ += 3;
  return v;
}

uint32_t BinaryReader::read32() {
  if (!take(4)) return 0;
  uint32_t v = read_u32_be(data_ + pos_);
  pos_ += 4;
  return v;
}

uint64_t BinaryReader::read64() {
  if (!take(8)) return 0;
  uint64_t v = read_u64_be(data_ + pos_);
  pos_ += 8;
  return v;
}

// RFC 7016 §2.1.2: 7 bits per byte, most significant group first, the high
// bit set on every byte but the last.
uint64_t BinaryReader::read_vlu() {
  if (error_ != kIoOk) return 0;
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxVluBytes; ++i) {
    if (pos_ >= size_) {
      error_ = kIoOverflow;
      return 0;
    }
    uint8_t b = data_[pos_++];
    // Bytes 0x82 0x2C give 2, then 2 * 128 + 44 = 300.
    value = (value << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) return value;
  }
  // Reached when the ninth byte still has its high bit set. Nine groups are 63 bits, so value
  // never overflows. The bytes read stay consumed.
  error_ = kIoBadVlu;
  return 0;
}

const uint8_t* BinaryReader::read_bytes(size_t n) {
  if (!take(n)) return nullptr;
  const uint8_t* p = data_ + pos_;
  pos_ += n;
  return p;
}

std::string BinaryReader::read_string(size_t n) {
  const uint8_t* p = read_bytes(n);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), n);
}

void BinaryReader::skip(size_t n) {
  if (take(n)) pos_ += n;
}

// --- writer ---

bool BinaryWriter::room(size_t n) {
  if (error_ != kIoOk) return false;
  if (n > size_ - pos_) {
    error_ = kIoOverflow;
    return false;
  }
  return true;
}

void BinaryWriter::write8(uint8_t value) {
  if (room(1)) data_[pos_++] = value;
}

void BinaryWriter::write16(uint16_t value) {
  if (!room(2)) return;
  write_u16_be(data_ + pos_, value);
  pos_ += 2;
}

void BinaryWriter::write24(uint32_t value) {
  if (!room(3)) return;
  write_u24_be(data_ + pos_, value);
  pos_ += 3;
}

void BinaryWriter::write32(uint32_t value) {
  if (!room(4)) return;
  write_u32_be(data_ + pos_, value);
  pos_ += 4;
}

void BinaryWriter::write64(uint64_t value) {
  if (!room(8)) return;
  write_u64_be(data_ + pos_, value);
  pos_ += 8;
}

void BinaryWriter::write_vlu(uint64_t value) {
  size_t n = vlu_size(value);
  // Room for the whole encoding is checked first, so a value is never half written.
  if (!room(n)) return;
  for (size_t i = 0; i < n; ++i) {
    // The top group goes first: 300 needs two bytes, with shifts 7 and 0, giving 0x82 and 0x2C.
    size_t shift = 7 * (n - 1 - i);
    uint8_t b = static_cast<uint8_t>((value >> shift) & 0x7F);
    if (i + 1 < n) b |= 0x80;
    data_[pos_++] = b;
  }
}

void BinaryWriter::write_bytes(const void* bytes, size_t n) {
  // No return is needed here: the error just set makes room() fail.
  if (bytes == nullptr && n != 0) set_error(kIoNoData);
  if (!room(n)) return;
  if (n > 0) memcpy(data_ + pos_, bytes, n);
  pos_ += n;
}

void BinaryWriter::write_zeros(size_t n) {
  if (!room(n)) return;
  if (n > 0) memset(data_ + pos_, 0, n);
  pos_ += n;
}

void BinaryWriter::skip(size_t n) {
  if (room(n)) pos_ += n;
}

}  // namespace lumora
