/*
 * Checks big-endian reading and writing and the variable-length integer coding against fixed byte
 * patterns. Most tests run a BinaryReader or BinaryWriter over a small local array, compare values
 * or bytes, then look at error() and position(). These two carry the contract: a failed read gives
 * zero, null or an empty string, the first error stays, and the position then holds still. A
 * fixed-width access that does not fit consumes nothing, whereas a failed read_vlu keeps the bytes
 * it had already taken.
 */
#include "sdk/byte_io.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace lumora {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes encode_vlu(uint64_t value) {
  uint8_t buf[16];
  BinaryWriter w(buf, sizeof buf);
  w.write_vlu(value);
  EXPECT_EQ(w.error(), kIoOk);
  return Bytes(buf, buf + w.position());
}

TEST(ByteIoVlu, EncodesWithFewestBytesAndReadsBack) {
  // Seven bits go into each byte, highest group first, with the top bit set on all but the last
  // byte. 300 is 2 * 128 + 44, so the groups 2 and 0x2C become 0x82 0x2C. The largest case, 63 one
  // bits, fills exactly nine bytes.
  struct Case {
    uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x81, 0x00}},
      {300, {0x82, 0x2C}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x81, 0x80, 0x00}},
      {0xFFFFFFFFu, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
      {(1ull << 63) - 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(encode_vlu(c.value), c.bytes);
    EXPECT_EQ(vlu_size(c.value), c.bytes.size());
    BinaryReader r(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(r.read_vlu(), c.value);
    EXPECT_EQ(r.error(), kIoOk);
    // Nothing may be left over: the reader has to stop at the byte whose top bit is clear, and
    // that byte is the last one.
    EXPECT_EQ(r.available(), 0u);
  }
}

TEST(ByteIoVlu, MalformedReadsFailWithZero) {
  struct Case {
    // Nine bytes that all have the top bit set are malformed, and the 12-byte input shows that the
    // limit, not the end of the data, stops the read at 9. Input that ends earlier with the top
    // bit still set counts as an overflow instead.
    Bytes bytes;
    int error;
    size_t position;  // bytes consumed before the failure
  } cases[] = {
      {Bytes(9, 0xFF), kIoBadVlu, 9},
      {Bytes(12, 0x80), kIoBadVlu, 9},
      {{0x81}, kIoOverflow, 1},
      {{0x81, 0x80}, kIoOverflow, 2},
      {{}, kIoOverflow, 0},
  };
  for (const Case& c : cases) {
    BinaryReader r(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(r.read_vlu(), 0u);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.position(), c.position);
  }
}

TEST(ByteIoReader, ReadsBigEndianAndStopsAtTheEnd) {
  const uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 'a', 'b'};
  BinaryReader r(data, sizeof data);
  EXPECT_EQ(r.read8(), 0x01);
  EXPECT_EQ(r.read16(), 0x0203);
  EXPECT_EQ(r.read32(), 0x04050607u);
  r.skip(2);
  EXPECT_EQ(r.read_string(2), "ab");
  EXPECT_EQ(r.available(), 0u);
  EXPECT_NE(r.read_bytes(0), nullptr);  // an empty read at the end is fine
  EXPECT_EQ(r.error(), kIoOk);
  // The zero returned here looks like a real zero byte; only error() tells the two apart.
  EXPECT_EQ(r.read8(), 0);
  EXPECT_EQ(r.error(), kIoOverflow);
}

TEST(ByteIoReader, ErrorIsStickyAndPositionHolds) {
  const uint8_t data[] = {0xAA, 0xBB, 0xCC};
  BinaryReader r(data, sizeof data);
  EXPECT_EQ(r.read32(), 0u);  // does not fit: nothing consumed
  EXPECT_EQ(r.error(), kIoOverflow);
  EXPECT_EQ(r.position(), 0u);
  // Everything after the first failure yields nothing, though it would fit.
  EXPECT_EQ(r.read8(), 0);
  EXPECT_EQ(r.read16(), 0);
  EXPECT_EQ(r.read_bytes(1), nullptr);
  EXPECT_EQ(r.read_string(1), "");
  EXPECT_EQ(r.read_vlu(), 0u);
  r.skip(1);
  EXPECT_EQ(r.position(), 0u);
  EXPECT_EQ(r.error(), kIoOverflow);
}

TEST(ByteIoReader, HugeLengthsDoNotWrap) {
  const uint8_t data[] = {1, 2, 3, 4};
  BinaryReader r(data, sizeof data);
  // Moves the position to 1, so that position + SIZE_MAX would wrap to 0 and pass a bounds check
  // based on the sum.
  r.read8();
  EXPECT_EQ(r.read_bytes(SIZE_MAX), nullptr);
  EXPECT_EQ(r.error(), kIoOverflow);
  BinaryReader empty(nullptr, 100);  // no data means no bytes
  EXPECT_EQ(empty.available(), 0u);
  EXPECT_EQ(empty.read8(), 0);
  EXPECT_EQ(empty.error(), kIoOverflow);
}

