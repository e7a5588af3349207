// The controller's life and phases: creation with its timers, the phase
// entries, the list of started sessions, the multi-phase timer, and
// destruction. Emission is in play_emit.cpp, the orvo callbacks in
// play_orvo.cpp, the HTTP FLV relay in play_flv.cpp.
#include "session/play_stream_ctx.h"

#include <algorithm>
#include <new>

#include "sdk/config.h"
#include "sdk/worker_loop.h"
#include "sdk/log.h"

namespace lumora {

namespace {

lm_play_stream_ctx* ctl_of(lm_timer* t) { return static_cast<lm_play_stream_ctx*>(t->user_data); }

// The P2P session is not part of the SDK yet: its initialisation always
// fails, so the play stays single.
int start_p2p_session(lm_play_stream_ctx*) { return -1; }

// Armed once per single phase, at the first orvo data chunk after the start
// point. With multi mode off it only records why the CDN stays the source
// and checks again later.
int on_multi_timer(lm_loop* loop, lm_timer* t, int) {
  lm_play_stream_ctx* ctl = ctl_of(t);
  if (!config().mutile_mode_enable) {
    ctl->cdn_reason = 8;
    timer_start(loop, t, config().single_to_multile_time * 1000);
    return 0;
  }
  if (start_p2p_session(ctl) != 0) {
    log_state("change to multile phase failed.\n");
    return 0;
  }
  ctl->enter_multi_test_phase();
  return 0;
}

// Logs the peer records and asks the tracker for more when the usable ones
// fall short of the configured minimums, in total or by type.
int on_peer_list_timer(lm_loop* loop, lm_timer* t, int) {
  lm_play_stream_ctx* ctl = ctl_of(t);
  const lm_config& cfg = config();
  log_debug("check peer list timer.\n");
  timer_start(loop, t, cfg.rtmfp_check_peer_list_interval * 1000);
  log_state("Local peer infos:\n");
  unsigned using_count[2] = {0, 0};
  int usable[2] = {0, 0};
  int64_t now = now_ms();
  for (const std::unique_ptr<PeerRecord>& r : ctl->peer_list.peers) {
    log_state("peerid[%s], hostname[%s], state[%s], usecount[%u], recvbytes[%llu], usetime[%llu].\n",
              r->peer_id.c_str(), r->hostname.c_str(), peer_state_name(r->state), static_cast<unsigned>(r->usecount),
              static_cast<unsigned long long>(r->recvbytes), static_cast<unsigned long long>(r->usetime));
    int type = r->type == PEER_TYPE_SKJ ? 1 : 0;
    if (r->state == PEER_STATE_USING) ++using_count[type];
    if (peer_is_usable(*r, now)) ++usable[type];
  }
  log_state("\n");
  log_state("using bkj count %u, using skj count %u.\n", using_count[0], using_count[1]);
  if (usable[0] + usable[1] >= cfg.rtmfp_peer_count_min && usable[0] >= cfg.rtmfp_bkj_peer_count_min &&
      usable[1] >= cfg.rtmfp_skj_peer_count_min)
    return 0;
  log_debug("peer list less than %d or has no bkj or skj less %u, update peer list.\n", cfg.rtmfp_peer_count_min,
            static_cast<unsigned>(cfg.rtmfp_skj_peer_count_min));
  ctl->peer_list.request_peers(ctl->stream_url);
  return 0;
}

// Closes a statistics period: totals, get_flux counters, cycle report.
int on_flux_timer(lm_loop* loop, lm_timer* t, int) {
  lm_play_stream_ctx* ctl = ctl_of(t);
  timer_start(loop, t, config().upload_interval * 1000);
  traffic_close_period(&ctl->record, ctl->ppc, ctl->psize);
  return 0;
}

lm_play_controller* create_controller() {
  auto* ctl = new (std::nothrow) lm_play_stream_ctx;
  if (ctl && !ctl->adjuster) {
    delete ctl;
    return nullptr;
  }
  return ctl;
}

}  // namespace

lm_play_stream_ctx::lm_play_stream_ctx()
    : adjuster(TimestampAdjuster::create(TimestampAdjuster::kFfmpeg)), peer_list(this) {
  record.created_s = now_s();
  timer_init(&multi_timer, this, on_multi_timer);
  timer_init(&peer_list_timer, this, on_peer_list_timer);
  timer_init(&flux_timer, this, on_flux_timer);
  timer_start(global_loop(), &peer_list_timer, config().rtmfp_check_peer_list_interval * 1000);
  timer_start(global_loop(), &flux_timer, config().upload_interval * 1000);
}

lm_play_stream_ctx::~lm_play_stream_ctx() {
  clear_pending();
  timer_stop(global_loop(), &multi_timer);
  timer_stop(global_loop(), &peer_list_timer);
  timer_stop(global_loop(), &flux_timer);
  cancel_sessions();
  log_debug("play stream stop.\n");
}

void lm_play_stream_ctx::add_session(lm_cancel_record* r) {
  if (!r || std::find(sessions.begin(), sessions.end(), r) != sessions.end()) return;
  sessions.push_back(cancel_record_ref(r));
}

void lm_play_stream_ctx::drop_session(lm_cancel_record* r) {
  auto it = std::find(sessions.begin(), sessions.end(), r);
  if (it == sessions.end()) return;
  sessions.erase(it);
  cancel_record_unref(r);
}

void lm_play_stream_ctx::cancel_sessions() {
  std::vector<lm_cancel_record*> all;
  all.swap(sessions);
  for (lm_cancel_record* r : all) {
    cancel(r);
    cancel_record_unref(r);
  }
}

void lm_play_stream_ctx::clear_pending() {
  parser.reset();
  pending_chunks.clear();
  pending_assemblies.clear();
}

void lm_play_stream_ctx::enter_single_phase() {
  record.stream_url = stream_url;
  // The rendezvous address is asked for once, as soon as the stream URL
  // that its report names is known. A play that starts in the flv phase
  // would cancel the query at once, so it sends none.
  if (!rendezvous_queried) {
    rendezvous_queried = true;
    peer_list.query_rendezvous();
  }
  log_state("enter single phase.\n");
  phase = PHASE_SINGLE;
  p2p = nullptr;
  pending_assemblies.clear();
  pending_chunks.clear();
  clear_flag(PLAY_MULTI_TIMER_ARMED);
  if (orvo) return;
  set_flag(PLAY_FIRST_CHUNK_CHECK);
  window_bytes = 0;
  window_start = 0;
  play_start_orvo(this);  // may end the play
}

void lm_play_stream_ctx::enter_multi_test_phase() {
  log_state("enter multi test phase.\n");
  record.traffic.count_multi_test_entry();
  phase = PHASE_MULTI_TEST;
  redundancy = static_cast<unsigned>(config().rtmfp_redundancy_min);
  missing_requests = 0;
}

void lm_play_stream_ctx::enter_flv_phase() {
  record.stream_url = stream_url;
  rendezvous_queried = true;
  log_state("enter flv phase.\n");
  phase = PHASE_FLV;
  skip_bytes = kFlvSkipBytes;
  cancel_sessions();
  orvo = nullptr;
  p2p = nullptr;
  timer_stop(global_loop(), &multi_timer);
  // Chunks can no longer be emitted: the origin's own tag stream follows.
  clear_pending();
  play_start_flv(this);  // may end the play
}

void lm_play_stream_ctx::reset_play_position() {
  key_chunk_id = 0;
  key_offset = 0;
  need_chunk_id = 0;
  clear_flag(PLAY_STARTED);
  clear_pending();
}

void lm_play_stream_ctx::add_traffic(uint64_t bytes, bool is_bkj, bool is_skj) {
  record.traffic.add_traffic(bytes, is_bkj, is_skj, cdn_reason);
}

void play_stream_install() {
  play_controller_ops ops;
  ops.create = create_controller;
  ops.deliver_chunk = play_stream_deliver_chunk;
  ops.write_tag = play_stream_write_tag;
  play_controller_install(ops);
}

}  // namespace lumora
