/*
 * Collects the symbols of one chunk until its k source symbols can be rebuilt. offer stores each
 * new symbol and runs try_decode, which succeeds when all sources have arrived or when rq::Decoder
 * solves for the missing ones. Once decoded_ is set, further symbols are no longer stored, and
 * write_chunk_data lays the sources out behind the chunk id through get_source_symbol.
 */
#include "session/chunk_assembly.h"

#include <climits>
#include <cstring>
#include <new>

#include "sdk/log.h"

namespace lumora {

std::unique_ptr<ChunkAssembly> ChunkAssembly::create(uint32_t k, uint32_t transfer_length,
                                                     uint32_t chunk_id) {
  // The constructor relies on these checks: k must be non-zero and divide the length evenly. A
  // length of 4000 with k = 4 gives symbols of 1000 bytes.
  if (k == 0 || k > kMaxSymbols || transfer_length == 0 || transfer_length % k != 0 ||
      transfer_length / k > kMaxSymbolSize) {
    return nullptr;
  }
  return std::unique_ptr<ChunkAssembly>(
      new (std::nothrow) ChunkAssembly(k, transfer_length / k, chunk_id));
}

ChunkAssembly::ChunkAssembly(uint32_t k, uint32_t t, uint32_t chunk_id)
    : k_(k), t_(t), chunk_id_(chunk_id), seen_low_(kSeenBits / 64), source_slot_(k, -1) {
  ids_.reserve(k + kExtraSymbols);
}

bool ChunkAssembly::seen(uint32_t id) const {
  // Low identifiers have one bit each: id 70 is bit 6 of word 1. Higher ones are searched for in
  // ids_, whose length offer limits.
  if (id < kSeenBits) return (seen_low_[id / 64] >> (id % 64)) & 1;
  for (uint32_t x : ids_) {
    if (x == id) return true;
  }
  return false;
}

void ChunkAssembly::mark_seen(uint32_t id) {
  if (id < kSeenBits) seen_low_[id / 64] |= uint64_t{1} << (id % 64);
}

int ChunkAssembly::offer(uint32_t chunk_id, uint32_t symbol_id, const uint8_t* data,
                         uint32_t length, uint64_t now_ms, bool* decoded) {
  *decoded = false;
  if (chunk_id != chunk_id_) return -1;
  if (offered_ < INT_MAX) ++offered_;  // a flood of duplicates must not overflow
  last_update_ = now_ms;
  // *decoded stays false here, so it reports true just for the call that completes the chunk.
  if (decoded_ || seen(symbol_id)) return 0;
  // A refused piece does not mark its identifier as received, so a good
  // copy of it can still be stored later.
  if (length != t_ || ids_.size() >= k_ + kExtraSymbols) return -1;
  // Allocated with the first accepted symbol and sized for the maximum, so stored symbols never
  // move.
  if (!store_) {
    store_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(k_ + kExtraSymbols) * t_]);
    if (!store_) return -1;
  }
  mark_seen(symbol_id);
  // ids_.size() is the new symbol's slot, used here and in source_slot_; push_back must come after
  // both.
  std::memcpy(store_.get() + ids_.size() * t_, data, t_);
  if (symbol_id < k_) {
    source_slot_[symbol_id] = static_cast<int32_t>(ids_.size());
    ++sources_;
  }
  ids_.push_back(symbol_id);
  try_decode();
  *decoded = decoded_;
  return 0;
}

void ChunkAssembly::try_decode() {
  if (ids_.size() < k_) return;
  if (sources_ == k_) {  // every source symbol is here: nothing to solve
    decoded_ = true;
    return;
  }
  // Created when repair symbols are first needed, then kept for later attempts. A failed solve
  // leaves decoded_ false, and the next new symbol tries again.
  if (!decoder_) {
    decoder_.reset(new (std::nothrow) rq::Decoder);
    if (!decoder_ || decoder_->init(k_, t_) != 0) {
      decoder_.reset();
      return;
    }
  }
  std::vector<const uint8_t*> symbols(ids_.size());
  // symbols[n] must belong to ids_[n], as solve receives the two as parallel arrays.
  for (size_t n = 0; n < ids_.size(); ++n) symbols[n] = stored_symbol(static_cast<uint32_t>(n));
  decoded_ = decoder_->solve(static_cast<uint32_t>(ids_.size()), ids_.data(), symbols.data()) == 0;
}

int ChunkAssembly::get_source_symbol(uint32_t i, uint8_t* out, uint32_t out_size) const {
  if (!decoded_ || i >= k_ || out_size < t_) return -1;
  // Received sources are copied as they came. A missing one implies that decoded_ was set by
  // solve, so decoder_ exists.
  if (source_slot_[i] >= 0) {
    std::memcpy(out, stored_symbol(static_cast<uint32_t>(source_slot_[i])), t_);
  } else {
    decoder_->encoding_symbol(i, out);
  }
  return 0;
}

int ChunkAssembly::write_chunk_data(uint32_t need_chunk_id, uint8_t* data, uint32_t size) const {
  log_debug("[decode chunk ok] chunkid %u, use piece %u, need next chunkid %u.\n", chunk_id_,
            static_cast<unsigned>(offered_), need_chunk_id);
  // With k = 4 and t = 1000 this is 4004 bytes, symbol i starting at 4 + 1000i. The sum is 64-bit
  // so that it cannot wrap before being compared with size.
  const uint64_t need = static_cast<uint64_t>(k_) * t_ + 4;
  for (uint32_t i = 0; i < k_; ++i) {
    uint64_t at = 4 + static_cast<uint64_t>(i) * t_;
    if (need > size || get_source_symbol(i, data + at, t_) != 0) {
      log_debug("raptor get symbol failed.\n");
      return -1;
    }
  }
  // The id is written last, so a failed call leaves these four bytes unchanged.
  data[0] = static_cast<uint8_t>(chunk_id_ >> 24);
  data[1] = static_cast<uint8_t>(chunk_id_ >> 16);
  data[2] = static_cast<uint8_t>(chunk_id_ >> 8);
  data[3] = static_cast<uint8_t>(chunk_id_);
  return 0;
}

}  // namespace lumora
