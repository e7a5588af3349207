// ChunkAssembly offered arbitrary pieces: any identifiers, lengths, chunk
// ids and bytes, duplicates included. Input: [K byte][T byte] then pieces
// [id: 2 bytes][kind byte][T bytes of data, zero-filled at the end].
// kind < 0xf0: a piece of T bytes; 0xf0..0xfe: a piece of kind - 0xf0
// bytes; 0xff: a piece for another chunk.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "session/chunk_assembly.h"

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
    int rc = assembly->offer(chunk, id, piece.data(), length, static_cast<uint64_t>(n), &decoded);
    if (rc != 0 && decoded) __builtin_trap();
    if (!decoded) continue;
    for (uint32_t i = 0; i < k; ++i) {
      if (assembly->get_source_symbol(i, out.data(), t) != 0) __builtin_trap();
    }
    if (assembly->get_source_symbol(k, out.data(), t) != -1) __builtin_trap();
  }
  return 0;
}
