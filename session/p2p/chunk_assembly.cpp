/*
 * Files each distinct piece offered for one chunk and solves for the missing source symbols once
 * enough are stored. offer() stores a piece and calls try_decode(), which on success sets
 * decoded_, so done() holds from then on. A verifying chunk whose symbols disagree stays stuck
 * until drop_peer(), often after find_culprit(), or drop_all() removes some through remove_if(),
 * which clears that state. The bitmap, the counters and the parallel identifier and peer lists
 * describe the same symbols and must change together. Decoded data can be read, copied, or moved
 * out once.
 */
#include "session/p2p/chunk_assembly.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "raptorq/encoder.h"
#include "sdk/byte_io.h"
#include "sdk/lifetime.h"
#include "sdk/log.h"

namespace lumora {

std::unique_ptr<ChunkAssembly> ChunkAssembly::create(uint32_t k, uint32_t transfer_length,
                                                     uint32_t chunk_id, bool verify) {
  // The zero test must come before the modulo and the division. The bounds also keep K x T + 4
  // within 32 bits: at most 1024 x 65535 + 4 = 67107844. A length of 27648 with K = 32 gives T =
  // 864.
  if (k == 0 || k > kMaxSymbols || transfer_length == 0 || transfer_length % k != 0 ||
      transfer_length / k > kMaxSymbolSize) {
    return nullptr;
  }
  return std::unique_ptr<ChunkAssembly>(
      new (std::nothrow) ChunkAssembly(k, transfer_length / k, chunk_id, verify));
}

// Source identifiers are always below kSeenBits, so the bitmap alone says
// which source symbols are stored.
static_assert(ChunkAssembly::kMaxSymbols <= ChunkAssembly::kSeenBits);

ChunkAssembly::ChunkAssembly(uint32_t k, uint32_t t, uint32_t chunk_id, bool verify)
    : k_(k), t_(t), chunk_id_(chunk_id), verify_(verify), seen_low_(kSeenBits / 64) {}

bool ChunkAssembly::seen(uint32_t id) const {
  // Identifier 70 is bit 6 of word 1. Larger identifiers need a linear scan, which stays short
  // because both the stored symbols and those counted after the decode are bounded.
  if (id < kSeenBits) return (seen_low_[id / 64] >> (id % 64)) & 1;
  for (uint32_t x : other_ids_) {
    if (x == id) return true;
  }
  return false;
}

// Does nothing for identifiers from kSeenBits up: for those, being listed in other_ids_ is the
// mark, so the caller must add them there itself.
void ChunkAssembly::mark_seen(uint32_t id) {
  if (id < kSeenBits) seen_low_[id / 64] |= uint64_t{1} << (id % 64);
}

void ChunkAssembly::unmark_seen(uint32_t id) {
  if (id < kSeenBits) seen_low_[id / 64] &= ~(uint64_t{1} << (id % 64));
}

ChunkAssembly::Offered ChunkAssembly::offer(uint32_t chunk_id, uint32_t symbol_id, const uint8_t* data,
                                            uint32_t length, uint64_t now_ms, bool* decoded, int peer) {
  *decoded = false;
  // A piece of another chunk changes no counter and no arrival time, while one of the wrong length
  // still counts as offered.
  if (chunk_id != chunk_id_) return Offered::kRefused;
  if (offered_ < INT_MAX) ++offered_;  // a flood of duplicates must not overflow
  last_update_ = now_ms;
  // Tested before the length, so a second copy of a known symbol is a duplicate even when its
  // length is wrong.
  if (seen(symbol_id)) return Offered::kDuplicate;
  if (length != t_) return Offered::kRefused;
  if (done()) {
    // Only its identifier is kept, so that later copies count as duplicates.
    if (counted_after_ < max_counted_after()) {
      // From here on other_ids_ can be longer than other_peers_, which is why loops over the
      // stored symbols run to other_peers_.size().
      if (symbol_id >= kSeenBits) other_ids_.push_back(symbol_id);
      mark_seen(symbol_id);
      ++counted_after_;
    }
    return Offered::kAfterDecode;
  }
  // A refused piece does not mark its identifier as received, so a good
  // copy of it can still be stored later.
  if (stored_ >= k_ + kExtraSymbols) return Offered::kRefused;
  // The buffer is allocated with the first symbol to be stored, so an assembly that receives
  // nothing holds no chunk data.
  if (!data_) {
    data_.reset(new (std::nothrow) uint8_t[chunk_data_size()]);
    if (!data_) return Offered::kRefused;
    write_u32_be(data_.get(), chunk_id_);
    source_peers_.assign(k_, 0);
  }
  if (symbol_id < k_) {
    std::memcpy(source_symbol(symbol_id), data, t_);
    source_peers_[symbol_id] = peer;
    ++sources_;
  } else {
    // Must run before the identifier is appended, because store_other() takes the slot number from
    // the size of other_ids_.
    if (store_other(data) != 0) return Offered::kRefused;
    other_ids_.push_back(symbol_id);
    other_peers_.push_back(peer);
  }
  // The count and the mark have to be in place before try_decode(): stored_refs() finds source
  // symbols by their mark, and an unmarked one would be treated as missing.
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
    // With K = 32 the capacity goes 8, 16, 32, then 40 rather than 64. offer() refuses at 40
    // stored symbols, so a full store at the limit is not asked to grow.
    const uint32_t cap = std::min(k_ + kExtraSymbols, std::max(kExtraSymbols, 2 * others_capacity_));
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[static_cast<size_t>(cap) * t_]);
    // The old store is still intact here, so a failed allocation costs only the new piece.
    if (!grown) return -1;
    if (n > 0) std::memcpy(grown.get(), others_.get(), static_cast<size_t>(n) * t_);
    others_ = std::move(grown);
    others_capacity_ = cap;
    other_ids_.reserve(k_ + kExtraSymbols);
  }
  std::memcpy(others_.get() + static_cast<size_t>(n) * t_, data, t_);
  return 0;
}

