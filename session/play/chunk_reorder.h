// ChunkReorder: puts a play's stream chunks back into id order from its
// start point. It holds the chunks that arrive before the one the player
// needs next (moved in, never copied), knows the announced key point (the
// chunk and the offset where a key frame starts) and says which bytes of
// each chunk are to be parsed. No loop, no I/O: the controller feeds it and
// emits what it hands back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "session/source/chunk.h"

namespace lumora {

// Complete chunks held while waiting for an earlier one. The edge sends in
// order, so only a start point not yet announced fills it; the bound keeps
// a source that never announces one from growing the map without end.
constexpr size_t kMaxPendingChunks = 512;
// The same in bytes of chunk data. 512 chunks of the default layout (32 x
// 864 + 4 bytes each, 14.2 MB) fit under it, so there the count binds; a
// larger layout announced by a change of source (up to the 4 MiB a package
// can carry) holds no more than this.
constexpr size_t kMaxPendingBytes = size_t{16} << 20;

class ChunkReorder {
 public:
  // Told of every chunk dropped as late, as a duplicate, or for want of
  // room. The chunk that is next in order always finds room: it leaves at
  // once.
  class Counter {
   public:
    virtual ~Counter() = default;
    virtual void on_late_chunk(const Chunk& chunk) = 0;
  };

  enum class Offer {
    kKept,     // held until it is next in order
    kDropped,  // late, duplicate or no room (counted)
    kInvalid,  // no valid stream-byte count (logged): the source is broken
  };

  explicit ChunkReorder(Counter& counter) : counter_(counter) {}

  Offer offer(std::unique_ptr<Chunk> chunk);
  // The held chunk that is next in order, out of the map; null when it has
  // not arrived.
  std::unique_ptr<Chunk> take_next();
  // The part of the next chunk (with `count` stream bytes) to parse: false
  // when it lies before the start point (nothing of it is parsed). Reaching
  // the key chunk starts the play at the key offset.
  bool range_to_parse(const Chunk& chunk, uint32_t count, uint32_t* from);
  // The next chunk has been worked through.
  void advance() { ++need_chunk_id_; }
  // The key chunk that started the play could not be parsed: the play
  // waits for another copy of it, as before the start.
  void undo_start() { started_ = false; }

  // A key frame announced at (chunk id, offset). Before the start the play
  // waits for that chunk.
  void set_key(uint32_t chunk_id, uint32_t offset);
  // The source cannot give the chunk needed: start again at the key point.
  void restart_at_key();
  // Another source or a jump in the ids: no key point, no start, nothing
  // held.
  void forget();
  void clear_pending();

  // Tests and the orvo request: where the play stands.
  uint32_t need_chunk_id() const { return need_chunk_id_; }
  uint64_t key_chunk_id() const { return key_chunk_id_; }
  uint64_t key_offset() const { return key_offset_; }
  bool started() const { return started_; }
  size_t pending() const { return pending_.size(); }
  // A complete chunk with this id is held.
  bool holds(uint32_t chunk_id) const { return pending_.count(chunk_id) != 0; }
  // The smallest id held; false when nothing is.
  bool first_held(uint32_t* chunk_id) const {
    if (pending_.empty()) return false;
    *chunk_id = pending_.begin()->first;
    return true;
  }
  size_t pending_bytes() const { return pending_bytes_; }
  // A play position set from outside (a test's starting point).
  void set_position(uint32_t need_chunk_id, bool started) {
    need_chunk_id_ = need_chunk_id;
    started_ = started;
  }

 private:
  // Drops the first held chunk.
  void erase_first();

  Counter& counter_;
  std::map<uint32_t, std::unique_ptr<Chunk>> pending_;
  size_t pending_bytes_ = 0;  // data bytes of the held chunks
  uint64_t key_chunk_id_ = 0;
  uint64_t key_offset_ = 0;
  uint32_t need_chunk_id_ = 0;  // next chunk to emit; 0: not known yet
  bool started_ = false;        // emission began at the key-frame start point
};

}  // namespace lumora
