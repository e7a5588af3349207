// The P2P session's decisions, without I/O: how a chunk's pieces are shared
// among the peers in use, when a peer's speed passes, which chunks to ask
// again, how the redundancy moves and when the frame rate fails. The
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

// Pieces per chunk for each peer in use, in list order: every bkj peer
// one while they last, then the skj peers one at a time up to
// `skj_max` each, then the bkj peers one at a time; `total` pieces in all
// (fewer when there are no bkj peers and the skj ones are full).
std::vector<uint32_t> distribute_pieces(const std::vector<bool>& is_skj, uint32_t total, uint32_t skj_max);

// One missing-data request: ask `need_piece` more pieces of `chunk_id`.
struct MissingRequest {
  uint32_t chunk_id;
  uint32_t need_piece;
};

// What a pending assembly tells the missing-data check.
struct AssemblyState {
  uint32_t chunk_id;
  int offered;           // pieces offered, duplicates included
  uint64_t last_update;  // ms
};

constexpr size_t kMaxMissingRequests = 11;

// The missing-data requests for one check: first the chunks from
// `need_chunk_id` up to the first one that is pending (`first_pending`),
// of which nothing arrived (`ppc` + 1 pieces each), then every assembly
// (in chunk order) that waited at least `timeout_ms` since its last piece:
// the pieces it still lacks, or 2 when it was offered `ppc` or more.
// At most kMaxMissingRequests entries.
std::vector<MissingRequest> missing_requests(uint32_t need_chunk_id, uint32_t first_pending,
                                             const std::vector<AssemblyState>& assemblies, uint64_t now_ms,
                                             int timeout_ms, uint32_t ppc);

// The redundancy after one check: one more when missing data was asked
// for since the last check, one less when pieces were wasted (fewer useful
// than received), then clamped to [min, max].
unsigned next_redundancy(unsigned current, unsigned missing_since_check, uint64_t useful_pieces,
                         uint64_t received_pieces, unsigned min, unsigned max);

// The connector a missing-data request goes to, among the ready peers in
// use: a bkj peer before an skj one, then the higher speed ratio, then the
// earlier in the list. -1 when none is ready.
struct MissingTarget {
  bool ready;
  bool is_skj;
  double ratio;
};
int choose_missing_target(const std::vector<MissingTarget>& peers);

}  // namespace lumora