// Lists source symbols by ascending identifier, then the others in arrival order. The pointers
// lead into data_ and others_, so they hold only until the store grows, is compacted or is freed.
std::vector<ChunkAssembly::Ref> ChunkAssembly::stored_refs() const {
  std::vector<Ref> refs;
  refs.reserve(stored_);
  for (uint32_t i = 0; i < k_ && data_; ++i)
    if (seen(i)) refs.push_back({i, source_symbol(i), source_peers_[i]});
  for (size_t n = 0; n < other_peers_.size(); ++n)
    refs.push_back({other_ids_[n], others_.get() + n * t_, other_peers_[n]});
  return refs;
}

// Solving from K symbols fails now and then (they do not determine the
// block); a few more are tried before the set counts as undetermined.
ChunkAssembly::Check ChunkAssembly::check(const std::vector<Ref>& in, bool write) {
  if (!decoder_) {
    decoder_ = try_make<rq::Decoder>();
    if (!decoder_ || decoder_->init(k_, t_) != 0) {
      decoder_.reset();
      return Check::kUndetermined;
    }
  }
  // Padding identifiers carry nothing the decoder does not know: they are
  // only checked (their symbols must be zero).
  const uint32_t k_prime = decoder_->params().k_prime;
  // Moves the padding identifiers, K up to K' - 1, behind the rest, since the solve takes symbols
  // from the front and the comparison takes what remains.
  std::vector<Ref> refs;
  refs.reserve(in.size());
  for (const Ref& r : in)
    if (!(r.id >= k_ && r.id < k_prime)) refs.push_back(r);
  for (const Ref& r : in)
    if (r.id >= k_ && r.id < k_prime) refs.push_back(r);
  const size_t n = refs.size();
  std::vector<uint32_t> ids;
  std::vector<const uint8_t*> symbols;
  for (const Ref& r : refs) {
    ids.push_back(r.id);
    symbols.push_back(r.data);
  }
  size_t m = k_;
  constexpr size_t kExtraTries = 3;
  // Tries K, K + 1 and K + 2 symbols, but stops short of n so that one is left to compare. With K
  // = 32 and 34 symbols it tries 32 and 33; with exactly 32 it tries none and the result is
  // undetermined.
  for (; m < n && m < k_ + kExtraTries; ++m)
    if (decoder_->solve(static_cast<uint32_t>(m), ids.data(), symbols.data()) == 0) break;
  if (m >= n || m >= k_ + kExtraTries) return Check::kUndetermined;
  std::unique_ptr<uint8_t[]> again(new (std::nothrow) uint8_t[t_]);
  if (!again) return Check::kUndetermined;
  for (size_t i = m; i < n; ++i) {
    decoder_->encoding_symbol(refs[i].id, again.get());
    // One mismatch shows that the set is contradictory, not which symbol is wrong, since the bad
    // one may be among those solved from.
    if (std::memcmp(again.get(), refs[i].data, t_) != 0) return Check::kDisagrees;
  }
  if (write) {
    // Runs only after the surplus has agreed, so a contradictory set does not alter the chunk's
    // data. The rebuilt symbols are not marked as seen, because no peer sent them.
    for (uint32_t i = 0; i < k_; ++i)
      if (!seen(i)) decoder_->encoding_symbol(i, source_symbol(i));
  }
  return Check::kAgrees;
}

