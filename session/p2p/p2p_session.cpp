// The P2P session's life: creation and binding, the timers, rendezvous
// registration, the peer test, the connectors' results, entering and
// leaving multi, peer out and close. What the peers send (handshake
// answers, pieces, source switches) is handled in p2p_session_pieces.cpp.
#include "session/p2p/p2p_session.h"

#include <cstdlib>
#include <functional>
#include <utility>

#include "sdk/config.h"
#include "sdk/lifetime.h"
#include "sdk/log.h"
#include "sdk/platform.h"
#include "sdk/settings.h"
#include "sdk/worker_loop.h"
#include "session/p2p/peer_list.h"
#include "session/p2p/peer_policy.h"
#include "session/p2p/ptl_command.h"
#include "session/p2p/rtmfp_config.h"
#include "session/stats/play_events.h"
#include "session/stats/reports.h"
#include "session/stats/traffic_stats.h"

namespace lumora {

namespace {

constexpr int kPeerTestMs = 1000;
constexpr int kFpsCheckMs = 1000;
// The multi phase's frame rate may fall this low against the stream's.
constexpr double kMinFrameRateRatio = 0.1;

// The timer callbacks are static functions, so the session comes from user_data. The cast holds
// only for timers that timer_init was given `this` for, as the constructor does for all four.
P2pSession* of(Timer* t) { return static_cast<P2pSession*>(t->user_data); }

// The setting is in seconds and the timers take milliseconds: 0.5 gives 500. It is read again at
// each arming of the redundancy timer.
int check_miss_ms() { return static_cast<int>(config().rtmfp_check_miss_interval * 1000); }

void seed_random() {
  std::string name = platform::host_name();
  if (name.empty()) log_error("gethostname error! check it\n");
  // The host name keeps apart two machines that start at the same microsecond, the clock two
  // sessions on one machine. With an empty name the clock still varies the seed.
  uint64_t seed = std::hash<std::string>{}(name) ^ static_cast<uint64_t>(platform::wall_clock_us());
  // srand takes fewer bits than the seed has, so the upper half is folded into the lower one
  // instead of being cut off.
  std::srand(static_cast<unsigned>(seed ^ (seed >> 32)));
}

// The 64 hex characters of a peer id as its 32 bytes; empty when they are
// not hex.
std::string peer_id_bytes(const std::string& hex) {
  // The fixed length also keeps hex[i + 1] in range in the loop below.
  if (hex.size() != 64) return {};
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    char pair[3] = {hex[i], hex[i + 1], 0};
    char* end = nullptr;
    long v = std::strtol(pair, &end, 16);
    // strtol stops at the first character that is no hex digit. "a3" is read to its end and gives
    // the byte 163; "7g" stops after one character, so the whole id is refused.
    if (end != pair + 2) return {};
    out.push_back(static_cast<char>(v));
  }
  return out;
}

}  // namespace

std::unique_ptr<P2pSession> P2pSession::create(PeerHost& host, SourceSink& sink,
                                                            std::string stream_url) {
  seed_random();
  // The constructor is private, which rules out make_unique, and the nothrow form turns a failed
  // allocation into the null that is logged and returned.
  std::unique_ptr<P2pSession> s(new (std::nothrow) P2pSession(host, sink, std::move(stream_url)));
  if (!s) log_error("create rtmfp session failed.\n");
  return s;
}

P2pSession::P2pSession(PeerHost& host, SourceSink& sink, std::string stream_url)
    : PlaySource(sink), host_(host), stream_url_(std::move(stream_url)), verify_(settings().p2p_verify_chunks) {
  context_.set_event_base(global_loop()->base);
  context_.set_config(rtmfp_context_config());
  // All four timers are initialised here because close() stops all four. The frame rate timer
  // alone is not started yet: enter_multi() does that when the play moves to multi.
  timer_init(&peer_test_timer_, this, on_peer_test_timer);
  timer_init(&fps_timer_, this, on_fps_timer);
  timer_init(&missdata_timer_, this, on_missdata_timer);
  timer_init(&redundancy_timer_, this, on_redundancy_timer);
  Loop* loop = global_loop();
  timer_start(loop, &peer_test_timer_, kPeerTestMs);
  timer_start(loop, &missdata_timer_, kMultiCheckMs);
  timer_start(loop, &redundancy_timer_, check_miss_ms());
}

