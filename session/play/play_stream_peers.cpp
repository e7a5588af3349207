// The controller's side of the P2P phases: the session's start and end,
// the switch from the edge to the peers without a gap, and the edge's fetch
// of a chunk the peers cannot bring in time.
#include <utility>

#include "sdk/config.h"
#include "sdk/lifetime.h"
#include "sdk/log.h"
#include "sdk/settings.h"
#include "session/play/play_stream.h"
#include "session/stats/play_events.h"

namespace lumora {

// Peers carry the stream from here on; the edge keeps feeding the player
// until they keep up with it, so the player never waits for the switch.
void PlayStream::enter_multi_phase() {
  log_state("enter multi phase.\n");
  handover_ = orvo_ != nullptr;
  handover_start_ms_ = now_ms();
  video_tags_since_sample_ = 0;
}

void PlayStream::peers_delivered(uint32_t chunk_id) {
  if (closed_ || !handover_) return;
  // The peers rebuilt the chunk the edge just gave, or a later one: the
  // next comes from them about as soon as the edge would bring it.
  if (chunk_id + 1 >= reorder_.need_chunk_id()) end_handover();
}

void PlayStream::end_handover() {
  if (!handover_) return;
  handover_ = false;
  log_state("the peers keep up after %lld ms: the edge stops.\n",
            static_cast<long long>(now_ms() - handover_start_ms_));
  drop(orvo_);
}

int PlayStream::start_p2p_session() {
  std::unique_ptr<P2pSession> session = P2pSession::create(*this, *this, stream_url_);
  if (!session) return -1;
  if (session->init() != 0) {
    session->close();
    retire(session);
    return -1;
  }
  session->set_rendezvous(peer_list_.rendezvous_address, peer_list_.rendezvous_port);
  p2p_ = std::move(session);
  return 0;
}

P2pSession* PlayStream::use_unbound_peers() {
  if (closed_ || phase_ != PlayPhase::kSingle || p2p_) return nullptr;
  p2p_ = P2pSession::create(*this, *this, stream_url_);
  if (!p2p_) return nullptr;
  raise(PlayEvent::kMultiTimer);
  raise(PlayEvent::kMultiTestPassed);
  end_handover();
  return phase_ == PlayPhase::kMulti ? p2p_.get() : nullptr;
}

// Whatever ended the session (even a source switch that a peer announced),
// the play keeps its position: the edge is asked for the chunk the player
// needs next. Only the edge can say that the play cannot go on from there:
// with another uid, or a first chunk beyond that one (play_stream_edge.cpp),
// and then the play restarts at the edge's key frame. So a peer can make
// the play leave the peers, never make it repeat what the player has.
void PlayStream::p2p_over(bool /*forget_position*/) {
  if (closed_ || !p2p_) return;
  // Why the session ended, in its words, else why the CDN carries the stream.
  const std::string why = *p2p_->exit_reason() ? p2p_->exit_reason() : cdn_reason_name(cdn_reason_);
  drop(p2p_);
  end_rescue();
  handover_ = false;
  emit_source_failed(play_id_, StreamSource::kPeers, why);
  raise(PlayEvent::kP2pFailed, why);
}

int64_t PlayStream::player_wait_ms() const {
  const StallMeter& m = writer_.stalls();
  return m.writes() == 0 ? -1 : now_ms() - m.last_write_ms();
}

bool PlayStream::rescue_chunk(uint32_t chunk_id) {
  if (closed_ || !settings().p2p_edge_rescue || phase_ != PlayPhase::kMulti || orvo_) return false;
  if (rescue_) {
    if (now_ms() - rescue_start_ms_ < kRescueLimitMs) return false;
    log_state("edge fetch of chunk %u brought nothing in %lld ms.\n", rescue_chunk_id_,
              static_cast<long long>(kRescueLimitMs));
    end_rescue();
  }
  OrvoSource::Options options;
  options.need_chunk_id = chunk_id;
  options.ppc = ppc_;
  options.psize = psize_;
  // The same timeline: its tags continue the ones the player has.
  rescue_ = OrvoSource::start(stream_url_, options, *this, *this);
  if (!rescue_) return false;
  rescue_chunk_id_ = chunk_id;
  rescue_start_ms_ = now_ms();
  return true;
}

void PlayStream::on_rescue_chunk(std::unique_ptr<Chunk> chunk) {
  const uint32_t id = chunk->chunk_id;
  if (offer_chunk(std::move(chunk)) != 0 && !closed_) {
    // Not a chunk the play can use: the fetch is no help.
    end_rescue();
    return;
  }
  // It brought the chunk, or the edge no longer holds it.
  if (!closed_ && id >= rescue_chunk_id_) end_rescue();
}

void PlayStream::end_rescue() { drop(rescue_); }

}  // namespace lumora