// With at least K symbols stored.
void ChunkAssembly::try_decode() {
  if (verify_) {
    // Even with all K source symbols present, a verifying chunk waits for one more. Once
    // inconsistent, further symbols are stored without another solve until something is dropped.
    if (inconsistent_ || stored_ < k_ + 1) return;
    switch (check(stored_refs(), true)) {
      case Check::kAgrees:
        decoded_ = true;
        decoder_.reset();
        return;
      case Check::kDisagrees:
        inconsistent_ = true;
        return;
      // Nothing is recorded, so the next stored symbol brings another attempt with a larger set.
      case Check::kUndetermined:
        return;
    }
    return;
  }
  if (sources_ == k_) {  // every source symbol is in place: nothing to solve
    decoded_ = true;
    return;
  }
  if (!decoder_) {
    decoder_ = try_make<rq::Decoder>();
    // Dropping a decoder that failed to initialise lets the next attempt start afresh instead of
    // using it half set up.
    if (!decoder_ || decoder_->init(k_, t_) != 0) {
      decoder_.reset();
      return;
    }
  }
  std::vector<uint32_t> ids;
  std::vector<const uint8_t*> symbols;
  ids.reserve(stored());
  symbols.reserve(stored());
  for (const Ref& r : stored_refs()) {
    ids.push_back(r.id);
    symbols.push_back(r.data);
  }
  // Uses every stored symbol, not just K. On failure the chunk stays open and the next stored
  // symbol tries again.
  if (decoder_->solve(static_cast<uint32_t>(ids.size()), ids.data(), symbols.data()) != 0) return;
  for (uint32_t i = 0; i < k_; ++i) {
    if (!seen(i)) decoder_->encoding_symbol(i, source_symbol(i));
  }
  decoded_ = true;
  decoder_.reset();  // the chunk's data is complete: only it is needed now
}

std::optional<int> ChunkAssembly::find_culprit() {
  if (!inconsistent_ || done()) return std::nullopt;
  const std::vector<Ref> refs = stored_refs();
  std::vector<int> peers;
  for (const Ref& r : refs)
    if (std::find(peers.begin(), peers.end(), r.peer) == peers.end() && peers.size() < kMaxBlamePeers)
      peers.push_back(r.peer);
  std::vector<int> named;
  auto name = [&named](int peer) {
    if (std::find(named.begin(), named.end(), peer) == named.end()) named.push_back(peer);
  };
  std::vector<Ref> rest;
  rest.reserve(refs.size());
  // Without each peer's symbols in turn.
  for (int p : peers) {
    if (blame_spent()) break;
    rest.clear();
    for (const Ref& r : refs)
      if (r.peer != p) rest.push_back(r);
    // What remains needs a symbol to spare or check() cannot agree. With K = 32 and 40 stored, a
    // peer that sent 7 leaves 33 and is tried; one that sent 8 leaves 32 and is skipped at no
    // cost.
    if (rest.size() < k_ + 1) continue;
    // The budget counts calls to check(), each of which may attempt up to three solves. It is not
    // reset when symbols are dropped, so it covers the assembly's whole life.
    ++blame_solves_;
    if (check(rest, false) == Check::kAgrees) name(p);
  }
  // Without one symbol at a time: finds a single bad symbol among K + 2,
  // whoever sent the others.
  if (named.empty() && refs.size() >= k_ + 2) {
    for (size_t s = 0; s < refs.size() && !blame_spent(); ++s) {
      rest.assign(refs.begin(), refs.end());
      rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(s));
      ++blame_solves_;
      if (check(rest, false) == Check::kAgrees) name(refs[s].peer);
    }
  }
  // Two names mean that either exclusion would explain the conflict, so neither peer is blamed.
  if (named.size() != 1) return std::nullopt;
  return named[0];
}

template <class Drop>
uint32_t ChunkAssembly::remove_if(Drop drop) {
  uint32_t dropped = 0;
  for (uint32_t i = 0; i < k_ && data_; ++i) {
    if (!seen(i) || !drop(i, source_peers_[i], source_symbol(i))) continue;
    // The bytes stay in data_; clearing the mark is what makes the symbol missing, so a new copy
    // or the decoder overwrites them.
    unmark_seen(i);
    --sources_;
    --stored_;
    ++dropped;
  }
  size_t kept = 0;
  for (size_t n = 0; n < other_peers_.size(); ++n) {
    uint8_t* at = others_.get() + n * t_;
    if (drop(other_ids_[n], other_peers_[n], at)) {
      unmark_seen(other_ids_[n]);
      --stored_;
      ++dropped;
      continue;
    }
    // Closes the gaps while keeping arrival order: if the second of three symbols is dropped, the
    // third moves to slot 1. `drop` has already seen a slot before anything is moved into it.
    if (kept != n) {
      std::memmove(others_.get() + kept * t_, at, t_);
      other_ids_[kept] = other_ids_[n];
      other_peers_[kept] = other_peers_[n];
    }
    ++kept;
  }
  other_ids_.resize(kept);
  other_peers_.resize(kept);
  // Without this, try_decode() would keep returning early on a verifying chunk.
  inconsistent_ = false;
  return dropped;
}