P2pSession::~P2pSession() {
  // Does nothing when the play has closed the session already; otherwise the timers and connectors
  // are stopped here, before their memory goes.
  close();
  // The open connectors go before the context they were made on; the
  // closed ones hold nothing of it.
  connectors_.clear();
  rendezvous_.reset();
  context_.close();
  log_debug("rtmfp session close.\n");
}

int P2pSession::init() {
  const Settings& s = settings();
  // Both ends of the range are tried, lowest port first. The counter is wider than a port, so a
  // range that ends at 65535 still ends the loop instead of wrapping to 0.
  for (uint32_t port = s.rtmfp_port_first; port <= s.rtmfp_port_last; ++port) {
    std::string address = "0.0.0.0:" + std::to_string(port);
    if (context_.bind(address.c_str()) == 0) {
      bound_port_ = static_cast<uint16_t>(port);
      // The play's own endpoint is never dialled as a peer.
      host_.peers().set_own_port(bound_port_);
      log_debug("local rtmfp context peerid[%s].\n", context_.peer_id().c_str());
      return 0;
    }
  }
  log_error("rtmfp bind socket failed.\n");
  return -1;
}

void P2pSession::set_rendezvous(const std::string& address, uint16_t port) {
  rendezvous_address_ = address;
  rendezvous_port_ = port;
}

void P2pSession::close() {
  if (closed()) return;
  // Marked before anything is torn down: a callback that comes in while the connectors close finds
  // closed() true and returns without touching the session's state.
  mark_closed();
  log_debug1("lm_rtmfp_session::close().\n");
  // The connectors are closed but stay in the list until the destructor, so the raw pointers in
  // active_ stay valid after close().
  for (auto& c : connectors_) {
    if (c->up && !c->closed())
      emit_peer_event(PlayEventKind::kPeerDropped, host_.play_id(), c->peer_id(), peer_type_name(c->record()->type),
                      "session closed");
    c->close();
  }
  if (rendezvous_) {
    log_debug("rtmfp session close mona connector.\n");
    rendezvous_->close();
  }
  Loop* loop = global_loop();
  timer_stop(loop, &missdata_timer_);
  log_debug1("rtmfp session missdata_timer close.\n");
  timer_stop(loop, &redundancy_timer_);
  log_debug1("rtmfp session redundancy_timer close.\n");
  timer_stop(loop, &peer_test_timer_);
  log_debug1("rtmfp session peer_test_timer close.\n");
  timer_stop(loop, &fps_timer_);
  log_debug1("rtmfp session fps_timer close.\n");
  // Symbols of chunks never rebuilt were of no use.
  TrafficStats& traffic = host_.report().traffic;
  for (const auto& [id, w] : chunks_)
    if (w.active_bytes > 0) traffic.count_symbols(SymbolUse::kLate, w.active_bytes);
  chunks_.clear();
  edge_copies_.clear();
  account_socket_bytes();
}

uint32_t P2pSession::pieces_per_chunk() const {
  const unsigned redundancy = host_.piece_redundancy();
  // While verifying, the spare piece is part of the redundancy, not added to it. With 20 pieces
  // per chunk, redundancy 0 asks for 21 and redundancy 3 for 23, not 24. A negative piece count is
  // taken as 0.
  return static_cast<uint32_t>(std::max(host_.chunk_ppc(), 0)) + std::max(redundancy, verify_ ? 1u : 0u);
}

unsigned P2pSession::peers_in_test() const {
  unsigned n = 0;
  for (const auto& c : connectors_)
    if (c->test) ++n;
  return n;
}

bool P2pSession::any_active_bkj() const {
  for (const PeerConnector* c : active_)
    if (c->record()->type == kPeerTypeBkj) return true;
  return false;
}

