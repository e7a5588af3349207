// The Chunk record and the layout of its data: the id in front, the 3-byte
// count at the very end inside the piece area; key positions, split by chunk.
#include "session/source/chunk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lumora {
namespace {

TEST(Chunk, StreamLayoutHoldsAtMostThePieceAreaLessTheCount) {
  const uint32_t length = chunk_data_length(kDefaultPpc, kDefaultPsize);
  ASSERT_EQ(length, 27652u);
  std::vector<uint8_t> stream(length - kChunkLayoutOverhead + 1, 0xAB);
  std::vector<uint8_t> data(length, 0xEE);

  struct Case {
    uint32_t count;
    int result;
  };
  for (Case c : {Case{0, 0}, Case{1, 0}, Case{27645, 0}, Case{27646, -1}}) {
    SCOPED_TRACE(c.count);
    ASSERT_EQ(chunk_write_stream_layout(data.data(), length, 0x01020304, stream.data(), c.count), c.result);
    if (c.result != 0) continue;
    Chunk chunk;
    ASSERT_EQ(chunk_set_data(&chunk, data.data(), length), 0);
    uint32_t id = 0;
    uint32_t v = 0;
    ASSERT_EQ(chunk_id_prefix(chunk, &id), 0);
    ASSERT_EQ(chunk_stream_bytes(chunk, &v), 0);
    EXPECT_EQ(id, 0x01020304u);
    EXPECT_EQ(v, c.count);
    EXPECT_EQ(data[0], 0x01);
    if (c.count > 0) {
      EXPECT_EQ(data[4 + c.count - 1], 0xAB);
    }
    for (uint32_t i = 4 + c.count; i < length - 3; ++i) ASSERT_EQ(data[i], 0) << i;  // zero fill
    EXPECT_EQ(data[length - 3], c.count >> 16);
    EXPECT_EQ(data[length - 2], (c.count >> 8) & 0xFF);
    EXPECT_EQ(data[length - 1], c.count & 0xFF);
  }
}

TEST(Chunk, CountsThatDoNotFitAreRefused) {
  struct Case {
    std::vector<uint8_t> data;
    int result;
  };
  const Case cases[] = {
      {{0, 0, 0, 1, 0, 0, 0}, 0},         // 7 bytes, V = 0
      {{0, 0, 0, 1, 9, 0, 0, 1}, 0},      // V = 1 fits
      {{0, 0, 0, 1, 9, 0, 0, 2}, -1},     // V = 2 runs into the count
      {{0, 0, 0, 1, 0xFF, 0xFF, 0xFF}, -1},
      {{0, 0, 0, 1, 0}, -1},              // shorter than id and count
  };
  for (const Case& c : cases) {
    Chunk chunk;
    ASSERT_EQ(chunk_set_data(&chunk, c.data.data(), static_cast<uint32_t>(c.data.size())), 0);
    uint32_t v = 99;
    EXPECT_EQ(chunk_stream_bytes(chunk, &v), c.result) << c.data.size();
  }
  Chunk empty;
  uint32_t id = 0;
  EXPECT_EQ(chunk_id_prefix(empty, &id), -1);
}

TEST(Chunk, RawLayoutAndKeyPosition) {
  using Bytes = std::vector<uint8_t>;
  Bytes out(16, 0xEE);
  const uint8_t* stream = nullptr;
  size_t v = 0;
  ASSERT_EQ(chunk_write_stream_layout(out.data(), 16, 9, reinterpret_cast<const uint8_t*>("abc"), 3), 0);
  EXPECT_EQ(out, (Bytes{0, 0, 0, 9, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 3}));
  ASSERT_EQ(chunk_read_stream_layout(out.data(), out.size(), &stream, &v), 0);
  EXPECT_EQ(stream, out.data() + 4);
  EXPECT_EQ(v, 3u);

  // The count may fill everything between the id and itself, not more.
  Bytes full(16);
  EXPECT_EQ(chunk_write_stream_layout(full.data(), 16, 1, Bytes(9, 'x').data(), 9), 0);
  ASSERT_EQ(chunk_read_stream_layout(full.data(), full.size(), &stream, &v), 0);
  EXPECT_EQ(v, 9u);
  EXPECT_EQ(chunk_write_stream_layout(full.data(), 16, 1, Bytes(10, 'x').data(), 10), -1);
  full.back() = 10;
  EXPECT_EQ(chunk_read_stream_layout(full.data(), full.size(), &stream, &v), -1);
  EXPECT_EQ(chunk_read_stream_layout(full.data(), 6, &stream, &v), -1);

  // Room for more, but the count field holds 24 bits.
  Bytes big(kChunkMaxStreamBytes + 1 + kChunkLayoutOverhead);
  Bytes bytes(kChunkMaxStreamBytes + 1, 'y');
  EXPECT_EQ(chunk_write_stream_layout(big.data(), big.size(), 1, bytes.data(), bytes.size()), -1);
  EXPECT_EQ(chunk_write_stream_layout(big.data(), big.size(), 1, bytes.data(), bytes.size() - 1), 0);
  ASSERT_EQ(chunk_read_stream_layout(big.data(), big.size(), &stream, &v), 0);
  EXPECT_EQ(v, kChunkMaxStreamBytes);

  uint8_t pos[8];
  uint64_t back = 0;
  ASSERT_EQ(chunk_write_key_position(5u * 27648 + 100, pos, sizeof pos), 0);
  EXPECT_EQ(Bytes(pos, pos + 8), (Bytes{0, 0, 0, 0, 0, 0x02, 0x1C, 0x64}));
  ASSERT_EQ(chunk_read_key_position(pos, 8, &back), 0);
  EXPECT_EQ(back, 5u * 27648 + 100);
  EXPECT_EQ(chunk_read_key_position(pos, 7, &back), -1);
  EXPECT_EQ(chunk_read_key_position(pos, 9, &back), -1);
  EXPECT_EQ(chunk_write_key_position(1, pos, 7), -1);
}

TEST(Chunk, PositionsSplitIntoChunkIdAndOffset) {
  const uint32_t area = chunk_piece_area(kDefaultPpc, kDefaultPsize);
  ASSERT_EQ(area, 27648u);
  struct Case {
    uint64_t position;
    uint32_t area;
    int result;
    uint32_t id;
    uint32_t offset;
  };
  const Case cases[] = {
      {0, area, 0, 0, 0},
      {27647, area, 0, 0, 27647},
      {27648, area, 0, 1, 0},
      {5ull * 27648 + 100, area, 0, 5, 100},
      {uint64_t{UINT32_MAX} * 27648 + 7, area, 0, UINT32_MAX, 7},
      {uint64_t{UINT32_MAX} * 27648 + 27648, area, -1, 0, 0},
      {10, 0, -1, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t id = 0;
    uint32_t offset = 0;
    ASSERT_EQ(chunk_split_position(c.position, c.area, &id, &offset), c.result) << c.position;
    if (c.result != 0) continue;
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(offset, c.offset);
  }
  EXPECT_EQ(chunk_piece_area(0, 864), 0u);
  EXPECT_EQ(chunk_piece_area(65536, 65536), 0u);
  EXPECT_EQ(chunk_data_length(-1, 864), 0u);
}

TEST(Chunk, CopyOwnsItsOwnData) {
  std::unique_ptr<Chunk> a = chunk_create(kChunkStreamData, 42, 16);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->data[15], 0);
  a->extra = 77;
  a->from_p2p = 1;
  a->data[3] = 42;
  std::unique_ptr<Chunk> b = chunk_copy(*a);
  ASSERT_NE(b, nullptr);
  a->data[3] = 0;
  EXPECT_EQ(b->type, kChunkStreamData);
  EXPECT_EQ(b->chunk_id, 42u);
  EXPECT_EQ(b->length, 16u);
  EXPECT_EQ(b->extra, 77u);
  EXPECT_EQ(b->from_p2p, 1);
  EXPECT_EQ(b->data[3], 42);
  EXPECT_NE(a->data.get(), b->data.get());
}

}  // namespace
}  // namespace lumora
