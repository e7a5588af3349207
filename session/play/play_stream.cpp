// The controller's life and phases: creation with its timers, the moves of
// the phase table, the sources' reports, the end of the play. Emission is
// in play_stream_emit.cpp, the edge's chunk types in play_stream_edge.cpp.
#include "session/play/play_stream.h"

#include <utility>

#include "sdk/config.h"
#include "sdk/log.h"
#include "sdk/platform.h"
#include "sdk/worker_loop.h"
#include "session/stats/play_events.h"
#include "session/stats/reports.h"

namespace lumora {

namespace {

int g_live_plays = 0;  // worker thread only

PlayStream* play_of(Timer* t) { return static_cast<PlayStream*>(t->user_data); }

}  // namespace

int live_play_count() { return g_live_plays; }

std::unique_ptr<PlayController> PlayController::create(std::string stream_url,
                                                       std::unique_ptr<PlayerConnection> player,
                                                       PlayOwner& owner) {
  std::unique_ptr<PlayStream> play = try_make<PlayStream>(std::move(stream_url), std::move(player), owner);
  if (!play) {
    log_error("create play stream ctx failed.\n");
    // The connection may be in one of its own callbacks (the request): it
    // is closed now and freed at the loop's next turn.
    if (player) player->close();
    retire(player);
    return nullptr;
  }
  return play;
}

PlayStream::PlayStream(std::string stream_url, std::unique_ptr<PlayerConnection> player, PlayOwner& owner)
    : stream_url_(std::move(stream_url)),
      owner_(owner),
      writer_(std::move(player), *this),
      adjuster_(TimestampAdjuster::create(TimestampAdjuster::kFfmpeg)),
      peer_list_(this) {
  ++g_live_plays;
  record_.created_s = now_s();
  timer_init(&multi_timer_, this, on_multi_timer);
  timer_init(&peer_list_timer_, this, on_peer_list_timer);
  timer_init(&flux_timer_, this, on_flux_timer);
  timer_start(global_loop(), &peer_list_timer_, config().rtmfp_check_peer_list_interval * 1000);
  timer_start(global_loop(), &flux_timer_, config().upload_interval * 1000);
  buffer_init(&carry_);
  play_id_ = play_stats().add(*this);
}

PlayStream::~PlayStream() {
  close();
  buffer_free(&carry_);
  if (--g_live_plays == 0) platform::release_free_memory();
}

void PlayStream::close() {
  if (closed_) return;
  closed_ = true;
  timer_stop(global_loop(), &multi_timer_);
  timer_stop(global_loop(), &peer_list_timer_);
  timer_stop(global_loop(), &flux_timer_);
  if (orvo_) orvo_->close();
  if (rescue_) rescue_->close();
  if (origin_) origin_->close();
  if (p2p_) p2p_->close();
  writer_.close();
  peer_list_.cancel_queries();
  drop_tag_in_progress();
  reorder_.clear_pending();
  // The final figures, before the open period's counts are cleared.
  PlaySnapshot last;
  const bool listed = play_stats().remove(*this, play_events_listened() ? &last : nullptr);
  record_.traffic.close_unfinished_period();
  if (listed) emit_play_ended(play_id_, last, end_reason_.empty() ? "closed" : end_reason_);
  log_debug("play stream stop.\n");
}

unsigned PlayStream::peers_in_test() const { return p2p_ ? p2p_->peers_in_test() : 0; }
unsigned PlayStream::peers_in_use() const { return p2p_ ? p2p_->peers_in_use() : 0; }

void PlayStream::end_play(std::string why) {
  if (ended_) return;
  ended_ = true;
  end_reason_ = std::move(why);
  close();
  owner_.on_play_end(*this);
}

void PlayStream::begin() {
  if (closed_ || phase_ != PlayPhase::kNone) return;
  if (play_events_listened()) emit_play_started(play_id_, play_stats().local_url(*this));
  if (!adjuster_) {
    // Logged by the adjuster.
    end_play("no memory");
    return;
  }
  bool listed = in_domain_list(stream_url_, config().domain_list);
  raise(begin_event(listed, config().http_flv_only != 0));
}

void PlayStream::raise(PlayEvent event, const std::string& detail) {
  if (closed_) return;
  play_stats().note_event(*this, event);
  const PhaseMove* move = find_phase_move(phase_, event);
  if (!move) return;
  const PlayPhase from = phase_;
  phase_ = move->to;
  if (play_events_listened())
    emit_phase_changed(play_id_, from, phase_,
                       detail.empty() ? play_event_name(event) : std::string(play_event_name(event)) + ": " + detail);
  switch (move->action) {
    case PhaseAction::kStartOrvo:
      enter_single_phase();
      return;
    case PhaseAction::kStartOriginNotListed:
      cdn_reason_ = CdnReason::kNotInDomainList;
      enter_flv_phase();
      return;
    case PhaseAction::kStartOrigin:
      enter_flv_phase();
      return;
    case PhaseAction::kStartMultiTest:
      enter_multi_test_phase();
      return;
    case PhaseAction::kUsePeers:
      enter_multi_phase();
      return;
  }
}

// --- phase entries ---

void PlayStream::enter_single_phase() {
  record_.stream_url = stream_url_;
  // The rendezvous address is asked for once, as soon as the stream URL
  // that its report names is known. A play that starts in the flv phase
  // would cancel the query at once, so it sends none.
  if (!rendezvous_queried_) {
    rendezvous_queried_ = true;
    peer_list_.query_rendezvous();
  }
  log_state("enter single phase.\n");
  end_rescue();
  handover_ = false;
  reorder_.clear_pending();
  multi_timer_armed_ = false;
  if (orvo_) return;
  first_chunk_check_ = true;
  meter_.restart_window();
  start_orvo();
}

void PlayStream::enter_multi_test_phase() {
  log_state("enter multi test phase.\n");
  record_.traffic.count_multi_test_entry();
  redundancy_ = static_cast<unsigned>(config().rtmfp_redundancy_min);
  // Peers to test now, not at the peer list's next check.
  check_peer_list(false);
}

void PlayStream::enter_flv_phase() {
  record_.stream_url = stream_url_;
  rendezvous_queried_ = true;
  log_state("enter flv phase.\n");
  peer_list_.cancel_queries();
  drop(orvo_);
  drop(rescue_);
  handover_ = false;
  drop(p2p_);
  timer_stop(global_loop(), &multi_timer_);
  // Chunks can no longer be emitted: the origin's own tag stream follows.
  drop_tag_in_progress();
  reorder_.clear_pending();
  start_origin();
}

void PlayStream::start_orvo() {
  OrvoSource::Options options;
  options.need_chunk_id = reorder_.need_chunk_id();
  adjuster_->begin_source();
  options.ppc = ppc_;
  options.psize = psize_;
  orvo_ = OrvoSource::start(stream_url_, options, *this, *this);
  // Nothing started: the same fallback as any other failure of the pull.
  if (!orvo_) orvo_failed("not started");
}

void PlayStream::start_origin() {
  // The origin's timeline may repeat or restart what the player has: its
  // first tags land after the last ones sent.
  adjuster_->begin_source();
  origin_ = OriginSource::start(stream_url_, *this);
  // Logged by the source; the flv phase is final.
  if (!origin_) end_play("origin not started");
}

void PlayStream::orvo_failed(const char* why) {
  log_debug("orvo pull stream failed.\n");
  handover_ = false;
  drop(orvo_);
  emit_source_failed(play_id_, StreamSource::kEdge, why);
  raise(PlayEvent::kOrvoFailed, why);
}

void PlayStream::drop(std::unique_ptr<OrvoSource>& source) {
  if (!source) return;
  source->close();
  retire(source);
}

void PlayStream::drop(std::unique_ptr<OriginSource>& source) {
  if (!source) return;
  source->close();
  retire(source);
}

void PlayStream::drop(std::unique_ptr<P2pSession>& source) {
  if (!source) return;
  source->close();
  retire(source);
}

void PlayStream::reset_play_position() {
  reorder_.forget();
  drop_tag_in_progress();
}

// --- what the sources report ---

void PlayStream::on_source_ready(PlaySource& source) {
  if (closed_ || &source != orvo_.get()) return;
  record_.orvo_server_ip = orvo_->server_address();
  record_.orvo_resolve_ms = static_cast<uint32_t>(orvo_->resolve_ms());
  record_.orvo_connect_ms = static_cast<uint32_t>(orvo_->connect_ms());
  record_.orvo_response_ms = static_cast<uint32_t>(orvo_->response_ms());
  if (!record_.play_start_reported) {
    record_.play_start_reported = true;
    report_play_start(record_);
  }
}

void PlayStream::on_source_chunk(PlaySource& source, std::unique_ptr<Chunk> chunk) {
  if (closed_) return;
  if (&source == orvo_.get()) {
    // The peers' chunks under test are held against the edge's.
    if (p2p_ && chunk) p2p_->note_edge_chunk(*chunk);
    if (on_edge_stream_data(std::move(chunk)) != 0 && !closed_) orvo_failed(source_end_name(SourceEnd::kBadData));
    // Peers that do not keep up within the limit take over all the same.
    if (!closed_ && handover_ && now_ms() - handover_start_ms_ >= kHandoverLimitMs) end_handover();
    return;
  }
  if (&source == rescue_.get()) {
    on_rescue_chunk(std::move(chunk));
    return;
  }
  if (&source != p2p_.get()) return;
  if (offer_chunk(std::move(chunk)) == 0 || closed_) return;
  // A chunk from the peers that cannot be played: nothing of it went out,
  // so the edge is asked for that same chunk.
  p2p_->set_exit_reason("chunk unplayable");
  p2p_->release_peers();
  p2p_over(false);
}

void PlayStream::on_source_bytes(PlaySource& source, const uint8_t* data, size_t size) {
  if (closed_ || &source != origin_.get()) return;
  if (writer_.send_headers() != 0) {
    end_play("player write failed");
    return;
  }
  Feed rc = feed_tags(data, size);
  if (rc == Feed::kWriteFailed) {
    end_play("player write failed");
    return;
  }
  if (rc == Feed::kParseError) {
    // The tags before the bad one still go out before the play ends.
    flush();
    log_debug("http pull flv stream failed.\n");
    end_play("origin bad data");
  }
}

void PlayStream::on_source_batch_end(PlaySource& source) {
  if (closed_ || &source != origin_.get()) return;
  flush();
}

void PlayStream::on_source_traffic(PlaySource& source, uint64_t bytes, TrafficFrom from) {
  if (closed_) return;
  record_.traffic.add_traffic(bytes, from == TrafficFrom::kBkjPeer, from == TrafficFrom::kSkjPeer, cdn_reason_);
  if (&source == rescue_.get()) record_.traffic.add_rescue_bytes(bytes);
}

// Either way the play moves on (the edge's end to the origin, the origin's
// to the end of the play); how the source ended goes to the statistics.
void PlayStream::on_source_end(PlaySource& source, SourceEnd end) {
  if (closed_) return;
  if (&source == orvo_.get()) {
    play_stats().note_source_end(*this, StreamSource::kEdge, end);
    orvo_failed(source_end_name(end));
  } else if (&source == rescue_.get()) {
    // A fetch for the peers: the play stays with them.
    end_rescue();
  } else if (&source == origin_.get()) {
    play_stats().note_source_end(*this, StreamSource::kOrigin, end);
    if (end != SourceEnd::kEnded) emit_source_failed(play_id_, StreamSource::kOrigin, source_end_name(end));
    // Nothing more can come for this player.
    drop(origin_);
    end_play(std::string("origin ") + source_end_name(end));
  }
}

void PlayStream::on_source_forget_position(PlaySource& source) {
  if (closed_ || &source != orvo_.get()) return;
  reset_play_position();
}

void PlayStream::on_player_gone() {
  if (closed_) return;
  end_play("player gone");
}

// --- timers ---

// Armed once per single phase, at the first orvo data chunk after the start
// point. With multi mode off it only records why the CDN stays the source
// and checks again later.
int PlayStream::on_multi_timer(Loop* loop, Timer* t, int) {
  PlayStream* play = play_of(t);
  if (!config().mutile_mode_enable) {
    play->cdn_reason_ = CdnReason::kMultiModeOff;
    timer_start(loop, t, config().single_to_multile_time * 1000);
    return 0;
  }
  if (play->start_p2p_session() != 0) {
    log_state("change to multile phase failed.\n");
    return 0;
  }
  play->raise(PlayEvent::kMultiTimer);
  return 0;
}

// Logs the peer records and asks the tracker for more when the usable ones
// fall short of the configured minimums, in total or by type.
int PlayStream::on_peer_list_timer(Loop* loop, Timer* t, int) {
  PlayStream* play = play_of(t);
  log_debug("check peer list timer.\n");
  timer_start(loop, t, config().rtmfp_check_peer_list_interval * 1000);
  play->check_peer_list(true);
  return 0;
}

void PlayStream::check_peer_list(bool log_records) {
  const Config& cfg = config();
  if (log_records) log_state("Local peer infos:\n");
  unsigned using_count[2] = {0, 0};
  int usable[2] = {0, 0};
  int64_t now = now_ms();
  for (const std::unique_ptr<PeerRecord>& r : peer_list_.peers) {
    if (log_records)
      log_state("peerid[%s], hostname[%s], state[%s], usecount[%u], recvbytes[%llu], usetime[%llu].\n",
                r->peer_id.c_str(), r->hostname.c_str(), peer_state_name(r->state),
                static_cast<unsigned>(r->usecount), static_cast<unsigned long long>(r->recvbytes),
                static_cast<unsigned long long>(r->usetime));
    int type = r->type == kPeerTypeSkj ? 1 : 0;
    if (r->state == kPeerStateUsing) ++using_count[type];
    if (peer_is_usable(*r, now)) ++usable[type];
  }
  if (log_records) {
    log_state("\n");
    log_state("using bkj count %u, using skj count %u.\n", using_count[0], using_count[1]);
  }
  if (usable[0] + usable[1] >= cfg.rtmfp_peer_count_min && usable[0] >= cfg.rtmfp_bkj_peer_count_min &&
      usable[1] >= cfg.rtmfp_skj_peer_count_min)
    return;
  log_debug("peer list less than %d or has no bkj or skj less %u, update peer list.\n", cfg.rtmfp_peer_count_min,
            static_cast<unsigned>(cfg.rtmfp_skj_peer_count_min));
  peer_list_.request_peers(stream_url_);
}

// Closes a statistics period: totals, get_flux counters, cycle report.
int PlayStream::on_flux_timer(Loop* loop, Timer* t, int) {
  PlayStream* play = play_of(t);
  timer_start(loop, t, config().upload_interval * 1000);
  traffic_close_period(&play->record_, play->ppc_, play->psize_,
                       play->p2p_ ? play->p2p_->pending_symbol_bytes() : 0);
  return 0;
}

}  // namespace lumora