// --- connectors ---

PeerConnector* P2pSession::open_connector(PeerRecord* record, const std::string& ip, uint16_t port,
                                                const std::string& target, const std::string& peer_id) {
  // A connector without a record is the one to the rendezvous server. Code that reads record()
  // must therefore deal with rendezvous connectors first.
  bool rendezvous = record == nullptr;
  // The sequence number is raised before use, so 0 is not handed out; ChunkWork::opened_by uses 0
  // for "no connector". The cast is made here because Owner is a private base, which try_make
  // could not convert to by itself.
  std::unique_ptr<PeerConnector> c = try_make<PeerConnector>(static_cast<PeerConnector::Owner&>(*this), ++next_seq_, record, rendezvous);
  if (!c) {
    log_error("create rtmfp connector failed.\n");
    return nullptr;
  }
  uint32_t start = host_.need_chunk_id();
  if (c->open(&context_, ip, port, target, peer_id, rendezvous ? std::string() : stream_url_, start) != 0) {
    // A connector that failed to open never enters connectors_ or rendezvous_, so callers have
    // only the null to handle.
    c->close();
    retire(c);
    return nullptr;
  }
  PeerConnector* raw = c.get();
  if (rendezvous)
    rendezvous_ = std::move(c);
  else
    connectors_.push_back(std::move(c));
  return raw;
}

// This does not touch active_. Whoever drops a peer in use must take it out of active_ first, as
// peer_out() does, or a pointer to a retired connector would stay there.
void P2pSession::drop_connector(PeerConnector& c) {
  c.close();
  if (rendezvous_.get() == &c) {
    retire(rendezvous_);
    return;
  }
  for (auto it = connectors_.begin(); it != connectors_.end(); ++it)
    if (it->get() == &c) {
      // Taken out of the list before the erase, so that erasing destroys an empty pointer and the
      // connector goes through retire(). The call may come from one of the connector's own
      // callbacks, which still has to return through it.
      std::unique_ptr<PeerConnector> gone = std::move(*it);
      connectors_.erase(it);
      retire(gone);
      return;
    }
}

// Returns 0 only for a peer that is now connected. With -1 the session is closed or the connector
// has been dropped.
int P2pSession::on_connect_result(PeerConnector& c, int status) {
  if (closed()) return -1;
  if (c.rendezvous()) return rendezvous_result(c, status);
  PeerRecord* r = c.record();
  PeerReport report;
  fill_peer_report(c, &report);
  TrafficStats& traffic = host_.report().traffic;
  if (status != 0) {
    log_error("rtmfp connector connect failed, peerid [%s].\n", c.peer_id().c_str());
    report_peer_connect(host_.report(), report, -1);
    traffic.count_connection(conn_counter_for_type(kConnBkjConnectFailed, r->type));
    // The reason is noted only when no peer is in use; while others carry the play, one failed
    // connection does not explain the CDN's part.
    if (active_.empty()) host_.set_cdn_reason(CdnReason::kPeerConnectFailed);
    peer_out(c);
    return -1;
  }
  log_state("connect peer ok, peerid %s.\n", c.peer_id().c_str());
  report_peer_connect(host_.report(), report, 0);
  traffic.count_connection(conn_counter_for_type(kConnBkjConnected, r->type));
  // Pairs the two events: peer_out() and close() announce a peer as dropped only if `up` was set,
  // so a peer that never connected gets no drop event.
  c.up = true;
  emit_peer_event(PlayEventKind::kPeerConnected, host_.play_id(), c.peer_id(), peer_type_name(r->type), "");
  return 0;
}

