// What the peers send the P2P session: handshake answers, pieces and source
// switches; the speed samples taken on the pieces, the chunks rebuilt from
// them, and the missing-data requests for what did not come.
#include <algorithm>
#include <utility>

#include "sdk/config.h"
#include "sdk/log.h"
#include "session/p2p/p2p_session.h"
#include "session/p2p/peer_list.h"
#include "session/p2p/peer_policy.h"
#include "session/p2p/ptl_command.h"
#include "session/stats/traffic_stats.h"

namespace lumora {

int P2pSession::on_payload(PeerConnector& c, const uint8_t* bytes, size_t length) {
  if (closed() || c.closed()) return -1;
  if (!bytes) {
    log_debug("flash(Monaserver) send close request.\n");
    c.out_reason = PeerOutReason::kFarSideClosed;
    on_connect_result(c, -1);
    return -1;
  }
  if (c.rendezvous()) return 0;
  c.record()->recvbytes += length;
  switch (ptl_peek_id(bytes, length)) {
    case kPtlIdHandshakeResp:
      return on_handshake_resp(c, bytes, length);
    case kPtlIdFPieceEx:
      return on_pieces(c, bytes, length);
    case kPtlIdOssSwitch: {
      CommandOssSwitch sw;
      if (sw.decode(bytes, length) != 0) {
        log_error("OSSSWITCH decode failed.\n");
        on_connect_result(c, -1);
        return -1;
      }
      source_switch();
      return -1;
    }
    default:
      return 0;
  }
}

int P2pSession::on_handshake_resp(PeerConnector& c, const uint8_t* bytes, size_t length) {
  CommandHandshakeResp resp;
  if (resp.decode(bytes, length) != 0) {
    log_error("rtmfp CommandHandshakeResp decode failed.\n");
    on_connect_result(c, -1);
    return -1;
  }
  if (resp.uid != host_.source_uid()) {
    c.out_reason = PeerOutReason::kUidMismatch;
    log_debug("rtmfp connector response uid [%s] not match with orvo [%s].\n", resp.uid.c_str(),
              host_.source_uid().c_str());
    peer_out(c);
    return -1;
  }
  CommandFPieceRequest request(c.seq(), c.peer_id(), stream_url_, stream_url_, c.start_chunk_id(), 1);
  int sent = c.send(request);
  log_state("[RTMFP]CommandFPieceRequest buflen %d, sendlen %d\n", static_cast<int>(request.message_length()), sent);
  if (sent < 0) {
    peer_out(c);
    return -1;
  }
  c.ready = true;
  return 0;
}

int P2pSession::on_pieces(PeerConnector& c, const uint8_t* bytes, size_t length) {
  CommandFPieceEx pieces;
  if (pieces.decode(bytes, length) != 0) {
    log_error("rtmfp FPIECEEX decode failed.\n");
    on_connect_result(c, -1);
    return -1;
  }
  if (!c.seen_any || pieces.chunk_id != c.last_chunk_id) {
    ++c.chunks_this_second;
    c.last_chunk_id = pieces.chunk_id;
    c.seen_any = true;
    c.start_speed_sampling();
    // Under test every new chunk shows the peer keeps sending (the edge
    // may be ahead of it, and its speed is what is measured); in use only
    // a chunk the play can still take does.
    uint32_t need = host_.need_chunk_id();
    if (c.test || (pieces.chunk_id >= need && pieces.chunk_id - need < kMaxAssemblyAhead)) c.progress();
  }
  int type = c.record()->type;
  if (c.test) {
    host_.report().traffic.add_test_bytes(length);
  } else {
    // One clock reading for the message's pieces.
    const uint64_t now = static_cast<uint64_t>(now_ms());
    for (const PtlPiece& p : pieces.pieces) {
      int rc = on_piece(pieces.chunk_id, p.index, p.data, p.length, now);
      if (rc == kClosed) return -1;
      if (rc != 0) {
        peer_out(c);
        return -1;
      }
    }
  }
  sink().on_source_traffic(*this, length, type == kPeerTypeSkj ? TrafficFrom::kSkjPeer : TrafficFrom::kBkjPeer);
  return closed() || c.closed() ? -1 : 0;
}

int P2pSession::on_piece(uint32_t chunk_id, uint32_t index, const uint8_t* bytes, uint32_t length,
                               uint64_t arrived_ms) {
  TrafficStats& traffic = host_.report().traffic;
  traffic.count_piece_received();
  ++pieces_since_check_;
  uint32_t need = host_.need_chunk_id();
  auto it = assemblies_.find(chunk_id);
  if (it == assemblies_.end()) {
    // Nothing is opened for a chunk the play has, or too far ahead of it.
    if (chunk_id < need || host_.chunk_waiting(chunk_id)) return 0;
    if (chunk_id - need >= kMaxAssemblyAhead || assemblies_.size() >= kMaxAssemblies) return 0;
    uint32_t k = static_cast<uint32_t>(host_.chunk_ppc());
    uint32_t t = static_cast<uint32_t>(host_.chunk_psize());
    std::unique_ptr<ChunkAssembly> a = ChunkAssembly::create(k, k * t, chunk_id);
    if (!a) {
      log_error("raptorq decode failed.\n");
      return kFailed;
    }
    it = assemblies_.emplace(chunk_id, std::move(a)).first;
  }
  ChunkAssembly& a = *it->second;
  bool decoded = false;
  if (a.offer(chunk_id, index, bytes, length, arrived_ms, &decoded) != 0) {
    log_error("raptorq decode failed.\n");
    return kFailed;
  }
  if (!decoded) {
    traffic.count_useful_piece();
    ++useful_since_check_;
    return 0;
  }
  std::unique_ptr<Chunk> chunk = try_make<Chunk>();
  std::unique_ptr<uint8_t[]> data = a.take_chunk_data(need);
  if (!chunk || !data) {
    log_debug("raptor get symbol failed.\n");
    assemblies_.erase(it);
    return kFailed;
  }
  chunk->type = kChunkStreamData;
  chunk->chunk_id = chunk_id;
  chunk->from_p2p = 1;
  chunk->length = a.chunk_data_size();
  chunk->data = std::move(data);
  assemblies_.erase(it);
  sink().on_source_chunk(*this, std::move(chunk));
  if (closed()) return kClosed;
  traffic.count_useful_piece();
  ++useful_since_check_;
  drop_stale_assemblies();
  return 0;
}

void P2pSession::drop_stale_assemblies() {
  uint32_t need = host_.need_chunk_id();
  while (!assemblies_.empty() && assemblies_.begin()->first < need) assemblies_.erase(assemblies_.begin());
}

void P2pSession::on_speed_sample(PeerConnector& c) {
  if (closed() || c.closed()) return;
  const Config& cfg = config();
  PeerRecord* r = c.record();
  history_push(r->cps_history, static_cast<double>(c.chunks_this_second), kPeerHistoryMax);
  r->usetime += 1000;
  r->peer_cps = weighted_cps(r->cps_history);
  double ocps = host_.stream_cps();
  r->cps_ratio = ocps < 1 ? 0 : r->peer_cps / ocps;
  history_push(r->ratio_history, r->cps_ratio, kPeerHistoryMax);
  c.chunks_this_second = 0;
  log_state("peer cps %.2f, pcps/ocps = %.2f.\n", r->peer_cps, r->cps_ratio);
  if (!c.test) {
    if (!ratio_test(r->ratio_history, cfg.rtmfp_peer_cps_last_cnt, cfg.rtmfp_peer_cps_per_avg)) {
      log_state("peer avg cps/ocps smaller than %.2f.\n", cfg.rtmfp_peer_cps_per_avg);
      c.out_reason = PeerOutReason::kSpeed;
      peer_out(c);
    }
    return;
  }
  if (r->cps_history.size() == static_cast<size_t>(cfg.rtmfp_peer_test_cycle) && !enter_multi(c)) {
    c.out_reason = PeerOutReason::kSpeed;
    peer_out(c);
  }
}

void P2pSession::check_missing_data() {
  if (closed() || host_.play_phase() != PlayPhase::kMulti) return;
  drop_stale_assemblies();
  uint32_t need = host_.need_chunk_id();
  uint32_t first = 0;
  bool any = host_.first_waiting(&first);
  if (!assemblies_.empty() && (!any || assemblies_.begin()->first < first)) {
    first = assemblies_.begin()->first;
    any = true;
  }
  if (!any) return;
  std::vector<AssemblyState> states;
  for (const auto& [id, a] : assemblies_) states.push_back({id, a->offered_count(), a->last_update()});
  uint32_t ppc = static_cast<uint32_t>(host_.chunk_ppc());
  std::vector<MissingRequest> requests = missing_requests(need, first, states, static_cast<uint64_t>(now_ms()),
                                                          config().rtmfp_missdata_timeout, ppc);
  // The peers in use stay the same through the loop: a failed send ends it.
  std::vector<MissingTarget> targets;
  for (const PeerConnector* c : active_)
    targets.push_back({c->ready, c->record()->type == kPeerTypeSkj, c->record()->cps_ratio});
  const int at = choose_missing_target(targets);
  if (at < 0) return;
  PeerConnector& c = *active_[static_cast<size_t>(at)];
  for (const MissingRequest& m : requests) {
    if (c.send(CommandFmissdata(c.seq(), c.peer_id(), stream_url_, m.chunk_id, m.need_piece)) < 0) {
      log_error("send CommandFmissdata failed, peerid[%s]", c.peer_id().c_str());
      peer_out(c);
      return;
    }
    log_state("send CommandFmissdata ok, chunkid %u, needpiece %u.\n", m.chunk_id, m.need_piece);
    ++missing_since_check_;
    host_.report().traffic.count_missing_request();
    log_debug("send missdata chunkid %u, needpiece %u.\n", m.chunk_id, m.need_piece);
  }
}

}  // namespace lumora
