// Bounds-checked big-endian reader and writer over a fixed byte range, with
// the variable-length unsigned integer of RFC 7016 §2.1.2, and the raw
// big-endian loads and stores under them. This is the one byte-order and
// field codec of the SDK: the wire formats of every layer use it.
// Errors are sticky: after the first failure reads return 0 (or an empty
// range) and writes do nothing, so a caller may run a whole sequence and
// check error() once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumora {

// Error codes.
constexpr int kIoOk = 0;
constexpr int kIoOverflow = 1;  // not enough bytes left to read, or no room to write
constexpr int kIoBadVlu = 2;    // a VLU did not end within 9 bytes
constexpr int kIoNoData = 3;    // write_bytes of a null pointer with a length

// Largest encoding read_vlu accepts.
constexpr size_t kMaxVluBytes = 9;

// Bytes write_vlu uses for `value`.
size_t vlu_size(uint64_t value);

// Raw big-endian access to memory the caller has bounds-checked.
uint16_t read_u16_be(const void* p);
uint32_t read_u24_be(const void* p);
uint32_t read_u32_be(const void* p);
uint64_t read_u64_be(const void* p);
void write_u16_be(void* p, uint16_t value);
void write_u24_be(void* p, uint32_t value);  // the low 24 bits
void write_u32_be(void* p, uint32_t value);
void write_u64_be(void* p, uint64_t value);

class BinaryReader {
 public:
  BinaryReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

  uint8_t read8();
  uint16_t read16();
  uint32_t read24();
  uint32_t read32();
  uint64_t read64();
  uint64_t read_vlu();
  // Pointer to the next n bytes (valid as long as the underlying data), and
  // advances; nullptr (and E_OVERFLOW) when fewer than n bytes remain.
  const uint8_t* read_bytes(size_t n);
  std::string read_string(size_t n);  // copy of read_bytes; empty on error
  void skip(size_t n);
  // The next byte without advancing; 0 (and E_OVERFLOW) at the end.
  uint8_t peek8();
  // Sets `code` unless an error is set already (errors stay sticky).
  void set_error(int code) {
    if (error_ == kIoOk) error_ = code;
  }

  size_t available() const { return size_ - pos_; }
  size_t position() const { return pos_; }
  int error() const { return error_; }
  // The unread bytes (position to end).
  const uint8_t* current() const { return data_ ? data_ + pos_ : nullptr; }

 private:
  bool take(size_t n);

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  int error_ = kIoOk;
};

class BinaryWriter {
 public:
  BinaryWriter(uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

  void write8(uint8_t value);
  void write16(uint16_t value);
  void write24(uint32_t value);  // the low 24 bits
  void write32(uint32_t value);
  void write64(uint64_t value);
  void write_vlu(uint64_t value);
  // bytes may be null only when n is 0 (E_NODATA otherwise).
  void write_bytes(const void* bytes, size_t n);
  void write_zeros(size_t n);
  void skip(size_t n);  // leaves n bytes as they are
  // Sets `code` unless an error is set already (errors stay sticky).
  void set_error(int code) {
    if (error_ == kIoOk) error_ = code;
  }

  size_t position() const { return pos_; }
  size_t available() const { return size_ - pos_; }
  int error() const { return error_; }
  uint8_t* data() const { return data_; }

 private:
  bool room(size_t n);

  uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  int error_ = kIoOk;
};

}  // namespace lumora