// The rendezvous connection only learns the address the server sees; it
// is closed in both cases and never gets a handshake.
int P2pSession::rendezvous_result(PeerConnector& c, int status) {
  TrafficStats& traffic = host_.report().traffic;
  if (status != 0) {
    log_error("rtmfp connector connect mona failed, peerid [%s].\n", c.target_text().c_str());
    traffic.count_connection(kConnRendezvousFailed);
  } else {
    log_state("rtmfp connector connect mona success.\n");
    traffic.count_connection(kConnRendezvousConnected);
    uint32_t ip = 0;
    uint16_t port = 0;
    // Must be read before drop_connector() below closes the connection.
    c.remote_address(&ip, &port);
    reported_address_ = platform::ipv4_text(ip);
    reported_port_ = port;
    log_debug("get mona slave ip %s, port %u.\n", reported_address_.c_str(), static_cast<unsigned>(port));
  }
  // After a failure reported_address_ is still empty and rendezvous_ is null again, which is what
  // makes the next peer test tick dial the server once more.
  drop_connector(c);
  // Registered: the peers are tried now rather than at the next tick.
  if (!reported_address_.empty()) test_peers();
  return -1;
}

void P2pSession::fill_peer_report(const PeerConnector& c, PeerReport* out) const {
  const PeerRecord* r = c.record();
  out->peer_id = r->peer_id;
  out->hostname = r->hostname;
  out->peer_ip = r->peer_ip;
  out->peer_port = r->peer_port;
  out->type = r->type;
  out->connect_ms = c.connect_ms;
  out->connect_wall_s = c.connect_wall_s;
  out->out_reason = c.out_reason;
  out->bytes = c.bytes_received;
  out->rendezvous_ip = rendezvous_address_;
  out->rendezvous_port = rendezvous_port_;
}

void P2pSession::on_receive_timeout(PeerConnector& c) {
  if (closed() || c.closed()) return;
  log_state("rtmfp connector recv timeout.\n");
  peer_out(c);
}

void P2pSession::on_no_progress(PeerConnector& c) {
  if (closed() || c.closed()) return;
  log_state("rtmfp connector sends no usable chunk, peerid [%s].\n", c.peer_id().c_str());
  // Set before peer_out(), which files a report and counts the drop only when the reason is not
  // kNone.
  c.out_reason = PeerOutReason::kSpeed;
  peer_out(c);
}

// --- timers ---

int P2pSession::on_peer_test_timer(Loop* loop, Timer* t, int) {
  P2pSession* s = of(t);
  timer_start(loop, t, kPeerTestMs);
  if (s->reported_address_.empty()) {
    // While an attempt is under way rendezvous_ is set, so the ticks that pass meanwhile do not
    // open a second one.
    if (!s->rendezvous_) {
      std::string target =
          "rtmfp://" + s->rendezvous_address_ + ":" + std::to_string(s->rendezvous_port_) + "?type=zadoz";
      s->host_.set_cdn_reason(CdnReason::kRendezvous);
      s->open_connector(nullptr, s->rendezvous_address_, s->rendezvous_port_, target, std::string());
    }
    return 0;
  }
  s->test_peers();
  return 0;
}

void P2pSession::test_peers() {
  const Config& cfg = config();
  // The limit covers peers under test and in use together, since both are in connectors_. A
  // negative setting counts as 0 and opens none.
  size_t max = static_cast<size_t>(std::max(cfg.rtmfp_peer_use_max_count, 0));
  if (connectors_.size() < max) {
    int64_t now = now_ms();
    for (const std::unique_ptr<PeerRecord>& r : host_.peers().peers) {
      if (connectors_.size() >= max) break;
      if (!peer_is_candidate(*r, now)) continue;
      if (r->type == kPeerTypeBkj) {
        // Counted anew for each candidate, because an earlier turn of this loop may have added
        // one. At the limit only this type is passed over; the search goes on for the others.
        int bkj = 0;
        for (const auto& c : connectors_)
          if (c->record()->type == kPeerTypeBkj) ++bkj;
        if (bkj >= cfg.rtmfp_peer_bkj_use_max_count) continue;
      } else if (!any_active_bkj()) {
        // Peers of the other types are tried only while a bkj peer is in use, so the first peers a
        // session tests are bkj ones.
        continue;
      }
      std::string target = peer_id_bytes(r->peer_id);
      if (target.empty()) {
        // Nobody can answer for it: it is never tried again.
        log_error("peer id [%s] is not 64 hex characters.\n", r->peer_id.c_str());
        r->state = kPeerStateOutForever;
        r->out_time = static_cast<uint64_t>(now);
        continue;
      }
      log_debug("start test peer: %s, type %s.\n", r->peer_id.c_str(), peer_type_name(r->type));
      // The test must judge this connection alone, so samples from an earlier use of the same
      // record are dropped.
      r->cps_history.clear();
      r->ratio_history.clear();
      PeerConnector* c = open_connector(r.get(), r->peer_ip, r->peer_port, target, r->peer_id);
      r->state = kPeerStateUsing;
      ++r->usecount;
      r->connector = c;
      // No connector came of it, so the record must not stay in the using state set above. The
      // attempt still counts in usecount.
      if (!c) {
        r->state = kPeerStateOutMoment;
        r->out_time = static_cast<uint64_t>(now);
      }
    }
  }
  if (connectors_.empty())
    host_.set_cdn_reason(CdnReason::kNoPeerToTest);
  else if (active_.empty())
    host_.set_cdn_reason(CdnReason::kPeersUnderTest);
}

