// Chunk: the unit of the live stream, as it comes from the CDN edge or is
// rebuilt from peers. A plain record owning its data; the chunk types; and
// the layout of the data by type, defined here only (session/cdn/orvo_wire.h
// gives some of these their wire names). Stream data (type 5):
//
//   offset 0           4 bytes   chunk id, big-endian
//   offset 4           V bytes   stream bytes: the continuation of the FLV tag stream
//   offset 4 + V       ...       zero fill
//   offset length - 3  3 bytes   V, big-endian
//
// A chunk carries ppc x psize stream-position bytes; the 3-byte count lies
// inside that piece area, so at most ppc x psize - 3 of them are stream bytes.
// Stream positions (type 4: 8 bytes, big-endian) count from offset 4 of
// chunk 0, ppc x psize bytes per chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace lumora {

// Chunk types.
enum : uint8_t {
  kChunkMetadata = 1,       // 13-byte FLV file header + one script tag
  kChunkVideoHeader = 2,   // one FLV tag: the video sequence header
  kChunkAudioHeader = 3,   // one FLV tag: the audio sequence header
  kChunkKeyPosition = 4,   // 8 bytes: stream position of the next key frame
  kChunkStreamData = 5,    // the layout above
  kChunkChangeSource = 99, // JSON: uid, ppc, psize
};

// Pieces per chunk and bytes per piece until a change of source says otherwise.
constexpr int kDefaultPpc = 32;
constexpr int kDefaultPsize = 864;

// Stream-data layout: the id in front, the count at the end.
constexpr uint32_t kChunkIdPrefixSize = 4;
constexpr uint32_t kChunkCountSize = 3;
constexpr uint32_t kChunkLayoutOverhead = kChunkIdPrefixSize + kChunkCountSize;
// The count field holds 24 bits.
constexpr uint32_t kChunkMaxStreamBytes = (1u << 24) - 1;
// Key-position data: one 8-byte stream position.
constexpr uint32_t kChunkKeyPositionSize = 8;

struct Chunk {
  int type = 0;
  uint32_t chunk_id = 0;
  uint32_t length = 0;  // bytes of data
  uint64_t extra = 0;   // carried unchanged from the orvo package
  std::unique_ptr<uint8_t[]> data;
  uint8_t from_p2p = 0;  // 1 when rebuilt from peers
};

// Replaces the chunk's data with a copy of bytes[0, length). 0, or -1 when
// memory runs out (the chunk then holds no data).
int chunk_set_data(Chunk* chunk, const uint8_t* bytes, uint32_t length);
// A new chunk of `length` zero bytes; null when memory runs out.
std::unique_ptr<Chunk> chunk_create(int type, uint32_t chunk_id, uint32_t length);
// A deep copy (record and data); null when memory runs out.
std::unique_ptr<Chunk> chunk_copy(const Chunk& chunk);

// Bytes of stream position one chunk covers, and the data length of a
// stream-data chunk built by peers: ppc x psize (+ 4). 0 for non-positive
// sizes or a product above 2^31.
uint32_t chunk_piece_area(int ppc, int psize);
uint32_t chunk_data_length(int ppc, int psize);

// The chunk id written in the first 4 bytes of the data. 0, or -1 when the
// data is shorter than 4 bytes.
int chunk_id_prefix(const Chunk& chunk, uint32_t* chunk_id);
// V, the stream-byte count in the last 3 bytes. 0, or -1 when the data is
// shorter than 7 bytes or V does not fit between prefix and count.
int chunk_stream_bytes(const Chunk& chunk, uint32_t* count);
// Writes the layout into data[0, length): id, stream[0, count), zero fill,
// count. 0, or -1 when count does not fit (count > length - 7, or count
// above 24 bits).
int chunk_write_stream_layout(uint8_t* data, size_t length, uint32_t chunk_id,
                              const uint8_t* stream, size_t count);
// Reads the layout of data[0, length): *stream points at the stream bytes,
// *count is V. 0, or -1 when length < 7 or V > length - 7.
int chunk_read_stream_layout(const uint8_t* data, size_t length, const uint8_t** stream,
                             size_t* count);

// Key-position data: writes the 8 bytes into out[0, room). 0, or -1 when
// room < 8.
int chunk_write_key_position(uint64_t position, uint8_t* out, size_t room);
// 0, or -1 when length is not 8.
int chunk_read_key_position(const uint8_t* data, size_t length, uint64_t* position);

// Splits a stream position into its chunk id and the offset among that
// chunk's stream bytes. -1 when the piece area is 0 or the id does not fit
// in 32 bits.
int chunk_split_position(uint64_t position, uint32_t piece_area, uint32_t* chunk_id,
                         uint32_t* offset);

}  // namespace lumora
