// What the peers send the P2P session: handshake answers, pieces and source
// switches; the speed samples taken on the pieces, the chunks rebuilt from
// them, what became of every symbol, and the missing-data requests for
// what did not come.
#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "sdk/config.h"
#include "sdk/log.h"
#include "session/p2p/p2p_session.h"
#include "session/p2p/peer_list.h"
#include "session/p2p/peer_policy.h"
#include "session/p2p/ptl_command.h"
#include "session/stats/traffic_stats.h"

namespace lumora {

namespace {

// Weight of one piece in the moving averages of the symbols' use.
constexpr double kUseAverage = 1.0 / 64;
// Weight of one chunk in the moving average of the pieces the peers lose.
constexpr double kLossAverage = 1.0 / 16;
// A rebuilt chunk is counted this long at most before its losses are taken.
constexpr uint64_t kTallyMaxMs = 3000;

void average_in(double* average, bool hit) { *average += ((hit ? 1.0 : 0.0) - *average) * kUseAverage; }

}  // namespace

int P2pSession::on_payload(PeerConnector& c, const uint8_t* bytes, size_t length) {
  if (closed() || c.closed()) return -1;
  account_socket_bytes();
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
      // Only the edge decides where the play's source is: a peer whose own
      // source switched serves other chunks, and is dropped like one that
      // serves another source. Its use counts; it is not retried at once.
      log_debug("recv oss switch, peerid[%s].\n", c.peer_id().c_str());
      c.out_reason = PeerOutReason::kUidMismatch;
      peer_out(c);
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
  // Each piece stands alone, and the commands that follow the answer
  // (pieces, a source switch) need no order among them.
  c.deliver_on_arrival();
  // Its share of every chunk once its test nears its end: the peers under
  // test then carry the stream with the ones in use, so that what they send
  // at the switch is not sent again later.
  distribute_interest();
  return closed() || c.closed() ? -1 : 0;
}

int P2pSession::on_pieces(PeerConnector& c, const uint8_t* bytes, size_t length) {
  CommandFPieceEx pieces;
  if (pieces.decode(bytes, length) != 0) {
    log_error("rtmfp FPIECEEX decode failed.\n");
    on_connect_result(c, -1);
    return -1;
  }
  const uint64_t now = static_cast<uint64_t>(now_ms());
  // Only pieces of the chunks the session rebuilds speak for a peer: a
  // message without any, or of a chunk the play has or far ahead of the
  // player, moves neither its position nor its clocks. Its speed and
  // progress are the usable symbols it brings (take_piece).
  const uint32_t need = host_.need_chunk_id();
  const bool ahead = pieces.chunk_id >= need && pieces.chunk_id - need >= kMaxAssemblyAhead;
  if (!pieces.pieces.empty() && !ahead && pieces.chunk_id >= first_rebuilt()) {
    const bool first = !c.seen_any;
    c.seen_any = true;
    if (first || pieces.chunk_id > c.newest_chunk_id) {
      const uint32_t previous = c.newest_chunk_id;
      c.newest_chunk_id = pieces.chunk_id;
      if (!first) note_moved_on(previous, pieces.chunk_id, now);
    }
    c.last_piece_ms = now;
    if (c.stalled) {
      c.stalled = false;
      log_state("peer speaks again, peerid [%s].\n", c.peer_id().c_str());
      distribute_interest();
      if (closed() || c.closed()) return -1;
    }
  }
  const int type = c.record()->type;
  TrafficStats& traffic = host_.report().traffic;
  if (c.test) traffic.add_test_bytes(length);
  for (const PtlPiece& p : pieces.pieces) {
    SymbolUse use = SymbolUse::kLate;
    int rc = take_piece(&c, c.seq(), pieces.chunk_id, p.index, p.data, p.length, now, &use);
    if (rc == kClosed) return -1;
    if (rc != 0) {
      peer_out(c);
      return -1;
    }
    average_in(&c.loss, use != SymbolUse::kUseful);
    if (use != SymbolUse::kLate) average_in(&duplicate_share_, use == SymbolUse::kDuplicate);
    if (c.test) continue;
    traffic.count_piece_received();
    if (use == SymbolUse::kUseful) traffic.count_useful_piece();
    // Useful symbols are counted when their chunk is settled.
    if (use != SymbolUse::kUseful) traffic.count_symbols(use, p.length);
  }
  sink().on_source_traffic(*this, length, type == kPeerTypeSkj ? TrafficFrom::kSkjPeer : TrafficFrom::kBkjPeer);
  return closed() || c.closed() ? -1 : 0;
}

int P2pSession::on_piece(uint32_t chunk_id, uint32_t index, const uint8_t* bytes, uint32_t length,
                         uint64_t arrived_ms, int peer) {
  SymbolUse use = SymbolUse::kLate;
  int rc = take_piece(nullptr, peer, chunk_id, index, bytes, length, arrived_ms, &use);
  if (rc != 0) return rc;
  TrafficStats& traffic = host_.report().traffic;
  traffic.count_piece_received();
  if (use == SymbolUse::kUseful) traffic.count_useful_piece();
  if (use != SymbolUse::kUseful) traffic.count_symbols(use, length);
  return 0;
}

uint32_t P2pSession::first_rebuilt() const {
  const uint32_t need = host_.need_chunk_id();
  return host_.edge_feeding() ? need - std::min(need, kRebuiltBehind) : need;
}

void P2pSession::give_up(ChunkWork& w) {
  if (w.done()) return;
  w.assembly->give_up();
  host_.report().traffic.count_symbols(SymbolUse::kLate, w.active_bytes);
  w.active_bytes = 0;
}

size_t P2pSession::opened_by(int peer) const {
  return static_cast<size_t>(std::count_if(chunks_.begin(), chunks_.end(), [peer](const auto& e) {
    return e.second.opened_by == peer && !e.second.done();
  }));
}

void P2pSession::put_in_use(PeerConnector& c) {
  c.test = false;
  active_.push_back(&c);
}

PeerConnector* P2pSession::add_unconnected_peer(PeerRecord* record) {
  std::unique_ptr<PeerConnector> c =
      try_make<PeerConnector>(static_cast<PeerConnector::Owner&>(*this), ++next_seq_, record, false);
  if (!c) return nullptr;
  c->ready = true;
  connectors_.push_back(std::move(c));
  return connectors_.back().get();
}

int P2pSession::take_piece(PeerConnector* c, int peer, uint32_t chunk_id, uint32_t index, const uint8_t* bytes,
                           uint32_t length, uint64_t arrived_ms, SymbolUse* use) {
  *use = SymbolUse::kLate;
  const uint32_t need = host_.need_chunk_id();
  const uint32_t first = first_rebuilt();
  // A chunk the play has, or holds complete, takes nothing more.
  const bool had = chunk_id < first || host_.chunk_waiting(chunk_id);
  auto it = chunks_.find(chunk_id);
  if (it == chunks_.end()) {
    if (had || (chunk_id >= need && chunk_id - need >= kMaxAssemblyAhead)) return 0;
    // A peer with its quota of chunks open opens no more: a flood of chunk
    // ids from one peer leaves the others' chunks their room.
    if (opened_by(peer) >= kPeerAssemblyQuota) return 0;
    if (chunks_.size() >= kMaxAssemblies) {
      // Room from the oldest chunk done and still counted; none: ignored.
      auto oldest = std::find_if(chunks_.begin(), chunks_.end(), [](const auto& e) { return e.second.done(); });
      if (oldest == chunks_.end()) return 0;
      close_tally(oldest->second);
      chunks_.erase(oldest);
    }
    uint32_t k = static_cast<uint32_t>(host_.chunk_ppc());
    uint32_t t = static_cast<uint32_t>(host_.chunk_psize());
    std::unique_ptr<ChunkAssembly> a = ChunkAssembly::create(k, k * t, chunk_id, verify_);
    if (!a) {
      log_error("raptorq decode failed.\n");
      return kFailed;
    }
    ChunkWork w;
    w.assembly = std::move(a);
    w.asked = pieces_per_chunk();
    w.first_ms = arrived_ms;
    w.opened_by = peer;
    for (const auto& other : connectors_)
      if (other->ready && other->seen_any && other->newest_chunk_id > chunk_id) w.passed_ms = arrived_ms;
    it = chunks_.emplace(chunk_id, std::move(w)).first;
  }
  ChunkWork& w = it->second;
  if (had) give_up(w);
  if (c != nullptr) {
    auto sent = std::find_if(w.from.begin(), w.from.end(), [&](const auto& f) { return f.first == c->seq(); });
    if (sent == w.from.end()) sent = w.from.insert(w.from.end(), {c->seq(), 0u});
    // A peer's share sent in full counts as a peer that moved on.
    if (++sent->second == c->share && w.passed_ms == 0) w.passed_ms = arrived_ms;
  }
  bool decoded = false;
  switch (w.assembly->offer(chunk_id, index, bytes, length, arrived_ms, &decoded, peer)) {
    case ChunkAssembly::Offered::kRefused:
      log_error("raptorq decode failed.\n");
      return kFailed;
    case ChunkAssembly::Offered::kDuplicate:
      *use = SymbolUse::kDuplicate;
      return 0;
    case ChunkAssembly::Offered::kAfterDecode:
      return 0;
    case ChunkAssembly::Offered::kStored:
      break;
  }
  *use = SymbolUse::kUseful;
  if (c == nullptr || !c->test) {
    w.active_bytes += length;
    auto by = std::find_if(w.active_by.begin(), w.active_by.end(), [&](const auto& b) { return b.first == peer; });
    if (by == w.active_by.end()) by = w.active_by.insert(w.active_by.end(), {peer, 0});
    by->second += length;
  }
  if (c != nullptr && std::find(w.credited.begin(), w.credited.end(), c->seq()) == w.credited.end()) {
    // A chunk the play can still use got a symbol it lacked from this peer.
    w.credited.push_back(c->seq());
    ++c->chunks_this_second;
    c->start_speed_sampling();
    c->progress();
  }
  if (w.assembly->inconsistent()) {
    const int rc = on_disagreement(chunk_id, w, peer);
    if (rc == kClosed) return rc;
    // Its symbols were dropped with the others: none of them is useful.
    if (rc == kFailed) *use = SymbolUse::kLate;
    decoded = w.assembly->decoded();
    if (!decoded) return rc;
    const int delivered = deliver(chunk_id, w, peer);
    return delivered != 0 ? delivered : rc;
  }
  if (!decoded) return 0;
  return deliver(chunk_id, w, peer);
}

int P2pSession::on_disagreement(uint32_t chunk_id, ChunkWork& w, int peer) {
  std::optional<int> culprit = w.assembly->find_culprit();
  if (!culprit) {
    // More symbols may name the peer: they are asked for like any missing
    // ones, until the store is full or the blame's budget spent.
    if (!w.assembly->full() && !w.assembly->blame_spent()) return 0;
    log_state("chunk %u: its symbols disagree and no peer can be named: all dropped, asked again.\n", chunk_id);
    discount(w, 0, true, w.assembly->drop_all());
    return 0;
  }
  log_state("chunk %u: the symbols of peer %d disagree with the others: dropped, the chunk asked again.\n",
            chunk_id, *culprit);
  bool decoded = false;
  const uint32_t dropped = w.assembly->drop_peer(*culprit, &decoded);
  discount(w, *culprit, false, dropped);
  // The culprit goes before the chunk is handed on: no credit is left to it.
  PeerConnector* keep = nullptr;
  for (const auto& c : connectors_)
    if (c->seq() == peer) keep = c.get();
  if (ban(*culprit, keep, "banned: its symbols disagree with the other peers'")) return kClosed;
  return *culprit == peer && keep != nullptr ? kFailed : 0;
}

void P2pSession::discount(ChunkWork& w, int seq, bool all, uint32_t symbols) {
  TrafficStats& traffic = host_.report().traffic;
  uint64_t bytes = 0;
  for (auto it = w.active_by.begin(); it != w.active_by.end();) {
    if (!all && it->first != seq) {
      ++it;
      continue;
    }
    bytes += it->second;
    it = w.active_by.erase(it);
  }
  bytes = std::min(bytes, w.active_bytes);
  w.active_bytes -= bytes;
  traffic.count_symbols(SymbolUse::kLate, bytes);
  // Counted useful when they came; they were not.
  uint32_t& useful = traffic.period.useful_pieces;
  useful -= std::min(useful, symbols);
}

bool P2pSession::ban(int seq, const PeerConnector* keep, const char* why) {
  PeerConnector* culprit = nullptr;
  for (const auto& c : connectors_)
    if (c->seq() == seq && !c->closed()) culprit = c.get();
  if (culprit == nullptr) return closed();
  const std::string& id = culprit->record()->peer_id;
  log_state("peer [%s] %s.\n", id.c_str(), why);
  host_.peers().ban(id);
  culprit->ban_reason = why;
  if (culprit != keep) peer_out(*culprit);
  return closed();
}

void P2pSession::note_edge_chunk(const Chunk& chunk) {
  if (closed() || !host_.edge_feeding() || chunk.type != kChunkStreamData || !chunk.data) return;
  for (const auto& e : edge_copies_)
    if (e->chunk_id == chunk.chunk_id) return;
  std::unique_ptr<Chunk> copy = chunk_copy(chunk);
  if (!copy) return;
  if (edge_copies_.size() >= kEdgeCopies) edge_copies_.pop_front();
  edge_copies_.push_back(std::move(copy));
}

int P2pSession::deliver(uint32_t chunk_id, ChunkWork& w, int peer) {
  TrafficStats& traffic = host_.report().traffic;
  // A verified chunk names the peers whose symbols, set aside when the
  // chunk's symbols disagreed, differ from it.
  PeerConnector* keep = nullptr;
  for (const auto& c : connectors_)
    if (c->seq() == peer) keep = c.get();
  bool peer_banned = false;
  for (int seq : w.assembly->suspects_disagreeing()) {
    if (ban(seq, keep, "banned: its symbols disagree with the chunk rebuilt")) return kClosed;
    peer_banned = peer_banned || (seq == peer && keep != nullptr);
  }
  // The edge's copy of the chunk, when it has one: a peer whose symbols
  // differ from it is out for good.
  const Chunk* edge = nullptr;
  const uint32_t size = w.assembly->chunk_data_size();
  for (const auto& e : edge_copies_)
    if (e->chunk_id == chunk_id && e->length >= size) edge = e.get();
  if (edge != nullptr && std::memcmp(edge->data.get() + 4, w.assembly->chunk_data_begin() + 4, size - 4) != 0) {
    log_state("chunk %u rebuilt from the peers differs from the edge's.\n", chunk_id);
    for (int seq : w.assembly->peers_disagreeing_with(edge->data.get() + 4)) {
      if (ban(seq, keep, "banned: its chunk differs from the edge's")) return kClosed;
      peer_banned = peer_banned || (seq == peer && keep != nullptr);
    }
    // Whatever it was rebuilt from, it is not the stream.
    discount(w, 0, true, 0);
    w.assembly->release();
    return peer_banned ? kFailed : 0;
  }
  host_.peers_delivered(chunk_id);
  if (closed()) return kClosed;
  const uint32_t need = host_.need_chunk_id();
  const uint64_t bytes = w.active_bytes;
  w.active_bytes = 0;
  std::unique_ptr<Chunk> chunk;
  std::unique_ptr<uint8_t[]> data;
  if (chunk_id >= need && !host_.chunk_waiting(chunk_id)) {
    chunk = try_make<Chunk>();
    data = w.assembly->take_chunk_data(need);
    if (!chunk || !data) {
      log_debug("raptor get symbol failed.\n");
      traffic.count_symbols(SymbolUse::kLate, bytes);
      return kFailed;
    }
  }
  w.active_by.clear();
  if (!chunk) {
    // The play had it from elsewhere in the meantime.
    traffic.count_symbols(SymbolUse::kLate, bytes);
    w.assembly->release();
    return peer_banned ? kFailed : 0;
  }
  chunk->type = kChunkStreamData;
  chunk->chunk_id = chunk_id;
  chunk->from_p2p = 1;
  chunk->length = w.assembly->chunk_data_size();
  chunk->data = std::move(data);
  traffic.count_symbols(SymbolUse::kUseful, bytes);
  sink().on_source_chunk(*this, std::move(chunk));
  if (closed()) return kClosed;
  return peer_banned ? kFailed : 0;
}

void P2pSession::note_moved_on(uint32_t previous_newest, uint32_t chunk_id, uint64_t now) {
  for (auto it = chunks_.lower_bound(previous_newest); it != chunks_.end() && it->first < chunk_id; ++it)
    if (it->second.passed_ms == 0) it->second.passed_ms = now;
}

uint32_t P2pSession::pieces_from(const ChunkWork& w, int seq) {
  auto sent = std::find_if(w.from.begin(), w.from.end(), [&](const auto& f) { return f.first == seq; });
  return sent == w.from.end() ? 0 : sent->second;
}

unsigned P2pSession::owed_by(uint32_t chunk_id, const ChunkWork& w) const {
  unsigned n = 0;
  for (const auto& c : connectors_) {
    if (!c->ready || c->share == 0 || c->stalled) continue;
    if (c->seen_any && c->newest_chunk_id > chunk_id) continue;
    if (pieces_from(w, c->seq()) < c->share) ++n;
  }
  return n;
}

size_t P2pSession::pending_assemblies() const {
  return static_cast<size_t>(
      std::count_if(chunks_.begin(), chunks_.end(), [](const auto& e) { return !e.second.done(); }));
}

uint64_t P2pSession::pending_symbol_bytes() const {
  uint64_t n = 0;
  for (const auto& [id, w] : chunks_) n += w.active_bytes;
  return n;
}

uint32_t P2pSession::pieces_received(const ChunkWork& w) {
  uint32_t n = 0;
  for (const auto& [seq, count] : w.from) n += count;
  return n;
}

void P2pSession::close_tally(ChunkWork& w) {
  const uint32_t received = w.rounds > 0 ? w.received_at_ask : pieces_received(w);
  // A peer that sent nothing of the chunk fell silent (or left): more
  // redundancy from every peer is not the answer to that, the stall check
  // and the missing-data requests are.
  uint32_t silent = 0;
  for (const auto& c : connectors_)
    if (c->ready && c->share > 0 && pieces_from(w, c->seq()) == 0) silent += c->share;
  redundancy_.note_chunk(w.asked > silent ? w.asked - silent : 0, received);
  if (w.asked > 0) {
    const double lost = w.asked > received ? static_cast<double>(w.asked - received) / w.asked : 0.0;
    delivery_loss_ += (lost - delivery_loss_) * kLossAverage;
  }
}

void P2pSession::settle_chunks(uint64_t now) {
  const uint32_t first = first_rebuilt();
  for (auto it = chunks_.begin(); it != chunks_.end();) {
    ChunkWork& w = it->second;
    if (it->first < first || host_.chunk_waiting(it->first)) give_up(w);
    const bool counted = w.done() && (owed_by(it->first, w) == 0 || now - w.first_ms >= kTallyMaxMs);
    if (!counted) {
      ++it;
      continue;
    }
    close_tally(w);
    it = chunks_.erase(it);
  }
}

void P2pSession::account_socket_bytes() {
  const uint64_t received = context_.bytes_received();
  if (received > socket_counted_) host_.report().traffic.add_peer_socket_bytes(received - socket_counted_);
  socket_counted_ = received;
}

void P2pSession::on_speed_sample(PeerConnector& c) {
  if (closed() || c.closed()) return;
  const Config& cfg = config();
  PeerRecord* r = c.record();
  const bool shared = shares_chunks(c);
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
  // The last samples of the test are taken on its share of every chunk.
  if (!shared && shares_chunks(c)) {
    distribute_interest();
    if (closed() || c.closed()) return;
  }
  if (r->cps_history.size() == static_cast<size_t>(cfg.rtmfp_peer_test_cycle) && !enter_multi(c)) {
    c.out_reason = PeerOutReason::kSpeed;
    peer_out(c);
  }
}

void P2pSession::check_stalls(uint64_t now) {
  uint64_t latest = 0;
  for (const auto& c : connectors_)
    if (c->ready && c->seen_any) latest = std::max(latest, c->last_piece_ms);
  bool changed = false;
  for (const auto& c : connectors_) {
    if (!c->ready || c->stalled || c->share == 0) continue;
    // Silent while another peer delivered within the last stall period.
    const uint64_t since = c->seen_any ? c->last_piece_ms : 0;
    if (since == 0 || latest <= since || now - since < static_cast<uint64_t>(kStallMs)) continue;
    c->stalled = true;
    changed = true;
    log_state("peer sends nothing, left out of the interest, peerid [%s].\n", c->peer_id().c_str());
  }
  if (changed) distribute_interest();
}

void P2pSession::check_missing_data() {
  if (closed()) return;
  account_socket_bytes();
  const uint64_t now = static_cast<uint64_t>(now_ms());
  settle_chunks(now);
  const PlayPhase phase = host_.play_phase();
  if (phase != PlayPhase::kMulti && phase != PlayPhase::kMultiTest) return;
  check_stalls(now);
  if (closed() || phase != PlayPhase::kMulti) return;
  // Chunks a peer moved past without sending any piece of them are opened
  // empty, so that they are asked for like the others.
  const uint32_t need = host_.need_chunk_id();
  uint32_t newest = need;
  for (const auto& c : connectors_)
    if (c->ready && c->seen_any && c->share > 0) newest = std::max(newest, c->newest_chunk_id);
  for (uint32_t id = need; need != 0 && id < newest && id - need < kMaxAssemblyAhead; ++id) {
    if (chunks_.count(id) || host_.chunk_waiting(id)) continue;
    if (!open_empty(id, now)) break;
  }
  // While the edge still feeds the player, the chunk it gave last is asked
  // for too: the peers keep up once they bring it.
  const uint32_t first = host_.edge_feeding() && need > 0 ? need - 1 : need;
  const MissingTiming timing{kStraggleMs, kMissingReplyMs, config().rtmfp_missdata_timeout};
  for (auto& [id, w] : chunks_) {
    if (id < first || w.rounds >= kMaxMissingRounds) continue;
    ChunkProgress progress;
    progress.distinct = w.assembly->distinct();
    progress.decoded = w.done();
    progress.owed_by = owed_by(id, w);
    progress.passed_ms = w.passed_ms;
    progress.last_piece_ms = w.assembly->last_update();
    progress.asked_ms = w.asked_ms;
    progress.answered = w.asked_ms != 0 && pieces_from(w, w.asked_seqs.back()) >= w.answer_due;
    if (!chunk_needs_request(progress, now, timing)) continue;
    send_missing_data(id, w, now);
    if (closed()) return;
  }
  check_deadline(now);
}

void P2pSession::send_missing_data(uint32_t chunk_id, ChunkWork& w, uint64_t now) {
  std::vector<MissingTarget> targets;
  for (const PeerConnector* c : active_) {
    MissingTarget m;
    m.ready = c->ready;
    m.is_skj = c->record()->type == kPeerTypeSkj;
    m.ratio = c->record()->cps_ratio;
    m.loss = c->loss;
    m.has_chunk = c->seen_any && c->newest_chunk_id >= chunk_id;
    m.asked = std::find(w.asked_seqs.begin(), w.asked_seqs.end(), c->seq()) != w.asked_seqs.end();
    targets.push_back(m);
  }
  const int at = choose_missing_target(targets);
  if (at < 0) return;
  PeerConnector& c = *active_[static_cast<size_t>(at)];
  // An answer in full that still left the chunk short duplicated what it
  // had: each further round asks one more.
  const double waste = 1 - (1 - duplicate_share_) * (1 - delivery_loss_);
  // A verified chunk needs one symbol to spare.
  const uint32_t wanted = w.assembly->k() + (verify_ ? 1 : 0);
  const uint32_t need_piece = missing_piece_count(wanted, w.assembly->distinct(), waste) + w.rounds;
  if (w.rounds == 0) {
    w.received_at_ask = pieces_received(w);
    w.first_asked_ms = now;
  }
  ++w.rounds;
  w.asked_ms = now;
  w.asked_seqs.push_back(c.seq());
  w.answer_due = pieces_from(w, c.seq()) + need_piece;
  if (c.send(CommandFmissdata(c.seq(), c.peer_id(), stream_url_, chunk_id, need_piece)) < 0) {
    log_error("send CommandFmissdata failed, peerid[%s]", c.peer_id().c_str());
    peer_out(c);
    return;
  }
  log_state("send CommandFmissdata ok, chunkid %u, needpiece %u.\n", chunk_id, need_piece);
  host_.report().traffic.count_missing_request();
  log_debug("send missdata chunkid %u, needpiece %u.\n", chunk_id, need_piece);
}

P2pSession::ChunkWork* P2pSession::open_empty(uint32_t chunk_id, uint64_t now) {
  if (chunks_.size() >= kMaxAssemblies) return nullptr;
  const uint32_t k = static_cast<uint32_t>(host_.chunk_ppc());
  const uint32_t t = static_cast<uint32_t>(host_.chunk_psize());
  std::unique_ptr<ChunkAssembly> a = ChunkAssembly::create(k, k * t, chunk_id, verify_);
  if (!a) return nullptr;
  ChunkWork w;
  w.assembly = std::move(a);
  w.asked = pieces_per_chunk();
  w.first_ms = now;
  w.passed_ms = now;
  return &chunks_.emplace(chunk_id, std::move(w)).first->second;
}

// The chunk the player needs, by the stream's clock: past its chunk
// interval and the grace, the edge brings it when no peer sent any piece of
// it, or the peers were asked for the rest and did not answer in time (or
// there is no peer to ask); when pieces came and nobody was asked yet, the
// peers are asked now.
void P2pSession::check_deadline(uint64_t now) {
  const uint32_t need = host_.need_chunk_id();
  if (need == 0 || host_.chunk_waiting(need)) return;
  const double cps = host_.stream_cps();
  const int64_t interval_ms = cps >= 0.5 ? static_cast<int64_t>(1000 / cps) : 1000;
  const int64_t waited = host_.player_wait_ms();
  const int64_t deadline = interval_ms + kRescueGraceMs;
  // The peers are asked an answer's time before the deadline, so that the
  // edge is the last resort and the wait stays bounded by the deadline.
  if (waited < deadline - kMissingReplyMs) return;
  auto it = chunks_.find(need);
  ChunkWork* w = it != chunks_.end() ? &it->second : nullptr;
  if (w != nullptr && w->done()) return;
  const bool nothing = w == nullptr || pieces_received(*w) == 0;
  if (!nothing && w->rounds == 0 && !active_.empty()) {
    send_missing_data(need, *w, now);
    return;
  }
  if (waited >= deadline && host_.rescue_chunk(need))
    log_state("chunk %u fetched from the edge, %lld ms without data.\n", need, static_cast<long long>(waited));
}

}  // namespace lumora
