// Collects the RaptorQ symbols (pieces) of one chunk as they arrive from
// peers, in any order and with duplicates, and rebuilds the chunk's K
// source symbols once the stored symbols determine them (RFC 6330, one
// source block, no sub-blocks). The symbol identifier of a piece is used as
// the internal symbol identifier: below K a source symbol, from K' up a
// repair symbol.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "session/raptorq/decoder.h"

namespace lumora {

class ChunkAssembly {
 public:
  // Symbols stored beyond K before an offer is refused.
  static constexpr uint32_t kExtraSymbols = 8;
  // Identifiers below this are looked up in a bitmap, others in the store.
  static constexpr uint32_t kSeenBits = 4096;

  // Bounds on K and T: far above any chunk a stream uses (32 x 864), low
  // enough that a decode stays in milliseconds and a few MiB, whatever
  // chunk size a server announces.
  static constexpr uint32_t kMaxSymbols = 1024;
  static constexpr uint32_t kMaxSymbolSize = 65535;

  // K source symbols, transfer length K x T. Null when K or T is out of
  // bounds or the length is not a multiple of K.
  static std::unique_ptr<ChunkAssembly> create(uint32_t k, uint32_t transfer_length,
                                               uint32_t chunk_id);

  // Offers one piece that arrived at now_ms (the caller reads the clock
  // once for all pieces of a message). 0 when it was stored or ignored as a
  // duplicate; -1 when the piece does not belong here (another chunk id, a
  // length other than T) or K + 8 symbols are stored already. *decoded is
  // set when this piece completed the chunk.
  int offer(uint32_t chunk_id, uint32_t symbol_id, const uint8_t* data, uint32_t length,
            uint64_t now_ms, bool* decoded);

  // Copies source symbol i (T bytes) into out. 0, or -1 before a decode,
  // for i >= K or when out_size < T.
  int get_source_symbol(uint32_t i, uint8_t* out, uint32_t out_size) const;

  // Writes a decoded chunk's data as the stream-data chunk layout wants it:
  // the chunk id big-endian in bytes 0..3, then source symbol i at
  // 4 + i x T, straight into the chunk's buffer of at least K x T + 4
  // bytes. Logs the decode at DEBUG with the controller's need_chunk_id.
  // 0, or -1 (logged) when a symbol cannot be read out.
  int write_chunk_data(uint32_t need_chunk_id, uint8_t* data, uint32_t size) const;

  uint32_t chunk_id() const { return chunk_id_; }
  uint32_t k() const { return k_; }
  uint32_t symbol_size() const { return t_; }
  bool decoded() const { return decoded_; }
  uint32_t stored() const { return static_cast<uint32_t>(ids_.size()); }
  // Every piece offered, duplicates included.
  int offered_count() const { return offered_; }
  // Arrival time of the last piece offered, in milliseconds.
  uint64_t last_update() const { return last_update_; }

 private:
  ChunkAssembly(uint32_t k, uint32_t t, uint32_t chunk_id);
  void try_decode();
  bool seen(uint32_t id) const;
  void mark_seen(uint32_t id);
  const uint8_t* stored_symbol(uint32_t n) const { return store_.get() + static_cast<size_t>(n) * t_; }

  uint32_t k_;
  uint32_t t_;
  uint32_t chunk_id_;
  int offered_ = 0;
  uint64_t last_update_ = 0;
  bool decoded_ = false;
  std::unique_ptr<uint8_t[]> store_;  // (K + 8) x T, filled in arrival order
  std::vector<uint32_t> ids_;         // identifier of each stored symbol
  std::vector<uint64_t> seen_low_;    // bit per identifier below kSeenBits
  std::vector<int32_t> source_slot_;  // store index of source symbol i, or -1
  uint32_t sources_ = 0;              // distinct source symbols stored
  std::unique_ptr<rq::Decoder> decoder_;  // created at the first attempt
};

}  // namespace lumora
