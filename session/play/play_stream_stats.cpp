// A play's figures for the statistics, read from what the controller and
// its parts keep for the log lines and reports: the phase, the source in
// use, the traffic counters of the open period and the totals, the origin
// meter's frame rate, the P2P session's peers and redundancy.
#include "session/play/play_stream.h"

namespace lumora {

namespace {

// The source that carries the stream in the play's phase: the peers in the
// multi phase once the edge has handed over to them, the edge before that,
// while peers are tried beside it and in the single phase, the origin in
// the flv phase.
StreamSource source_in_use(const PlayStream& play) {
  switch (play.phase()) {
    case PlayPhase::kMulti:
      if (play.in_handover()) return StreamSource::kEdge;
      return play.p2p() ? StreamSource::kPeers : StreamSource::kNone;
    case PlayPhase::kSingle:
    case PlayPhase::kMultiTest:
      return play.orvo() ? StreamSource::kEdge : StreamSource::kNone;
    case PlayPhase::kFlv:
      return play.origin() ? StreamSource::kOrigin : StreamSource::kNone;
    case PlayPhase::kNone:
      break;
  }
  return StreamSource::kNone;
}

}  // namespace

void PlayStream::fill_stats(PlaySnapshot* out) const {
  const TrafficStats& t = record_.traffic;
  out->phase = phase_;
  out->source = source_in_use(*this);
  out->cdn_bytes = t.total.cdn_bytes + t.period.cdn_bytes;
  out->p2p_bytes = t.total.bkj_bytes + t.total.skj_bytes + t.period.bkj_bytes + t.period.skj_bytes;
  out->waste_bytes = t.total.waste_bytes;
  out->player_bytes = player_bytes_sent();
  out->peers_in_test = peers_in_test();
  out->peers_in_use = peers_in_use();
  out->redundancy = redundancy_;
  out->fps = meter_.origin_fps();
  out->longest_gap_ms = static_cast<uint64_t>(writer_.stalls().longest_gap_ms());
  out->gaps_over_500ms = writer_.stalls().stalls();
  const PeerByteClasses peer = t.peer_classes(p2p_ ? p2p_->pending_symbol_bytes() : 0);
  out->peer_useful_bytes = peer.useful;
  out->peer_duplicate_bytes = peer.duplicate;
  out->peer_late_bytes = peer.late;
  out->peer_test_bytes = peer.test;
  out->peer_overhead_bytes = peer.overhead;
  out->rescue_bytes = t.total.rescue_bytes + t.period.rescue_bytes;
}

}  // namespace lumora
