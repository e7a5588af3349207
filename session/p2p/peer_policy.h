// The P2P session's decisions, without I/O: how a chunk's pieces are shared
// among the peers, when a peer's speed passes, when and how much of a chunk
// to ask again and of whom, and when the frame rate fails. The
// session feeds them what it measured and acts on the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumora {

// Inserts `value` at the front of a newest-first history of at most
// `max` values.
void history_push(std::vector<double>& history, double value, size_t max);

// The weighted chunks per second of a newest-first history of one-second
// samples (weights 1, 1, 1, 1, 0.8, 0.6, 0.4, 0.2); 0 when empty.
double weighted_cps(const std::vector<double>& history);

// Passes when the history holds at least `last_count` values and the mean
// of the newest `last_count` is at least `min_mean`.
bool ratio_test(const std::vector<double>& ratios, int last_count, double min_mean);

// The frame-rate test of the multi phase: fails only when the history holds
// `last_count` values or more and the mean of the newest `last_count` is
// below `min_mean`. A ratio that is not a number (no origin rate yet)
// never fails it.
bool frame_rate_test(const std::vector<double>& ratios, int last_count, double min_mean);

// Pieces per chunk for each peer, in list order: every bkj peer one while
// they last, then the skj peers one at a time up to `skj_max` each, then
// the rest to the first bkj peer; `total` pieces in all (fewer when there
// are no bkj peers and the skj ones are full).
std::vector<uint32_t> distribute_pieces(const std::vector<bool>& is_skj, uint32_t total, uint32_t skj_max);

// What the missing-data check knows of one chunk the play does not have.
struct ChunkProgress {
  uint32_t distinct = 0;       // distinct symbols held
  bool decoded = false;
  unsigned owed_by = 0;        // peers asked for pieces of it that sent neither their share nor a later chunk
  uint64_t passed_ms = 0;      // when one of the peers first did; 0: none did yet
  uint64_t last_piece_ms = 0;  // arrival of its last piece; 0: none came
  uint64_t asked_ms = 0;       // the last missing-data request for it; 0: none yet
  bool answered = false;       // every piece that request asked for came
};

// When the check asks, in milliseconds.
struct MissingTiming {
  int straggle_ms;  // once one peer moved on, the others' pieces have this long to come
  int reply_ms;     // a missing-data request has this long to complete the chunk
  int timeout_ms;   // a chunk whose last piece is this old is asked for in any case
};

// Whether a chunk needs a missing-data request now: it is not decoded, no
// request for it is still awaited (answered in full, or reply_ms old), and
// what was asked of the peers is over: all of them sent their share or
// moved on to later chunks, or one did straggle_ms ago, or its last piece
// is timeout_ms old.
bool chunk_needs_request(const ChunkProgress& chunk, uint64_t now_ms, const MissingTiming& timing);

// Further pieces to ask of one peer for a chunk of K symbols that holds
// `distinct`: what it lacks, plus the part of the answer expected to be
// lost or to duplicate what it holds (`waste_share`, at most one half),
// rounded; 2 when it holds K or more and still did not decode. A short
// answer is followed by another request at once, so nothing is asked for
// spare.
uint32_t missing_piece_count(uint32_t k, uint32_t distinct, double waste_share);

// The connector a missing-data request goes to, among the ready peers in
// use: one not asked for this chunk before, then one that has the chunk
// (it sent pieces of it or of a later one), then the most margin (speed
// ratio times the share of its symbols that arrived as new ones), then a
// bkj peer before an skj one, then the earlier in the list. -1 when none
// is ready.
struct MissingTarget {
  bool ready = false;
  bool is_skj = false;
  double ratio = 0;   // speed against the stream's
  double loss = 0;    // share of its recent symbols that were not new (0..1)
  bool has_chunk = false;
  bool asked = false;  // asked for this chunk in an earlier round
};
int choose_missing_target(const std::vector<MissingTarget>& peers);

}  // namespace lumora
