/*
 * Creates and copies heap chunks that own their data, and handles the layout inside that data: a
 * 4-byte big-endian chunk id, the stream bytes, zero padding and a 3-byte big-endian count of
 * stream bytes. The size helpers derive a chunk's data length from ppc and psize, and
 * chunk_split_position maps a stream position to a chunk and an offset. Failures come back as
 * null, -1 or 0, and allocations use nothrow new.
 */
#include "session/chunk.h"

#include <cstring>
#include <new>

namespace lumora {

int chunk_set_data(Chunk* chunk, const uint8_t* bytes, uint32_t length) {
  // At least one byte is allocated, so a null buffer means failure and not an empty chunk. The old
  // buffer is freed here, before the copy, so bytes must not point into it.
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
  std::unique_ptr<Chunk> c(new (std::nothrow) Chunk);
  if (!c) return nullptr;
  c->type = type;
  c->chunk_id = chunk_id;
  // The trailing parentheses zero the buffer.
  c->data.reset(new (std::nothrow) uint8_t[length > 0 ? length : 1]());
  if (!c->data) return nullptr;
  c->length = length;
  return c;
}

std::unique_ptr<Chunk> chunk_copy(const Chunk& chunk) {
  std::unique_ptr<Chunk> c(new (std::nothrow) Chunk);
  if (!c) return nullptr;
  c->type = chunk.type;
  c->chunk_id = chunk.chunk_id;
  c->extra = chunk.extra;
  c->from_p2p = chunk.from_p2p;
  // A source without a buffer is copied as length 0, whatever its length field says.
  if (chunk_set_data(c.get(), chunk.data.get(), chunk.data ? chunk.length : 0) != 0) return nullptr;
  return c;
}

uint32_t chunk_piece_area(int ppc, int psize) {
  if (ppc <= 0 || psize <= 0) return 0;
  // Multiplied in 64 bits, since 65536 x 65536 would wrap to 0 in 32. The 2^31 ceiling leaves room
  // for the prefix chunk_data_length adds.
  uint64_t area = static_cast<uint64_t>(ppc) * static_cast<uint64_t>(psize);
  return area > (1u << 31) ? 0 : static_cast<uint32_t>(area);
}

uint32_t chunk_data_length(int ppc, int psize) {
  uint32_t area = chunk_piece_area(ppc, psize);
  // Zero stays zero, so bad parameters do not pass for a 4-byte chunk. 100 x 1000 gives 100004.
  return area == 0 ? 0 : area + kChunkIdPrefixSize;
}

int chunk_id_prefix(const Chunk& chunk, uint32_t* chunk_id) {
  if (!chunk.data || chunk.length < kChunkIdPrefixSize) return -1;
  const uint8_t* p = chunk.data.get();
  *chunk_id = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  return 0;
}

int chunk_stream_bytes(const Chunk& chunk, uint32_t* count) {
  if (!chunk.data || chunk.length < kChunkLayoutOverhead) return -1;
  const uint8_t* p = chunk.data.get() + chunk.length - kChunkCountSize;
  uint32_t v = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
  // The count comes from the data itself, so it is held to the space between prefix and tail: with
  // length 107 it may be at most 100.
  if (v > chunk.length - kChunkLayoutOverhead) return -1;
  *count = v;
  return 0;
}

int chunk_write_stream_layout(uint8_t* data, uint32_t length, uint32_t chunk_id,
                              const uint8_t* stream, uint32_t count) {
  if (length < kChunkLayoutOverhead || count > length - kChunkLayoutOverhead ||
      count > kChunkMaxStreamBytes)
    return -1;
  data[0] = static_cast<uint8_t>(chunk_id >> 24);
  data[1] = static_cast<uint8_t>(chunk_id >> 16);
  data[2] = static_cast<uint8_t>(chunk_id >> 8);
  data[3] = static_cast<uint8_t>(chunk_id);
  if (count > 0) std::memcpy(data + kChunkIdPrefixSize, stream, count);
  // Clears the gap before the count. With length 20 and count 10, bytes 14 to 16 become zero and
  // the tail starts at 17.
  std::memset(data + kChunkIdPrefixSize + count, 0, length - kChunkLayoutOverhead - count);
  uint8_t* tail = data + length - kChunkCountSize;
  tail[0] = static_cast<uint8_t>(count >> 16);
  tail[1] = static_cast<uint8_t>(count >> 8);
  tail[2] = static_cast<uint8_t>(count);
  return 0;
}

int chunk_split_position(uint64_t position, uint32_t piece_area, uint32_t* chunk_id,
                         uint32_t* offset) {
  if (piece_area == 0) return -1;
  // With an area of 1000, position 2500 is chunk 2, offset 500.
  uint64_t id = position / piece_area;
  if (id > UINT32_MAX) return -1;
  *chunk_id = static_cast<uint32_t>(id);
  *offset = static_cast<uint32_t>(position % piece_area);
  return 0;
}

}  // namespace lumora
