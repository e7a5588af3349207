// Collects the RaptorQ symbols (pieces) of one chunk as they arrive from
// peers, in any order and with duplicates, and rebuilds the chunk's K
// source symbols once the stored symbols determine them (RFC 6330, one
// source block, no sub-blocks). The symbol identifier of a piece is used as
// the internal symbol identifier: below K a source symbol, from K' up a
// repair symbol.
//
// Source symbols are stored once, at their final offsets in the chunk's
// data (the stream-data layout: the chunk id, then source symbol i at
// 4 + i x T); the other symbols go to a store of their own, freed with the
// decoder once the decoder has written the missing source symbols in
// place. So a chunk whose source symbols all arrive costs one copy of
// each, and take_chunk_data() hands that buffer over without another.
//
// Each stored symbol remembers the peer that sent it. A verifying assembly
// decodes only with a symbol to spare: it solves from K of them and
// re-encodes the others, which must come out as they arrived. Symbols that
// disagree leave the chunk undecoded until the peer to blame is found
// (find_culprit) and its symbols dropped, or all of them are.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "raptorq/decoder.h"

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
  // `verify`: decode only once a surplus symbol agrees (K + 1 at least).
  static std::unique_ptr<ChunkAssembly> create(uint32_t k, uint32_t transfer_length,
                                               uint32_t chunk_id, bool verify = false);

  // Peers whose symbols leave-one-out blame tries at most, and the solves
  // one assembly spends on blame in all: the search runs only on a chunk
  // whose symbols disagree, and a peer cannot make it run without end.
  static constexpr size_t kMaxBlamePeers = 6;
  static constexpr uint32_t kMaxBlameSolves = 96;

  // What became of an offered piece.
  enum class Offered {
    kStored,       // a symbol the chunk did not have: stored
    kDuplicate,    // a symbol offered before
    kAfterDecode,  // a new symbol of a chunk decoded or given up: only counted
    kRefused,      // not of this chunk, not T bytes, or K + 8 symbols stored
  };

  // Offers one piece that arrived at now_ms (the caller reads the clock
  // once for all pieces of a message). A refused piece does not count as
  // seen. *decoded is set when this piece completed the chunk.
  // `peer` names the sender, for blame.
  Offered offer(uint32_t chunk_id, uint32_t symbol_id, const uint8_t* data, uint32_t length,
                uint64_t now_ms, bool* decoded, int peer = 0);

  // The stored symbols disagree with each other (verifying only): nothing
  // is decoded until some are dropped.
  bool inconsistent() const { return inconsistent_; }
  // The peer whose symbols the others contradict, when exactly one can be
  // named: leaving its symbols out (or, that failing, one symbol at a time)
  // gives a set with a symbol to spare that agrees, and no other such
  // exclusion does. Bounded by kMaxBlamePeers and kMaxBlameSolves; none
  // when the budget is spent.
  std::optional<int> find_culprit();
  bool blame_spent() const { return blame_solves_ >= kMaxBlameSolves; }
  // No room for another symbol.
  bool full() const { return stored_ >= k_ + kExtraSymbols; }
  // Drops the stored symbols `peer` sent (every one for drop_all) and
  // forgets their identifiers, so that other copies are taken; what is left
  // is tried again (*decoded set when it decodes now). The count dropped.
  uint32_t drop_peer(int peer, bool* decoded);
  // drop_all keeps what it dropped aside (the last set, K + 8 symbols at
  // most) until the chunk decodes: the peers among them that disagree with
  // it are then named by suspects_disagreeing().
  uint32_t drop_all();
  // After a verified decode: the senders of symbols set aside by drop_all
  // that differ from the decoded chunk's encoding (each once). Frees them.
  std::vector<int> suspects_disagreeing();
  // Stored symbols from `peer`.
  uint32_t stored_from(int peer) const;
  // The peers whose stored symbols differ from the encoding of `source`
  // (K x T bytes: the chunk as another source has it); the source symbols
  // the decode wrote are not theirs. Only before take_chunk_data().
  std::vector<int> peers_disagreeing_with(const uint8_t* source) const;

  // Copies source symbol i (T bytes) into out. 0, or -1 before a decode,
  // for i >= K or when out_size < T.
  int get_source_symbol(uint32_t i, uint8_t* out, uint32_t out_size) const;

  // Writes a decoded chunk's data as the stream-data chunk layout wants it:
  // the chunk id big-endian in bytes 0..3, then source symbol i at
  // 4 + i x T, into the chunk's buffer of at least chunk_data_size()
  // bytes. Logs the decode at DEBUG with the controller's need_chunk_id.
  // 0, or -1 (logged) before a decode, after take_chunk_data() or when
  // size is too small.
  int write_chunk_data(uint32_t need_chunk_id, uint8_t* data, uint32_t size) const;

  // The same data without a copy: hands over the decoded chunk's buffer of
  // chunk_data_size() bytes, logged like write_chunk_data(). Null (logged)
  // before a decode or when taken already; the assembly keeps no data
  // afterwards (get_source_symbol() and write_chunk_data() fail).
  std::unique_ptr<uint8_t[]> take_chunk_data(uint32_t need_chunk_id);

  // The chunk came from elsewhere: its data, store and decoder go; later
  // symbols are only counted, as after a decode.
  void give_up();
  // A decoded chunk the play will not take: its data and work go; later
  // symbols are only counted.
  void release();

  // The chunk's data in the stream-data layout (chunk_data_size() bytes),
  // complete after a decode; null when there is none.
  const uint8_t* chunk_data_begin() const { return data_.get(); }
  uint32_t chunk_id() const { return chunk_id_; }
  uint32_t k() const { return k_; }
  uint32_t symbol_size() const { return t_; }
  // K x T + 4: the chunk's data in the stream-data layout.
  uint32_t chunk_data_size() const { return k_ * t_ + 4; }
  bool decoded() const { return decoded_; }
  // Decoded or given up: nothing more is stored.
  bool done() const { return decoded_ || given_up_; }
  // Distinct symbols offered so far (those after the decode included, up to
  // a bound), and those of them stored for the decode.
  uint32_t distinct() const { return stored_ + counted_after_; }
  uint32_t stored() const { return stored_; }
  // Every piece offered, duplicates included.
  int offered_count() const { return offered_; }
  // Symbols counted after the decode at most, beyond the stored ones.
  uint32_t max_counted_after() const { return 4 * k_; }
  // Arrival time of the last piece offered, in milliseconds.
  uint64_t last_update() const { return last_update_; }

 private:
  ChunkAssembly(uint32_t k, uint32_t t, uint32_t chunk_id, bool verify);
  int store_other(const uint8_t* data);
  void try_decode();
  // One stored symbol.
  struct Ref {
    uint32_t id;
    const uint8_t* data;
    int peer;
  };
  std::vector<Ref> stored_refs() const;
  enum class Check { kAgrees, kDisagrees, kUndetermined };
  // Solves from the first K (or a few more) of `refs` and re-encodes the
  // rest; `write` puts the missing source symbols in place when they agree.
  Check check(const std::vector<Ref>& refs, bool write);
  // Removes the stored symbols for which `drop` holds; their count.
  template <class Drop>
  uint32_t remove_if(Drop drop);
  void free_work();
  // The senders of `refs` whose symbols differ from the encoding of the
  // K x T bytes at `source`, each once.
  std::vector<int> disagreeing(const std::vector<Ref>& refs, const uint8_t* source) const;
  bool seen(uint32_t id) const;
  void mark_seen(uint32_t id);
  void unmark_seen(uint32_t id);
  void log_decode(uint32_t need_chunk_id) const;
  uint8_t* source_symbol(uint32_t i) const { return data_.get() + 4 + static_cast<size_t>(i) * t_; }

  uint32_t k_;
  uint32_t t_;
  uint32_t chunk_id_;
  int offered_ = 0;
  uint64_t last_update_ = 0;
  bool decoded_ = false;
  bool given_up_ = false;
  bool verify_ = false;
  bool inconsistent_ = false;
  uint32_t blame_solves_ = 0;
  std::unique_ptr<uint8_t[]> data_;   // the chunk's data; source symbols in place
  std::vector<uint64_t> seen_low_;    // bit per identifier below kSeenBits
  uint32_t sources_ = 0;              // distinct source symbols stored
  uint32_t stored_ = 0;               // all distinct symbols stored
  uint32_t counted_after_ = 0;        // distinct symbols offered after the decode
  std::unique_ptr<uint8_t[]> others_;  // the other symbols, T bytes each, in arrival order
  uint32_t others_capacity_ = 0;       // symbols others_ has room for
  std::vector<uint32_t> other_ids_;    // identifier of each of those, then of those after the decode
  std::vector<int> other_peers_;       // the sender of each stored one
  std::vector<int> source_peers_;      // the sender of each source symbol stored
  // Symbols drop_all set aside: identifiers, senders, T bytes each.
  std::vector<uint32_t> suspect_ids_;
  std::vector<int> suspect_peers_;
  std::unique_ptr<uint8_t[]> suspects_;
  std::unique_ptr<rq::Decoder> decoder_;  // created at the first attempt
};

}  // namespace lumora
