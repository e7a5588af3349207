#include "session/p2p/chunk_assembly.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "sdk/byte_io.h"
#include "sdk/lifetime.h"
#include "sdk/log.h"

namespace lumora {

std::unique_ptr<ChunkAssembly> ChunkAssembly::create(uint32_t k, uint32_t transfer_length,
                                                     uint32_t chunk_id) {
  if (k == 0 || k > kMaxSymbols || transfer_length == 0 || transfer_length % k != 0 ||
      transfer_length / k > kMaxSymbolSize) {
    return nullptr;
  }
  return std::unique_ptr<ChunkAssembly>(
      new (std::nothrow) ChunkAssembly(k, transfer_length / k, chunk_id));
}

// Source identifiers are always below kSeenBits, so the bitmap alone says
// which source symbols are stored.
static_assert(ChunkAssembly::kMaxSymbols <= ChunkAssembly::kSeenBits);

ChunkAssembly::ChunkAssembly(uint32_t k, uint32_t t, uint32_t chunk_id)
    : k_(k), t_(t), chunk_id_(chunk_id), seen_low_(kSeenBits / 64) {}

bool ChunkAssembly::seen(uint32_t id) const {
  if (id < kSeenBits) return (seen_low_[id / 64] >> (id % 64)) & 1;
  for (uint32_t x : other_ids_) {
    if (x == id) return true;
  }
  return false;
}

void ChunkAssembly::mark_seen(uint32_t id) {
  if (id < kSeenBits) seen_low_[id / 64] |= uint64_t{1} << (id % 64);
}

ChunkAssembly::Offered ChunkAssembly::offer(uint32_t chunk_id, uint32_t symbol_id, const uint8_t* data,
                                            uint32_t length, uint64_t now_ms, bool* decoded) {
  *decoded = false;
  if (chunk_id != chunk_id_) return Offered::kRefused;
  if (offered_ < INT_MAX) ++offered_;  // a flood of duplicates must not overflow
  last_update_ = now_ms;
  if (seen(symbol_id)) return Offered::kDuplicate;
  if (length != t_) return Offered::kRefused;
  if (done()) {
    // Only its identifier is kept, so that later copies count as duplicates.
    if (counted_after_ < max_counted_after()) {
      if (symbol_id >= kSeenBits) other_ids_.push_back(symbol_id);
      mark_seen(symbol_id);
      ++counted_after_;
    }
    return Offered::kAfterDecode;
  }
  // A refused piece does not mark its identifier as received, so a good
  // copy of it can still be stored later.
  if (stored_ >= k_ + kExtraSymbols) return Offered::kRefused;
  if (!data_) {
    data_.reset(new (std::nothrow) uint8_t[chunk_data_size()]);
    if (!data_) return Offered::kRefused;
    write_u32_be(data_.get(), chunk_id_);
  }
  if (symbol_id < k_) {
    std::memcpy(source_symbol(symbol_id), data, t_);
    ++sources_;
  } else {
    if (store_other(data) != 0) return Offered::kRefused;
    other_ids_.push_back(symbol_id);
  }
  ++stored_;
  mark_seen(symbol_id);
  if (stored_ >= k_) try_decode();
  *decoded = decoded_;
  return Offered::kStored;
}

// Room for kExtraSymbols at first (a few lost pieces replaced), doubled as
// needed up to the limit on stored symbols.
int ChunkAssembly::store_other(const uint8_t* data) {
  const uint32_t n = static_cast<uint32_t>(other_ids_.size());
  if (n == others_capacity_) {
    const uint32_t cap = std::min(k_ + kExtraSymbols, std::max(kExtraSymbols, 2 * others_capacity_));
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[static_cast<size_t>(cap) * t_]);
    if (!grown) return -1;
    if (n > 0) std::memcpy(grown.get(), others_.get(), static_cast<size_t>(n) * t_);
    others_ = std::move(grown);
    others_capacity_ = cap;
    other_ids_.reserve(k_ + kExtraSymbols);
  }
  std::memcpy(others_.get() + static_cast<size_t>(n) * t_, data, t_);
  return 0;
}

// With at least K symbols stored.
void ChunkAssembly::try_decode() {
  if (sources_ == k_) {  // every source symbol is in place: nothing to solve
    decoded_ = true;
    return;
  }
  if (!decoder_) {
    decoder_ = try_make<rq::Decoder>();
    if (!decoder_ || decoder_->init(k_, t_) != 0) {
      decoder_.reset();
      return;
    }
  }
  std::vector<uint32_t> ids;
  std::vector<const uint8_t*> symbols;
  ids.reserve(stored());
  symbols.reserve(stored());
  for (uint32_t i = 0; i < k_; ++i) {
    if (!seen(i)) continue;
    ids.push_back(i);
    symbols.push_back(source_symbol(i));
  }
  for (size_t n = 0; n < other_ids_.size(); ++n) {
    ids.push_back(other_ids_[n]);
    symbols.push_back(others_.get() + n * t_);
  }
  if (decoder_->solve(static_cast<uint32_t>(ids.size()), ids.data(), symbols.data()) != 0) return;
  for (uint32_t i = 0; i < k_; ++i) {
    if (!seen(i)) decoder_->encoding_symbol(i, source_symbol(i));
  }
  decoded_ = true;
  decoder_.reset();  // the chunk's data is complete: only it is needed now
  others_.reset();
  others_capacity_ = 0;
}

void ChunkAssembly::give_up() {
  if (done()) return;
  given_up_ = true;
  data_.reset();
  others_.reset();
  others_capacity_ = 0;
  decoder_.reset();
}

int ChunkAssembly::get_source_symbol(uint32_t i, uint8_t* out, uint32_t out_size) const {
  if (!decoded_ || !data_ || i >= k_ || out_size < t_) return -1;
  std::memcpy(out, source_symbol(i), t_);
  return 0;
}

void ChunkAssembly::log_decode(uint32_t need_chunk_id) const {
  log_debug("[decode chunk ok] chunkid %u, use piece %u, need next chunkid %u.\n", chunk_id_,
            static_cast<unsigned>(offered_), need_chunk_id);
}

int ChunkAssembly::write_chunk_data(uint32_t need_chunk_id, uint8_t* data, uint32_t size) const {
  log_decode(need_chunk_id);
  if (!decoded_ || !data_ || size < chunk_data_size()) {
    log_debug("raptor get symbol failed.\n");
    return -1;
  }
  std::memcpy(data, data_.get(), chunk_data_size());
  return 0;
}

std::unique_ptr<uint8_t[]> ChunkAssembly::take_chunk_data(uint32_t need_chunk_id) {
  log_decode(need_chunk_id);
  if (!decoded_ || !data_) {
    log_debug("raptor get symbol failed.\n");
    return nullptr;
  }
  return std::move(data_);
}

}  // namespace lumora
