// The piece side of the lab's serving peer, without any network: the chunks
// the peer holds and their RaptorQ encoding symbols, and, per client, which
// symbols of which chunk go out and how they are packed into CommandFPieceEx
// messages. The peer service feeds it the client's commands and the chunks
// from the edge, and sends what lands in the client's queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "raptorq/encoder.h"
#include "session/p2p/ptl_command.h"

namespace lab {

// One chunk and its encoding symbols: the source block is the chunk's K x T
// bytes after its 4-byte id (the layout the client rebuilds), one block, no
// sub-blocks. Symbol identifiers are internal ones: 0..K-1 the source
// symbols, K' and up the repair symbols.
class ChunkSymbols {
 public:
  // `data` is the whole stream-data chunk (4 + K x T bytes). Null when the
  // length does not match or K is beyond the code's table.
  static std::unique_ptr<ChunkSymbols> create(uint32_t id, std::vector<uint8_t> data, uint32_t k,
                                              uint32_t t);

  uint32_t id() const { return id_; }
  uint32_t k() const { return k_; }
  uint32_t t() const { return t_; }
  uint32_t repair_base() const { return k_prime_; }  // K'
  const std::vector<uint8_t>& data() const { return data_; }

  // Writes symbol `isi` (T bytes). 0, or -1 for an identifier in K..K'-1
  // (the padding, never sent) or an encoder that cannot be set up.
  int symbol(uint32_t isi, uint8_t* out);

 private:
  ChunkSymbols(uint32_t id, std::vector<uint8_t> data, uint32_t k, uint32_t t, uint32_t k_prime)
      : id_(id), k_(k), t_(t), k_prime_(k_prime), data_(std::move(data)) {}

  uint32_t id_, k_, t_, k_prime_;
  std::vector<uint8_t> data_;
  std::unique_ptr<lumora::rq::Encoder> encoder_;  // made at the first repair symbol
};

// The latest chunks of the stream, in id order, all with the same K and T.
class ChunkStore {
 public:
  explicit ChunkStore(size_t capacity) : capacity_(capacity ? capacity : 1) {}

  // The code of the chunks to come; the held chunks go when it changes.
  // 0; -1 (nothing changes) when K is beyond the code's table or one
  // symbol does not fit in a message.
  int set_code(uint32_t k, uint32_t t);
  void clear() { chunks_.clear(); }
  // Adds a stream-data chunk; the oldest goes beyond the capacity. 0; -1
  // when no code is set, the length is not 4 + K x T, or the id is not
  // above the newest held (nothing changes).
  int add(uint32_t id, const uint8_t* data, size_t length);

  ChunkSymbols* find(uint32_t id);
  bool empty() const { return chunks_.empty(); }
  uint32_t oldest() const { return chunks_.empty() ? 0 : chunks_.begin()->first; }
  uint32_t newest() const { return chunks_.empty() ? 0 : chunks_.rbegin()->first; }
  size_t size() const { return chunks_.size(); }
  uint32_t k() const { return k_; }
  uint32_t t() const { return t_; }
  // Ids held from `from` on, ascending.
  std::vector<uint32_t> ids_from(uint32_t from) const;

 private:
  size_t capacity_;
  uint32_t k_ = 0, t_ = 0;
  std::map<uint32_t, std::unique_ptr<ChunkSymbols>> chunks_;
};

// How a polluting peer spoils the pieces it sends (--pollute); the fake
// chunk of kFake is made by the peer before the chunk is stored.
enum class Pollution {
  kNone,
  kFlip,    // 16 bytes of the first source symbol of each chunk flipped
  kRepair,  // 16 bytes of every repair symbol flipped; source symbols true
  kSwap,    // the first two symbols of a chunk go under each other's index
  kRandom,  // a run of random bytes in one random symbol of each chunk
};

struct PieceOptions {
  uint32_t default_count = 0;  // pieces per chunk before the first Interested; 0: K
  bool mix = false;            // a random mix of source and repair symbols per chunk
  uint64_t seed = 0;           // of the mix
  uint32_t drop_every = 0;     // leave out every Nth piece scheduled; 0: none
  uint32_t withhold_every = 0;  // no piece of a chunk whose id is a multiple of this; 0: none
  // Interested(chunk id, n) read as "start again at that chunk, n more
  // pieces of every chunk from there on" instead of "n pieces per chunk".
  bool restart_on_interested = false;
  Pollution pollute = Pollution::kNone;
  // Messages with no piece in place of the pieces of each chunk.
  bool empty_pieces = false;
  // In place of the pieces of chunk N: one junk piece of each of the chunks
  // N + 100 ... N + 229 not sent such a piece before.
  bool far_ahead_junk = false;
  size_t queue_limit = 4u << 20;  // bytes of messages a client may have waiting
};

// --silence-every S --silence-for D toward one client: silent from k x S
// to k x S + D seconds after its piece request, k = 1, 2, ...
struct SilenceWindows {
  int64_t every_ms = 0;  // 0: never silent
  int64_t for_ms = 0;
  bool silent_at(int64_t since_request_ms) const;
};

// One encoded CommandFPieceEx waiting for the client's flow.
struct PieceMessage {
  uint32_t chunk_id = 0;
  uint32_t pieces = 0;
  std::vector<uint8_t> bytes;
};

// One client of the peer. Every symbol scheduled for a chunk is distinct
// from the ones scheduled before for that chunk (each chunk has a fixed
// sequence of identifiers; the client's position in it only moves on).
class PieceScheduler {
 public:
  // Pieces in one message, and the payload bound of one message.
  static constexpr uint32_t kMaxPiecesPerMessage = 32;
  static constexpr size_t kMaxMessageBytes = 49128;
  // No chunk gets more than this many times K symbols scheduled.
  static constexpr uint32_t kMaxSymbolsPerK = 4;

