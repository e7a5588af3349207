/*
 * Turns the SDK's internal play enums and snapshots into the C interface's integer codes and
 * structs. Each enum goes through an explicit switch, so the numbers a host sees do not depend on
 * the order of the internal enumerators. One PlaySnapshot can fill two C records through the to_c
 * overloads, which write into memory the caller owns and have only the id in common.
 */
#include "app/c_records.h"

#include <cstdio>

namespace lumora {

namespace {

int32_t error_code(SourceFailure failure) {
  switch (failure) {
    case SourceFailure::kNone: return LUMORA_ERROR_NONE;
    case SourceFailure::kEdge: return LUMORA_ERROR_EDGE;
    case SourceFailure::kPeers: return LUMORA_ERROR_PEERS;
  }
  return LUMORA_ERROR_NONE;
}

}  // namespace

int32_t phase_code(PlayPhase phase) {
  switch (phase) {
    case PlayPhase::kNone: return LUMORA_PHASE_NONE;
    case PlayPhase::kSingle: return LUMORA_PHASE_SINGLE;
    case PlayPhase::kMultiTest: return LUMORA_PHASE_MULTI_TEST;
    case PlayPhase::kMulti: return LUMORA_PHASE_MULTI;
    case PlayPhase::kFlv: return LUMORA_PHASE_FLV;
  }
  return LUMORA_PHASE_NONE;
}

int32_t source_code(StreamSource source) {
  switch (source) {
    case StreamSource::kNone: return LUMORA_SOURCE_NONE;
    case StreamSource::kEdge: return LUMORA_SOURCE_EDGE;
    case StreamSource::kOrigin: return LUMORA_SOURCE_ORIGIN;
    case StreamSource::kPeers: return LUMORA_SOURCE_PEERS;
  }
  return LUMORA_SOURCE_NONE;
}

void to_c(const PlaySnapshot& s, lumora_play_stats* out) {
  out->id = s.id;
  // A URL longer than the array is cut and still ends in a NUL. The "%s" keeps percent escapes in
  // the URL from being read as a format.
  snprintf(out->url, sizeof out->url, "%s", s.url.c_str());
  out->phase = phase_code(s.phase);
  out->source = source_code(s.source);
  out->cdn_bytes = s.cdn_bytes;
  out->p2p_bytes = s.p2p_bytes;
  out->waste_bytes = s.waste_bytes;
  out->player_bytes = s.player_bytes;
  out->peers_in_test = s.peers_in_test;
  out->peers_in_use = s.peers_in_use;
  out->redundancy = s.redundancy;
  out->errors = s.errors;
  out->fps = s.fps;
  out->last_error = error_code(s.last_error);
  // The event dispatcher passes an uninitialised struct, so this must be written too, or stack
  // bytes would reach the host.
  out->reserved = 0;
  out->last_error_ms = s.last_error_ms;
  out->age_ms = s.age_ms;
}

void to_c(const PlaySnapshot& s, lumora_play_delivery* out) {
  out->id = s.id;
  out->longest_gap_ms = static_cast<uint32_t>(s.longest_gap_ms);
  out->gaps_over_500ms = s.gaps_over_500ms;
  out->peer_useful_bytes = s.peer_useful_bytes;
  out->peer_duplicate_bytes = s.peer_duplicate_bytes;
  out->peer_late_bytes = s.peer_late_bytes;
  out->peer_test_bytes = s.peer_test_bytes;
  out->peer_overhead_bytes = s.peer_overhead_bytes;
  out->rescue_bytes = s.rescue_bytes;
}

// lumora_get_stats indexes the C arrays by the number of plays copied, with no bound of its own,
// so these limits must stay equal.
static_assert(PlayStatsRegistry::kMaxCopied == LUMORA_STATS_MAX_PLAYS);
static_assert(PlayStatsRegistry::kMaxEnded == LUMORA_STATS_MAX_PLAYS);

}  // namespace lumora