int P2pSession::on_fps_timer(Loop* loop, Timer* t, int) {
  P2pSession* s = of(t);
  // Armed before the check, not after: the check may end multi, upon which the play closes the
  // session. close() then stops this timer, whereas arming it afterwards would start it again on a
  // closed session.
  timer_start(loop, t, kFpsCheckMs);
  s->check_frame_rate();
  return 0;
}

int P2pSession::on_missdata_timer(Loop* loop, Timer* t, int) {
  P2pSession* s = of(t);
  timer_start(loop, t, kMultiCheckMs);
  s->check_missing_data();
  return 0;
}

int P2pSession::on_redundancy_timer(Loop* loop, Timer* t, int) {
  P2pSession* s = of(t);
  timer_start(loop, t, check_miss_ms());
  s->check_redundancy();
  return 0;
}

void P2pSession::check_frame_rate() {
  if (closed()) return;
  // The call returns the tags since the previous one, and the timer ticks once a second, so the
  // count is itself a rate per second. At 25 fps, 20 tags in a tick give a ratio of 0.8.
  double rfps = host_.take_video_tags();
  double ofps = host_.stream_fps();
  double ratio = rfps / ofps;
  log_debug("rtmfp fps %.2f, origin fps %.2f, rfps/ofps %.2f.\n", rfps, ofps, ratio);
  history_push(fps_history_, ratio, kPeerHistoryMax);
  if (host_.play_phase() != PlayPhase::kMulti) return;
  if (frame_rate_test(fps_history_, config().rtmfp_peer_cps_last_cnt, kMinFrameRateRatio)) {
    // A good frame rate is not enough to stay in multi: at least one bkj peer must be in use as
    // well.
    if (any_active_bkj()) return;
    log_debug("rtmfp has no using bkj.\n");
    leave_multi(MultiExitReason::kNoBkjPeer);
    return;
  }
  log_debug("rtmfp session fps/origin fps smaller than 0.8.\n");
  host_.set_cdn_reason(CdnReason::kP2pFrameRateLow);
  leave_multi(MultiExitReason::kFrameRateLow);
}

void P2pSession::check_redundancy() {
  if (closed()) return;
  const PlayPhase phase = host_.play_phase();
  if (phase != PlayPhase::kMulti && phase != PlayPhase::kMultiTest) return;
  const Config& cfg = config();
  const unsigned r = host_.piece_redundancy();
  const uint64_t interval_ms = static_cast<uint64_t>(std::max(cfg.rtmfp_check_redundancy_interval, 0.0) * 1000);
  const unsigned next = redundancy_.next(r, static_cast<uint64_t>(now_ms()), interval_ms,
                                         static_cast<unsigned>(std::max(cfg.rtmfp_redundancy_min, 0)),
                                         static_cast<unsigned>(std::max(cfg.rtmfp_redundancy_max, 0)));
  if (next == r) return;
  // Set before the interest is shared out, because pieces_per_chunk() reads the redundancy back
  // from the host.
  host_.set_piece_redundancy(next);
  log_debug("change rtmfp piece redundancy to %u.\n", next);
  distribute_interest();
}

