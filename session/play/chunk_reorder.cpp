/*
 * Holds chunks in a map sorted by id and releases the first one once its id equals need_chunk_id_.
 * After take_next the caller asks range_to_parse where parsing begins and then calls advance,
 * since taking a chunk does not move the position. The byte bound in offer relies on
 * pending_bytes_ following every insertion and removal.
 */
#include "session/play/chunk_reorder.h"

#include <utility>

#include "sdk/log.h"

namespace lumora {

ChunkReorder::Offer ChunkReorder::offer(std::unique_ptr<Chunk> chunk) {
  uint32_t id = chunk->chunk_id;
  if (id < need_chunk_id_ || pending_.count(id)) {
    counter_.on_late_chunk(*chunk);
    return Offer::kDropped;
  }
  uint32_t count = 0;
  if (chunk_stream_bytes(*chunk, &count) != 0) {
    log_error("chunk %u has no valid stream-byte count, len %u.\n", id, chunk->length);
    return Offer::kInvalid;
  }
  // Chunks the start point has passed make room before the bound is applied.
  while (!pending_.empty() && pending_.begin()->first < need_chunk_id_) {
    counter_.on_late_chunk(*pending_.begin()->second);
    erase_first();
  }
  // The needed chunk skips both bounds, because refusing it would block everything behind it: with
  // 101 to 612 held and 100 needed, 100 is kept as the 513th.
  if (id != need_chunk_id_) {
    if (pending_.size() >= kMaxPendingChunks) {
      log_error("pending chunks full, chunk %u dropped, need chunkid %u.\n", id, need_chunk_id_);
      counter_.on_late_chunk(*chunk);
      return Offer::kDropped;
    }
    if (pending_bytes_ + chunk->length > kMaxPendingBytes) {
      log_error("pending chunk bytes full, chunk %u len %u dropped, need chunkid %u.\n", id, chunk->length,
                need_chunk_id_);
      counter_.on_late_chunk(*chunk);
      return Offer::kDropped;
    }
  }
  // The length is read before the move below empties the pointer.
  pending_bytes_ += chunk->length;
  pending_.emplace(id, std::move(chunk));
  return Offer::kKept;
}

std::unique_ptr<Chunk> ChunkReorder::take_next() {
  if (pending_.empty() || pending_.begin()->first != need_chunk_id_) return nullptr;
  std::unique_ptr<Chunk> next = std::move(pending_.begin()->second);
  pending_bytes_ -= next->length;
  pending_.erase(pending_.begin());
  return next;
}

void ChunkReorder::erase_first() {
  pending_bytes_ -= pending_.begin()->second->length;
  pending_.erase(pending_.begin());
}

void ChunkReorder::clear_pending() {
  pending_.clear();
  pending_bytes_ = 0;
}

bool ChunkReorder::range_to_parse(const Chunk& chunk, uint32_t count, uint32_t* from) {
  if (started_) {
    *from = 0;
    return true;
  }
  if (chunk.chunk_id != key_chunk_id_) return false;
  // An offset equal to count passes: nothing of this chunk is parsed and parsing begins with the
  // following one.
  if (key_offset_ > count) {
    // A start point among the zero fill: wait for the next announcement.
    log_error("key frame offset %llu beyond the %u stream bytes of chunk %u.\n",
              static_cast<unsigned long long>(key_offset_), count, chunk.chunk_id);
    return false;
  }
  started_ = true;
  *from = static_cast<uint32_t>(key_offset_);
  return true;
}

void ChunkReorder::set_key(uint32_t chunk_id, uint32_t offset) {
  key_chunk_id_ = chunk_id;
  key_offset_ = offset;
  // Once started, a new key is only remembered for restart_at_key and the position stays.
  if (!started_) need_chunk_id_ = chunk_id;
}

void ChunkReorder::restart_at_key() {
  started_ = false;
  // Held chunks are kept, so those after the key need not arrive again.
  need_chunk_id_ = static_cast<uint32_t>(key_chunk_id_);
}

void ChunkReorder::forget() {
  key_chunk_id_ = 0;
  key_offset_ = 0;
  need_chunk_id_ = 0;
  started_ = false;
  clear_pending();
}

}  // namespace lumora
