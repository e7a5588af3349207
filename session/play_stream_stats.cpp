// A play's snapshot for lumora_get_stats, read from what the controller
// and its parts keep for the log lines and reports: the phase, the source
// in use, the traffic counters of the open period and the totals, the
// origin meter's frame rate, the P2P session's peers and redundancy.
#include "session/play_stats.h"
#include "session/play_stream.h"

namespace lumora {

namespace {

int32_t phase_code(PlayPhase phase) {
  switch (phase) {
    case PlayPhase::none:
      return LUMORA_PHASE_NONE;
    case PlayPhase::single:
      return LUMORA_PHASE_SINGLE;
    case PlayPhase::multi_test:
      return LUMORA_PHASE_MULTI_TEST;
    case PlayPhase::multi:
      return LUMORA_PHASE_MULTI;
    case PlayPhase::flv:
      return LUMORA_PHASE_FLV;
  }
  return LUMORA_PHASE_NONE;
}

// The source that carries the stream in the play's phase: the peers in the
// multi phase, the edge while it is tried beside them and in the single
// phase, the origin in the flv phase.
int32_t source_code(const PlayStream& play) {
  switch (play.phase()) {
    case PlayPhase::multi:
      return play.p2p() ? LUMORA_SOURCE_PEERS : LUMORA_SOURCE_NONE;
    case PlayPhase::single:
    case PlayPhase::multi_test:
      return play.orvo() ? LUMORA_SOURCE_EDGE : LUMORA_SOURCE_NONE;
    case PlayPhase::flv:
      return play.origin() ? LUMORA_SOURCE_ORIGIN : LUMORA_SOURCE_NONE;
    case PlayPhase::none:
      break;
  }
  return LUMORA_SOURCE_NONE;
}

uint64_t since(int64_t from_ms, int64_t to_ms) { return to_ms > from_ms ? static_cast<uint64_t>(to_ms - from_ms) : 0; }

}  // namespace

void fill_play_stats(const PlayStream& play, const play_stats_marks& marks, lumora_play_stats* out) {
  const lm_traffic_stats& t = play.report_record()->traffic;
  out->phase = phase_code(play.phase());
  out->source = source_code(play);
  out->cdn_bytes = t.total.cdn_bytes + t.period.cdn_bytes;
  out->p2p_bytes = t.total.bkj_bytes + t.total.skj_bytes + t.period.bkj_bytes + t.period.skj_bytes;
  out->waste_bytes = t.total.waste_bytes;
  out->player_bytes = play.player_bytes_sent();
  out->peers_in_test = play.peers_in_test();
  out->peers_in_use = play.peers_in_use();
  out->redundancy = play.redundancy();
  out->errors = marks.errors;
  out->fps = play.meter().origin_fps();
  out->last_error = marks.last_error;
  out->last_error_ms = marks.errors ? since(marks.registered_ms, marks.last_error_ms) : 0;
  out->age_ms = since(marks.registered_ms, now_ms());
}

}  // namespace lumora