uint32_t ChunkAssembly::drop_peer(int peer, bool* decoded) {
  *decoded = false;
  if (done()) return 0;
  const uint32_t dropped = remove_if([peer](uint32_t, int p, const uint8_t*) { return p == peer; });
  if (stored_ >= k_) try_decode();
  *decoded = decoded_;
  return dropped;
}

uint32_t ChunkAssembly::drop_all() {
  if (done()) return 0;
  // Sized before remove_if() lowers stored_. If the allocation fails, the symbols are dropped all
  // the same and an earlier set aside is kept.
  std::unique_ptr<uint8_t[]> aside(new (std::nothrow) uint8_t[static_cast<size_t>(stored_) * t_]);
  std::vector<uint32_t> ids;
  std::vector<int> peers;
  const uint32_t dropped = remove_if([&](uint32_t id, int p, const uint8_t* data) {
    // ids.size() is the slot for this symbol, so the copy must come before the push.
    if (aside) std::memcpy(aside.get() + ids.size() * t_, data, t_);
    ids.push_back(id);
    peers.push_back(p);
    return true;
  });
  if (aside) {
    suspects_ = std::move(aside);
    suspect_ids_ = std::move(ids);
    suspect_peers_ = std::move(peers);
  }
  return dropped;
}

uint32_t ChunkAssembly::stored_from(int peer) const {
  uint32_t n = 0;
  for (const Ref& r : stored_refs()) n += r.peer == peer;
  return n;
}

std::vector<int> ChunkAssembly::disagreeing(const std::vector<Ref>& refs, const uint8_t* source) const {
  std::vector<int> peers;
  if (refs.empty()) return peers;
  std::unique_ptr<rq::Encoder> encoder = try_make<rq::Encoder>();
  std::unique_ptr<uint8_t[]> again(new (std::nothrow) uint8_t[t_]);
  // An allocation or encoder failure gives an empty list, which callers cannot tell from full
  // agreement.
  if (!encoder || !again || encoder->init(k_, t_, source) != 0) return peers;
  for (const Ref& r : refs) {
    encoder->symbol(r.id, again.get());
    if (std::memcmp(again.get(), r.data, t_) != 0 && std::find(peers.begin(), peers.end(), r.peer) == peers.end())
      peers.push_back(r.peer);
  }
  return peers;
}

std::vector<int> ChunkAssembly::peers_disagreeing_with(const uint8_t* source) const {
  if (!data_) return {};
  return disagreeing(stored_refs(), source);
}

// Call after the decode and before the data is taken or released: the set aside is freed whatever
// the outcome, and without a decoded buffer nobody is named.
std::vector<int> ChunkAssembly::suspects_disagreeing() {
  std::vector<int> peers;
  if (decoded_ && data_ && suspects_) {
    std::vector<Ref> refs;
    for (size_t n = 0; n < suspect_ids_.size(); ++n)
      refs.push_back({suspect_ids_[n], suspects_.get() + n * t_, suspect_peers_[n]});
    // Skips the 4-byte chunk id, as the encoder wants the source symbols alone.
    peers = disagreeing(refs, data_.get() + 4);
  }
  suspects_.reset();
  suspect_ids_.clear();
  suspect_peers_.clear();
  return peers;
}

// Leaves other_ids_ and the bitmap in place so that later copies still count as duplicates.
// other_peers_ must be emptied along with others_, or stored_refs() would build pointers into a
// freed store.
void ChunkAssembly::free_work() {
  others_.reset();
  others_capacity_ = 0;
  other_peers_.clear();
  other_peers_.shrink_to_fit();
  decoder_.reset();
  suspects_.reset();
  suspect_ids_.clear();
  suspect_peers_.clear();
}

void ChunkAssembly::give_up() {
  // A decoded chunk keeps its data: giving up has no effect on it.
  if (done()) return;
  given_up_ = true;
  data_.reset();
  free_work();
}

// Sets no flag; for a decoded chunk decoded_ stays true, so offer() goes on counting without
// storing.
void ChunkAssembly::release() {
  data_.reset();
  free_work();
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
  free_work();
  // The move leaves data_ null, so a second call takes the failure branch above.
  return std::move(data_);
}

}  // namespace lumora
