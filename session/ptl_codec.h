// Bounds-checked big-endian field reader and writer for peer commands.
// Every call checks the next field against the bytes or room left and
// returns 0 or an error code; a failed call moves nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumora {

// Not enough room (encode) or not enough bytes (decode) for the next field.
constexpr int kPtlErrShort = 1005;
// A string or byte field to encode has no data while its length is not 0.
constexpr int kPtlErrNoData = 1006;

class PtlReader {
 public:
  PtlReader(const uint8_t* data, size_t size) : p_(data), left_(size) {}

  int u8(uint8_t& out);
  int u32(uint32_t& out);
  int u64(uint64_t& out);
  // u32 byte count, then that many bytes, copied into out.
  int string(std::string& out);
  // n raw bytes, returned as a view into the reader's buffer (no copy).
  int bytes(size_t n, const uint8_t*& out);
  int skip(size_t n);

  size_t left() const { return left_; }

 private:
  const uint8_t* p_;
  size_t left_;
};

class PtlWriter {
 public:
  PtlWriter(uint8_t* data, size_t size) : p_(data), left_(size) {}

  int u8(uint8_t v);
  int u32(uint32_t v);
  int u64(uint64_t v);
  // u32 byte count, then the bytes. data may be null only when size is 0.
  int string(const char* data, size_t size);
  int string(const std::string& s) { return string(s.data(), s.size()); }
  // Raw bytes without a count. data may be null only when size is 0.
  int bytes(const uint8_t* data, size_t size);
  int zeros(size_t n);

  size_t left() const { return left_; }

 private:
  uint8_t* p_;
  size_t left_;
};

}  // namespace lumora
