/*
 * Creates and copies chunks and translates the bytes they hold: the stream-data layout, key
 * positions, and stream positions split into chunk id and offset. Failed allocations and data that
 * does not fit are reported as null, 0 or -1. The layout writer and reader use the same size
 * constants and must change together.
 */
#include "session/source/chunk.h"

#include <cstring>
#include <new>

#include "sdk/byte_io.h"
#include "sdk/lifetime.h"

namespace lumora {

int chunk_set_data(Chunk* chunk, const uint8_t* bytes, uint32_t length) {
  // A length of 0 still allocates one byte, so null data means there is no buffer, not an empty
  // one. The old buffer is freed here, before the copy, so bytes must not point into it.
  chunk->data.reset(new (std::nothrow) uint8_t[length > 0 ? length : 1]);
  if (!chunk->data) {
    chunk->length = 0;
    return -1;
  }
  if (length > 0) std::memcpy(chunk->data.get(), bytes, length);
  chunk->length = length;
  return 0;
}

std::unique_ptr<Chunk> chunk_create(int type, uint32_t chunk_id, uint32_t length) {
  std::unique_ptr<Chunk> c = try_make<Chunk>();
  if (!c) return nullptr;
  c->type = type;
  c->chunk_id = chunk_id;
  // The trailing parentheses zero the array.
  c->data.reset(new (std::nothrow) uint8_t[length > 0 ? length : 1]());
  if (!c->data) return nullptr;
  c->length = length;
  return c;
}

std::unique_ptr<Chunk> chunk_copy(const Chunk& chunk) {
  std::unique_ptr<Chunk> c = try_make<Chunk>();
  if (!c) return nullptr;
  c->type = chunk.type;
  c->chunk_id = chunk.chunk_id;
  c->extra = chunk.extra;
  c->from_p2p = chunk.from_p2p;
  // A source without data is copied as length 0, whatever its length field says.
  if (chunk_set_data(c.get(), chunk.data.get(), chunk.data ? chunk.length : 0) != 0) return nullptr;
  return c;
}

uint32_t chunk_piece_area(int ppc, int psize) {
  if (ppc <= 0 || psize <= 0) return 0;
  // Multiplied in 64 bits, so the product cannot wrap before the limit test. The defaults give 32
  // x 864 = 27648, and the limit leaves room to add the 4-byte prefix.
  uint64_t area = static_cast<uint64_t>(ppc) * static_cast<uint64_t>(psize);
  return area > (1u << 31) ? 0 : static_cast<uint32_t>(area);
}

uint32_t chunk_data_length(int ppc, int psize) {
  uint32_t area = chunk_piece_area(ppc, psize);
  return area == 0 ? 0 : area + kChunkIdPrefixSize;
}

int chunk_id_prefix(const Chunk& chunk, uint32_t* chunk_id) {
  if (!chunk.data || chunk.length < kChunkIdPrefixSize) return -1;
  *chunk_id = read_u32_be(chunk.data.get());
  return 0;
}

int chunk_stream_bytes(const Chunk& chunk, uint32_t* count) {
  const uint8_t* stream = nullptr;
  size_t v = 0;
  if (!chunk.data || chunk_read_stream_layout(chunk.data.get(), chunk.length, &stream, &v) != 0)
    return -1;
  *count = static_cast<uint32_t>(v);
  return 0;
}

int chunk_write_stream_layout(uint8_t* data, size_t length, uint32_t chunk_id,
                              const uint8_t* stream, size_t count) {
  // The length test comes first because the subtraction after it would wrap for a length below 7.
  if (length < kChunkLayoutOverhead || count > length - kChunkLayoutOverhead ||
      count > kChunkMaxStreamBytes)
    return -1;
  write_u32_be(data, chunk_id);
  if (count > 0) std::memcpy(data + kChunkIdPrefixSize, stream, count);
  // For length 27652 and count 27000 this clears 645 bytes, up to the count field.
  std::memset(data + kChunkIdPrefixSize + count, 0, length - kChunkLayoutOverhead - count);
  write_u24_be(data + length - kChunkCountSize, static_cast<uint32_t>(count));
  return 0;
}

int chunk_read_stream_layout(const uint8_t* data, size_t length, const uint8_t** stream,
                             size_t* count) {
  if (length < kChunkLayoutOverhead) return -1;
  size_t v = read_u24_be(data + length - kChunkCountSize);
  if (v > length - kChunkLayoutOverhead) return -1;
  *stream = data + kChunkIdPrefixSize;
  *count = v;
  return 0;
}

int chunk_write_key_position(uint64_t position, uint8_t* out, size_t room) {
  if (room < kChunkKeyPositionSize) return -1;
  write_u64_be(out, position);
  return 0;
}

int chunk_read_key_position(const uint8_t* data, size_t length, uint64_t* position) {
  // Demands exactly 8 bytes, while the writer accepts more room.
  if (length != kChunkKeyPositionSize) return -1;
  *position = read_u64_be(data);
  return 0;
}

int chunk_split_position(uint64_t position, uint32_t piece_area, uint32_t* chunk_id,
                         uint32_t* offset) {
  if (piece_area == 0) return -1;
  // With a piece area of 27648, position 60000 falls in chunk 2 at offset 4704.
  uint64_t id = position / piece_area;
  if (id > UINT32_MAX) return -1;
  *chunk_id = static_cast<uint32_t>(id);
  *offset = static_cast<uint32_t>(position % piece_area);
  return 0;
}

}  // namespace lumora