// --- multi ---

bool P2pSession::enter_multi(PeerConnector& c) {
  const Config& cfg = config();
  PeerRecord* r = c.record();
  // On failure only the record is marked out and false returned; the connector stays open and in
  // connectors_. A peer that was never ready is ruled out for good, one that was only for the
  // moment.
  if (!ratio_test(r->ratio_history, cfg.rtmfp_peer_cps_last_cnt, cfg.rtmfp_peer_cps_per_avg)) {
    r->state = c.ready ? kPeerStateOutMoment : kPeerStateOutForever;
    r->out_time = static_cast<uint64_t>(now_ms());
    return false;
  }
  // Only the first peer to pass moves the play to multi. Later ones find the phase changed and
  // just join active_.
  if (host_.play_phase() == PlayPhase::kMultiTest) {
    host_.peers_passed();
    // The host may close the session during peers_passed(). The peer did pass, hence true, but a
    // closed session gets no new active peer and no running timer.
    if (closed()) return true;
    multi_start_s_ = now_s();
    timer_start(global_loop(), &fps_timer_, kFpsCheckMs);
  }
  // Its share stays what it was under test: no interest is sent again.
  c.test = false;
  active_.push_back(&c);
  return true;
}

void P2pSession::distribute_interest() {
  if (closed()) return;
  const Config& cfg = config();
  std::vector<PeerConnector*> sharing, testing;
  std::vector<bool> is_skj;
  for (const auto& c : connectors_) {
    // A peer that is not ready or has gone silent gets no part, so the whole chunk is divided
    // among the rest.
    if (!c->ready || c->stalled) continue;
    if (!shares_chunks(*c)) {
      testing.push_back(c.get());
      continue;
    }
    sharing.push_back(c.get());
    is_skj.push_back(c->record()->type == kPeerTypeSkj);
  }
  const uint32_t total = pieces_per_chunk();
  std::vector<uint32_t> need =
      distribute_pieces(is_skj, total, static_cast<uint32_t>(std::max(cfg.rtmfp_skj_peer_count_max, 0)));
  // Early in its test a peer is timed on one piece of every chunk.
  for (PeerConnector* c : testing) {
    // `need` has one entry for each connector in `sharing`, in the same order. Adding to both
    // together, after the division, keeps the indexes matched and the test pieces outside the
    // chunk's total.
    sharing.push_back(c);
    need.push_back(kTestShare);
  }
  const uint32_t play_need = host_.need_chunk_id();
  for (size_t i = 0; i < sharing.size(); ++i) {
    PeerConnector& c = *sharing[i];
    c.record()->need_piece = static_cast<int>(need[i]);
    // An unchanged share sends nothing, so calling this function again is cheap and does not
    // restart a peer that is already sending.
    if (c.closed() || c.share == need[i]) continue;
    // From the chunk after the last one it sent: what it sent is not asked
    // again, whichever way the peer reads the command.
    const uint32_t from = c.seen_any ? std::max(play_need, c.newest_chunk_id + 1) : play_need;
    if (c.send(CommandFInterested(c.seq(), c.peer_id(), stream_url_, from, need[i])) < 0) {
      log_error("send CommandFInterested failed, peerid[%s]", c.peer_id().c_str());
      // peer_out() retires this connector and then shares the pieces out again itself, or leaves
      // multi. The pointers and shares gathered here are stale by then, so the loop must not go
      // on.
      peer_out(c);
      return;
    }
    // Recorded only once the command went out, since the comparison above relies on it being what
    // the peer was told.
    c.share = need[i];
    log_state("send CommandFInterested ok, chunkid %u, needpiece %u.\n", from, need[i]);
  }
}