TEST(ByteIoWriter, WritesBigEndianAndRefusesWhatDoesNotFit) {
  uint8_t buf[8];
  memset(buf, 0xEE, sizeof buf);
  // The writer is told of 7 of the 8 bytes, so the last 0xEE reveals a write past the limit.
  BinaryWriter w(buf, 7);
  w.write8(0x01);
  w.write16(0x0203);
  w.write32(0x04050607);
  EXPECT_EQ(w.error(), kIoOk);
  EXPECT_EQ(w.position(), 7u);
  w.write8(0x99);  // no room
  EXPECT_EQ(w.error(), kIoOverflow);
  const uint8_t expected[] = {1, 2, 3, 4, 5, 6, 7, 0xEE};
  EXPECT_EQ(memcmp(buf, expected, sizeof buf), 0);
}

TEST(ByteIoWriter, FailedWriteWritesNothingAndErrorIsSticky) {
  uint8_t buf[4] = {0, 0, 0, 0};
  BinaryWriter w(buf, sizeof buf);
  w.write8(0x11);
  w.write_vlu(1ull << 40);  // 6 bytes: does not fit, writes nothing
  EXPECT_EQ(w.error(), kIoOverflow);
  w.write8(0x22);  // would fit, but the error is sticky
  w.write_bytes("ab", 2);
  w.skip(1);
  EXPECT_EQ(w.position(), 1u);
  const uint8_t expected[] = {0x11, 0, 0, 0};
  EXPECT_EQ(memcmp(buf, expected, sizeof buf), 0);
}

TEST(ByteIoOrder, RawHelpers) {
  uint8_t buf[17] = {};
  // The fields are packed without gaps at offsets 0, 2, 5 and 9, so a helper that writes too many
  // bytes or in the wrong order spoils the comparison.
  write_u16_be(buf, 0xA1B2);
  write_u24_be(buf + 2, 0xFFC3D4E5);  // only the low 24 bits
  write_u32_be(buf + 5, 0xF6071829);
  write_u64_be(buf + 9, 0x0102030405060708u);
  const uint8_t expected[] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18, 0x29,
                              1,    2,    3,    4,    5,    6,    7,    8};
  EXPECT_EQ(memcmp(buf, expected, sizeof buf), 0);
  EXPECT_EQ(read_u16_be(buf), 0xA1B2);
  EXPECT_EQ(read_u24_be(buf + 2), 0xC3D4E5u);
  EXPECT_EQ(read_u32_be(buf + 5), 0xF6071829u);
  EXPECT_EQ(read_u64_be(buf + 9), 0x0102030405060708u);
  // The top bit of every width comes back unsigned.
  uint8_t ones[8];
  memset(ones, 0xFF, sizeof ones);
  EXPECT_EQ(read_u24_be(ones), 0xFFFFFFu);
  EXPECT_EQ(read_u64_be(ones), UINT64_MAX);
}

TEST(ByteIoReader, WideFieldsNeedAllTheirBytes) {
  const uint8_t data[] = {0x80, 0x00, 0x01, 0x90, 0, 0, 0, 0, 0, 0, 2};
  BinaryReader r(data, sizeof data);
  EXPECT_EQ(r.read24(), 0x800001u);
  EXPECT_EQ(r.read64(), 0x9000000000000002u);
  EXPECT_EQ(r.error(), kIoOk);

  // One byte short of each width: a partial value is neither returned nor consumed.
  BinaryReader short24(data, 2);
  EXPECT_EQ(short24.read24(), 0u);
  EXPECT_EQ(short24.error(), kIoOverflow);
  EXPECT_EQ(short24.position(), 0u);
  BinaryReader short64(data, 7);
  EXPECT_EQ(short64.read64(), 0u);
  EXPECT_EQ(short64.error(), kIoOverflow);
  EXPECT_EQ(short64.position(), 0u);
}

TEST(ByteIoWriter, WideFieldsZerosAndMissingData) {
  uint8_t buf[16];
  memset(buf, 0xEE, sizeof buf);
  // 3 + 8 + 2 bytes leave 2 of the 15, one too few for the next 24-bit write.
  BinaryWriter w(buf, 15);
  w.write24(0x123456);
  w.write64(0x8877665544332211u);
  w.write_zeros(2);
  EXPECT_EQ(w.error(), kIoOk);
  w.write24(1);  // 2 bytes left: nothing written
  EXPECT_EQ(w.error(), kIoOverflow);
  EXPECT_EQ(w.position(), 13u);
  const uint8_t expected[] = {0x12, 0x34, 0x56, 0x88, 0x77, 0x66, 0x55, 0x44,
                              0x33, 0x22, 0x11, 0,    0,    0xEE, 0xEE, 0xEE};
  EXPECT_EQ(memcmp(buf, expected, sizeof buf), 0);

  BinaryWriter none(buf, sizeof buf);
  none.write_bytes(nullptr, 0);  // nothing to copy: fine
  EXPECT_EQ(none.error(), kIoOk);
  // There is room for three bytes, so the null source itself is the error, distinct from an
  // overflow.
  none.write_bytes(nullptr, 3);
  EXPECT_EQ(none.error(), kIoNoData);
  EXPECT_EQ(none.position(), 0u);
}

}  // namespace
}  // namespace lumora
