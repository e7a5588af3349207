#include "lab_pieces.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <random>
#include <utility>

#include "raptorq/systematic.h"
#include "session/p2p/ptl_command.h"

namespace lab {

namespace {

// Header and fixed fields of a CommandFPieceEx (u64, chunk id, count), and
// the index and length in front of each piece.
constexpr size_t kPieceExFixed = lumora::kPtlHeaderSize + 16;
constexpr size_t kPieceOverhead = 8;
// K beyond this is refused (the client's assembly stops there as well).
constexpr uint32_t kMaxK = 1024;
// The mix draws its first repair identifier from K' .. K' + this - 1.
constexpr uint32_t kRepairSpread = 1024;

uint32_t pieces_per_message(uint32_t t) {
  size_t fit = (PieceScheduler::kMaxMessageBytes - kPieceExFixed) / (kPieceOverhead + t);
  return static_cast<uint32_t>(std::min<size_t>(fit, PieceScheduler::kMaxPiecesPerMessage));
}

}  // namespace

// --- ChunkSymbols ---

std::unique_ptr<ChunkSymbols> ChunkSymbols::create(uint32_t id, std::vector<uint8_t> data, uint32_t k,
                                                   uint32_t t) {
  lumora::rq::CodeParams params{};
  if (k == 0 || k > kMaxK || t == 0 || lumora::rq::code_params(k, &params) != 0 ||
      data.size() != 4 + size_t{k} * t)
    return nullptr;
  return std::unique_ptr<ChunkSymbols>(new (std::nothrow) ChunkSymbols(id, std::move(data), k, t, params.k_prime));
}

int ChunkSymbols::symbol(uint32_t isi, uint8_t* out) {
  if (isi < k_) {
    std::memcpy(out, data_.data() + 4 + size_t{isi} * t_, t_);
    return 0;
  }
  if (isi < k_prime_) return -1;
  if (!encoder_) {
    auto encoder = std::make_unique<lumora::rq::Encoder>();
    if (encoder->init(k_, t_, data_.data() + 4) != 0) return -1;
    encoder_ = std::move(encoder);
  }
  encoder_->symbol(isi, out);
  return 0;
}

// --- SilenceWindows ---

bool SilenceWindows::silent_at(int64_t since_request_ms) const {
  return every_ms > 0 && since_request_ms >= every_ms && since_request_ms % every_ms < for_ms;
}

// --- ChunkStore ---

int ChunkStore::set_code(uint32_t k, uint32_t t) {
  lumora::rq::CodeParams params{};
  if (k == 0 || k > kMaxK || t == 0 || lumora::rq::code_params(k, &params) != 0 || pieces_per_message(t) == 0)
    return -1;
  if (k != k_ || t != t_) chunks_.clear();
  k_ = k;
  t_ = t;
  return 0;
}

int ChunkStore::add(uint32_t id, const uint8_t* data, size_t length) {
  if (k_ == 0 || length != 4 + size_t{k_} * t_ || (!chunks_.empty() && id <= newest())) return -1;
  auto chunk = ChunkSymbols::create(id, std::vector<uint8_t>(data, data + length), k_, t_);
  if (!chunk) return -1;
  chunks_.emplace(id, std::move(chunk));
  while (chunks_.size() > capacity_) chunks_.erase(chunks_.begin());
  return 0;
}

ChunkSymbols* ChunkStore::find(uint32_t id) {
  auto it = chunks_.find(id);
  return it == chunks_.end() ? nullptr : it->second.get();
}

std::vector<uint32_t> ChunkStore::ids_from(uint32_t from) const {
  std::vector<uint32_t> ids;
  for (auto it = chunks_.lower_bound(from); it != chunks_.end(); ++it) ids.push_back(it->first);
  return ids;
}

// --- PieceScheduler ---

PieceScheduler::PieceScheduler(const PieceOptions& options, ChunkStore* store)
    : options_(options), store_(store), rng_(options.seed ^ 0x5DEECE66Dull) {
  // At least one whole message always fits.
  options_.queue_limit = std::max(options_.queue_limit, kMaxMessageBytes);
}

void PieceScheduler::request(uint32_t start_chunk_id, uint64_t seq) {
  if (silent_) return;
  requested_ = true;
  start_ = start_chunk_id;
  seq_ = seq;
  for (uint32_t id : store_->ids_from(start_)) {
    ChunkSymbols* chunk = store_->find(id);
    uint32_t want = count_for(id);
    uint32_t have = scheduled(id);
    if (want > have) schedule(*chunk, want - have);
  }
}

void PieceScheduler::interested(uint32_t chunk_id, uint32_t count) {
  counts_.erase(counts_.lower_bound(chunk_id), counts_.end());
  counts_[chunk_id] = count;
  if (!requested_) return;
  if (options_.restart_on_interested) start_ = chunk_id;
  if (silent_) return;
  for (uint32_t id : store_->ids_from(std::max(chunk_id, start_))) {
    uint32_t have = scheduled(id);
    if (options_.restart_on_interested)
      schedule(*store_->find(id), count);
    else if (count > have)
      schedule(*store_->find(id), count - have);
  }
}

uint32_t PieceScheduler::missdata(uint32_t chunk_id, uint32_t count) {
  ChunkSymbols* chunk = silent_ ? nullptr : store_->find(chunk_id);
  return chunk ? schedule(*chunk, count) : 0;
}

void PieceScheduler::chunk_added(uint32_t id) {
  prune();
  ChunkSymbols* chunk = store_->find(id);
  if (!requested_ || silent_ || !chunk || id < start_) return;
  uint32_t want = count_for(id);
  uint32_t have = scheduled(id);
  if (want > have) schedule(*chunk, want - have);
}

void PieceScheduler::reset() {
  // Ids of the new numbering: from its first chunk on, at the last count asked.
  if (!counts_.empty()) {
    uint32_t last = counts_.rbegin()->second;
    counts_.clear();
    counts_[0] = last;
  }
  start_ = 0;
  chunks_.clear();
  queue_.clear();
  queued_bytes_ = 0;
  sent_.clear();
  withheld_.clear();
  junk_sent_ = false;
  junk_next_ = 0;
}

void PieceScheduler::set_silent(bool silent) {
  silent_ = silent;
  if (!silent) return;
  queue_.clear();
  queued_bytes_ = 0;
}

uint32_t PieceScheduler::count_for(uint32_t id) const {
  auto it = counts_.upper_bound(id);
  if (it != counts_.begin()) return std::prev(it)->second;
  return options_.default_count ? options_.default_count : store_->k();
}

uint32_t PieceScheduler::scheduled(uint32_t id) const {
  auto it = chunks_.find(id);
  return it == chunks_.end() ? 0 : it->second.next;
}

void PieceScheduler::pop() {
  queued_bytes_ -= queue_.front().bytes.size();
  queue_.pop_front();
}

void PieceScheduler::pop_sent() {
  sent_[queue_.front().chunk_id] += queue_.front().pieces;
  pop();
}

std::vector<std::pair<uint32_t, uint32_t>> PieceScheduler::take_sent(uint32_t below_id) {
  auto end = sent_.lower_bound(below_id);
  std::vector<std::pair<uint32_t, uint32_t>> taken(sent_.begin(), end);
  sent_.erase(sent_.begin(), end);
  return taken;
}

std::vector<uint32_t> PieceScheduler::take_withheld() { return std::exchange(withheld_, {}); }

PieceScheduler::ChunkState& PieceScheduler::state_of(const ChunkSymbols& chunk) {
  auto found = chunks_.find(chunk.id());
  if (found != chunks_.end()) return found->second;
  ChunkState& state = chunks_[chunk.id()];
  if (options_.mix) {
    // The first 2K positions: the K source symbols and K repair symbols from
    // a random start, shuffled; then further repair symbols in order.
    std::mt19937_64 rng(options_.seed ^ (uint64_t{chunk.id()} * 0x9E3779B97F4A7C15ull));
    state.repair_start = chunk.repair_base() + static_cast<uint32_t>(rng() % kRepairSpread);
    state.sequence.reserve(2 * size_t{chunk.k()});
    for (uint32_t i = 0; i < chunk.k(); ++i) state.sequence.push_back(i);
    for (uint32_t i = 0; i < chunk.k(); ++i) state.sequence.push_back(state.repair_start + i);
    std::shuffle(state.sequence.begin(), state.sequence.end(), rng);
  }
  return state;
}

uint32_t PieceScheduler::identifier_at(const ChunkSymbols& chunk, const ChunkState& state, uint32_t n) {
  if (state.sequence.empty()) return n < chunk.k() ? n : chunk.repair_base() + (n - chunk.k());
  if (n < state.sequence.size()) return state.sequence[n];
  return state.repair_start + chunk.k() + (n - static_cast<uint32_t>(state.sequence.size()));
}

uint32_t PieceScheduler::schedule(ChunkSymbols& chunk, uint32_t count) {
  ChunkState& state = state_of(chunk);
  if (options_.withhold_every && chunk.id() % options_.withhold_every == 0) {
    if (!state.withheld) withheld_.push_back(chunk.id());
    state.withheld = true;
    return 0;
  }
  uint32_t limit = kMaxSymbolsPerK * chunk.k();
  count = std::min(count, limit - std::min(limit, state.next));
  if (options_.empty_pieces || options_.far_ahead_junk) {
    // The positions count as used, so that the client's requests move on
    // as they would for real pieces.
    state.next += count;
    if (count > 0) schedule_hollow(chunk);
    return count;
  }
  const uint32_t per_message = pieces_per_message(chunk.t());
  const uint32_t t = chunk.t();
  std::vector<uint32_t> ids;
  for (uint32_t used = 0; used < count; ++used) {
    uint32_t isi = identifier_at(chunk, state, state.next++);
    ++pieces_;
    if (options_.drop_every && pieces_ % options_.drop_every == 0) {
      ++left_out_;
      continue;
    }
    ids.push_back(isi);
  }
  std::vector<uint8_t> symbols(size_t{per_message} * t);
  for (size_t at = 0; at < ids.size(); at += per_message) {
    size_t n = std::min<size_t>(per_message, ids.size() - at);
    std::vector<lumora::PtlPiece> pieces;
    for (size_t i = 0; i < n; ++i) {
      uint8_t* out = symbols.data() + pieces.size() * t;
      if (chunk.symbol(ids[at + i], out) != 0) continue;
      pieces.push_back({ids[at + i], t, out});
    }
    if (options_.pollute != Pollution::kNone) pollute(state, pieces, symbols.data(), chunk.k());
    PieceMessage message;
    message.chunk_id = chunk.id();
    message.pieces = static_cast<uint32_t>(pieces.size());
    lumora::CommandFPieceEx command(seq_, chunk.id(), std::move(pieces));
    if (message.pieces == 0 || lumora::ptl_encode(command, message.bytes) != 0) continue;
    enqueue(std::move(message));
  }
  return count;
}

namespace {

void flip16(uint8_t* symbol, uint32_t t) {
  uint32_t from = t >= 48 ? 32 : 0;
  for (uint32_t i = from; i < std::min(t, from + 16); ++i) symbol[i] ^= 0xFF;
}

}  // namespace

// pieces[i]'s bytes are symbols[i x T ...]: the message's own buffer.
void PieceScheduler::pollute(ChunkState& state, std::vector<lumora::PtlPiece>& pieces, uint8_t* symbols, uint32_t k) {
  if (pieces.empty()) return;
  const uint32_t t = pieces[0].length;
  switch (options_.pollute) {
    case Pollution::kNone:
      return;
    case Pollution::kFlip:
      for (size_t i = 0; i < pieces.size() && !state.polluted; ++i)
        if (pieces[i].index < k) {
          flip16(symbols + i * t, t);
          state.polluted = true;
        }
      return;
    case Pollution::kRepair:
      for (size_t i = 0; i < pieces.size(); ++i)
        if (pieces[i].index >= k) flip16(symbols + i * t, t);
      return;
    case Pollution::kSwap:
      if (state.polluted || pieces.size() < 2) return;
      std::swap(pieces[0].index, pieces[1].index);
      state.polluted = true;
      return;
    case Pollution::kRandom: {
      if (state.polluted) return;
      uint8_t* symbol = symbols + (rng_() % pieces.size()) * t;
      uint32_t from = static_cast<uint32_t>(rng_() % t);
      uint32_t length = std::min<uint32_t>(t - from, 16 + static_cast<uint32_t>(rng_() % t));
      // A nonzero XOR: every byte of the run changes.
      for (uint32_t i = from; i < from + length; ++i) symbol[i] ^= static_cast<uint8_t>(1 + rng_() % 255);
      state.polluted = true;
      return;
    }
  }
}

// empty_pieces: one message of chunk N with no piece. far_ahead_junk: one
// piece of random bytes (index 0) of each chunk from N + 100 to N + 229
// that got none before: all the queue-ahead a client might take in.
void PieceScheduler::schedule_hollow(const ChunkSymbols& chunk) {
  constexpr uint32_t kAheadFrom = 100, kAheadTo = 229;
  if (options_.empty_pieces) {
    PieceMessage message;
    message.chunk_id = chunk.id();
    lumora::CommandFPieceEx command(seq_, chunk.id(), {});
    if (lumora::ptl_encode(command, message.bytes) == 0) enqueue(std::move(message));
    return;
  }
  uint32_t from = chunk.id() + kAheadFrom;
  if (junk_sent_) from = std::max(from, junk_next_);
  std::vector<uint8_t> junk(chunk.t());
  for (uint32_t id = from; id <= chunk.id() + kAheadTo; ++id) {
    for (uint8_t& b : junk) b = static_cast<uint8_t>(rng_());
    PieceMessage message;
    message.chunk_id = id;
    message.pieces = 1;
    lumora::CommandFPieceEx command(seq_, id, {{0, chunk.t(), junk.data()}});
    if (lumora::ptl_encode(command, message.bytes) == 0) enqueue(std::move(message));
  }
  junk_sent_ = true;
  junk_next_ = std::max(junk_next_, chunk.id() + kAheadTo + 1);
}

// Over the limit, the oldest chunk's waiting messages go first: a client
// that cannot keep up loses old chunks, not the live edge.
void PieceScheduler::enqueue(PieceMessage message) {
  while (queued_bytes_ + message.bytes.size() > options_.queue_limit && !queue_.empty()) {
    uint32_t oldest = message.chunk_id;
    for (const PieceMessage& m : queue_) oldest = std::min(oldest, m.chunk_id);
    if (oldest == message.chunk_id) {
      ++dropped_messages_;
      return;
    }
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->chunk_id != oldest) {
        ++it;
        continue;
      }
      queued_bytes_ -= it->bytes.size();
      ++dropped_messages_;
      it = queue_.erase(it);
    }
  }
  queued_bytes_ += message.bytes.size();
  queue_.push_back(std::move(message));
}

// Per-chunk state lives as long as the store holds the chunk.
void PieceScheduler::prune() {
  uint32_t oldest = store_->oldest();
  while (!chunks_.empty() && (store_->empty() || chunks_.begin()->first < oldest)) chunks_.erase(chunks_.begin());
}

}  // namespace lab