bool P2pSession::shares_chunks(const PeerConnector& c) const {
  if (!c.test) return true;
  const size_t samples = c.record()->cps_history.size();
  // With a test cycle of 5, a peer takes a full share from its third sample on (3 + 2 >= 5).
  // Adding on the left, rather than subtracting from the cycle, avoids an unsigned wrap when the
  // cycle is below 2.
  return samples + kSharedTestSamples >= static_cast<size_t>(std::max(config().rtmfp_peer_test_cycle, 0));
}

void P2pSession::leave_multi(MultiExitReason reason) {
  // The order matters: the reason and report are written and the peers' records released first,
  // because p2p_over() makes the play drop the session. Nothing here, or in a caller, should use
  // the session as open after that.
  exit_reason_ = multi_exit_reason_name(reason);
  report_multi_exit(host_.report(), multi_start_s_, reason);
  release_peers();
  host_.p2p_over(false);
}

void P2pSession::release_peers() {
  uint64_t now = static_cast<uint64_t>(now_ms());
  for (PeerConnector* c : active_) {
    c->record()->state = c->ready ? kPeerStateOutMoment : kPeerStateOutForever;
    c->record()->out_time = now;
  }
  // The peers in use were marked out just above, so the records still in the using state belong to
  // peers under test. They failed nothing and become available again. The connectors themselves
  // stay open.
  for (const auto& c : connectors_)
    if (c->record()->state == kPeerStateUsing) c->record()->state = kPeerStateUnuse;
}

void P2pSession::peer_out(PeerConnector& c) {
  if (c.closed()) return;
  if (c.rendezvous()) {
    drop_connector(c);
    return;
  }
  PeerRecord* r = c.record();
  TrafficStats& traffic = host_.report().traffic;
  // Worked out before the peer leaves active_ below; afterwards it could no longer be told that
  // this was the last one in use.
  bool only_active = !c.test && active_.size() == 1 && active_[0] == &c;
  if (c.out_reason != PeerOutReason::kNone) {
    PeerReport report;
    fill_peer_report(c, &report);
    report_peer_out(host_.report(), report);
    if (c.out_reason == PeerOutReason::kSpeed) {
      traffic.count_connection(conn_counter_for_type(kConnBkjDroppedSpeed, r->type));
      if (only_active) host_.set_cdn_reason(CdnReason::kPeerTooSlow);
    } else if (c.out_reason == PeerOutReason::kUidMismatch) {
      traffic.count_connection(conn_counter_for_type(kConnBkjDroppedUid, r->type));
      if (only_active) host_.set_cdn_reason(CdnReason::kPeerUidMismatch);
    }
  }
  bool was_active = false;
  for (auto it = active_.begin(); it != active_.end(); ++it)
    if (*it == &c) {
      active_.erase(it);
      was_active = true;
      break;
    }
  r->state = c.ready ? kPeerStateOutMoment : kPeerStateOutForever;
  r->out_time = static_cast<uint64_t>(now_ms());
  // The record outlives the connector, so its pointer is cleared before the connector is retired.
  r->connector = nullptr;
  log_debug("rtmfp connector close, peerid[%s].\n", c.peer_id().c_str());
  // Copied because the last log line still needs the id after drop_connector() has given the
  // connector away.
  std::string peer_id = c.peer_id();
  if (c.up)
    emit_peer_event(PlayEventKind::kPeerDropped, host_.play_id(), peer_id, peer_type_name(r->type),
                    c.ban_reason != nullptr ? c.ban_reason : peer_out_reason_name(c.out_reason));
  drop_connector(c);
  log_debug("peer out peerid %s, type %s.\n", peer_id.c_str(), peer_type_name(r->type));
  if (!was_active || host_.play_phase() != PlayPhase::kMulti) {
    // Its share goes to the others.
    distribute_interest();
    return;
  }
  if (!active_.empty()) {
    distribute_interest();
    return;
  }
  // Peers still under test do not keep multi going: with none in use the play goes back to the
  // CDN, and leave_multi() frees their records.
  log_debug("has no peer, change to single mode.\n");
  leave_multi(MultiExitReason::kNoPeerLeft);
}

}  // namespace lumora
