// ChunkAssembly offered arbitrary pieces: any identifiers, lengths, chunk
// ids and bytes, duplicates included. Input: [K byte][T byte] then pieces
// [id: 2 bytes][kind byte][T bytes of data, zero-filled at the end].
// kind < 0xf0: a piece of T bytes; 0xf0..0xfe: a piece of kind - 0xf0
// bytes; 0xff: a piece for another chunk. Bit 7 of the T byte also hands
// the decoded chunk over.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "session/p2p/chunk_assembly.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t k = 1 + data[0] % 48;
  const uint32_t t = 1 + data[1] % 64;
  auto assembly = lumora::ChunkAssembly::create(k, k * t, 9);
  if (!assembly) __builtin_trap();
  std::vector<uint8_t> piece(t);
  std::vector<uint8_t> out(t);
  size_t pos = 2;
  for (int n = 0; n < 256 && pos + 3 <= size; ++n) {
    uint32_t id = static_cast<uint32_t>(data[pos] << 8 | data[pos + 1]);
    uint8_t kind = data[pos + 2];
    pos += 3;
    size_t take = size - pos < t ? size - pos : t;
    std::memset(piece.data(), 0, t);
    std::memcpy(piece.data(), data + pos, take);
    pos += take;
    uint32_t length = kind < 0xf0 ? t : kind == 0xff ? t : kind - 0xf0u;
    uint32_t chunk = kind == 0xff ? 10 : 9;
    bool decoded = false;
    const bool refused = assembly->offer(chunk, id, piece.data(), length, static_cast<uint64_t>(n), &decoded) ==
                         lumora::ChunkAssembly::Offered::kRefused;
    if (refused && decoded) __builtin_trap();
    if (!decoded) continue;
    // The symbols read out one by one, the chunk written out and the chunk
    // handed over must all agree.
    const uint32_t chunk_size = assembly->chunk_data_size();
    std::vector<uint8_t> symbols(static_cast<size_t>(k) * t);
    for (uint32_t i = 0; i < k; ++i) {
      if (assembly->get_source_symbol(i, &symbols[static_cast<size_t>(i) * t], t) != 0) __builtin_trap();
    }
    if (assembly->get_source_symbol(k, out.data(), t) != -1) __builtin_trap();
    std::vector<uint8_t> written(chunk_size);
    if (assembly->write_chunk_data(9, written.data(), chunk_size) != 0) __builtin_trap();
    if (std::memcmp(written.data() + 4, symbols.data(), symbols.size()) != 0) __builtin_trap();
    if ((data[1] & 0x80) == 0) continue;
    std::unique_ptr<uint8_t[]> taken = assembly->take_chunk_data(9);
    if (!taken || std::memcmp(taken.get(), written.data(), chunk_size) != 0) __builtin_trap();
    if (assembly->write_chunk_data(9, written.data(), chunk_size) != -1) __builtin_trap();
  }
  return 0;
}