  PieceScheduler(const PieceOptions& options, ChunkStore* store);

  // CommandFPieceRequest: from now on every chunk from `start_chunk_id` on;
  // the held ones are queued at once. `seq` goes into the messages.
  void request(uint32_t start_chunk_id, uint64_t seq);
  // CommandFInterested: `count` pieces for the chunks from `chunk_id` on;
  // held chunks from there that got fewer are topped up (with
  // restart_on_interested: the start moves to `chunk_id` and every held
  // chunk from there gets `count` further pieces).
  void interested(uint32_t chunk_id, uint32_t count);
  // CommandFmissdata: `count` further symbols of one chunk, if still held.
  // The number of pieces scheduled.
  uint32_t missdata(uint32_t chunk_id, uint32_t count);
  // The store took in chunk `id`: queued when the client wants it.
  void chunk_added(uint32_t id);
  // The store was cleared (a change of source or of the chunk numbering):
  // the per-chunk state and the queue go; a requesting client gets the new
  // chunks from the first on, at the count it asked last. The sent counts
  // go too: take them first.
  void reset();
  // A silent client gets nothing: the queue is discarded, requests and
  // missing data are ignored, new chunks are not scheduled; an Interested
  // still sets the counts. Once it speaks again, the chunks that come from
  // then on go out at those counts.
  void set_silent(bool silent);
  bool silent() const { return silent_; }

  bool requested() const { return requested_; }
  // Pieces per chunk for chunk `id` as the commands so far ask.
  uint32_t count_for(uint32_t id) const;
  // Symbols scheduled so far for a chunk (left out ones included).
  uint32_t scheduled(uint32_t id) const;

  // The queue, oldest message first.
  bool empty() const { return queue_.empty(); }
  const PieceMessage& front() const { return queue_.front(); }
  void pop();
  // Pops the front message, which went to the client: its pieces count as
  // sent.
  void pop_sent();
  // Pieces sent per chunk, for the chunks below `below_id` (ascending);
  // those counts are forgotten.
  std::vector<std::pair<uint32_t, uint32_t>> take_sent(uint32_t below_id);
  // Chunks withheld (withhold_every) since the last call, each once.
  std::vector<uint32_t> take_withheld();
  size_t queued_bytes() const { return queued_bytes_; }
  size_t queued() const { return queue_.size(); }
  uint64_t dropped_messages() const { return dropped_messages_; }
  uint64_t left_out_pieces() const { return left_out_; }

 private:
  struct ChunkState {
    uint32_t next = 0;                // positions used
    std::vector<uint32_t> sequence;   // mix: the first 2K identifiers
    uint32_t repair_start = 0;        // mix: first repair identifier
    bool withheld = false;
    bool polluted = false;  // the chunk's one spoilt symbol (flip, swap, random) went out
  };

  ChunkState& state_of(const ChunkSymbols& chunk);
  // The identifier at position `n` of a chunk's sequence.
  static uint32_t identifier_at(const ChunkSymbols& chunk, const ChunkState& state, uint32_t n);
  // Schedules up to `count` further positions of a chunk. The number used.
  uint32_t schedule(ChunkSymbols& chunk, uint32_t count);
  // Spoils the symbols of one message as options_.pollute says.
  void pollute(ChunkState& state, std::vector<lumora::PtlPiece>& pieces, uint8_t* symbols, uint32_t k);
  // Messages without real pieces: empty_pieces, far_ahead_junk.
  void schedule_hollow(const ChunkSymbols& chunk);
  void enqueue(PieceMessage message);
  void prune();

  PieceOptions options_;
  ChunkStore* store_;
  bool requested_ = false;
  uint32_t start_ = 0;
  uint64_t seq_ = 0;
  std::map<uint32_t, uint32_t> counts_;  // Interested: from chunk id on, pieces per chunk
  std::map<uint32_t, ChunkState> chunks_;
  bool silent_ = false;
  std::map<uint32_t, uint32_t> sent_;  // pieces sent per chunk id
  std::vector<uint32_t> withheld_;     // not yet taken
  uint64_t pieces_ = 0;  // positions scheduled over all chunks (drop_every counts these)
  std::deque<PieceMessage> queue_;
  size_t queued_bytes_ = 0;
  uint64_t dropped_messages_ = 0;
  uint64_t left_out_ = 0;
  std::mt19937_64 rng_;             // of the random pollution
  bool junk_sent_ = false;          // far_ahead_junk: junk_next_ is set
  uint32_t junk_next_ = 0;          // the next far-ahead chunk id without junk
};

}  // namespace lab
