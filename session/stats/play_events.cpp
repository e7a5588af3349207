#include "session/stats/play_events.h"

#include <atomic>

namespace lumora {

namespace {

std::atomic<PlayEventListener> g_listener{nullptr};

}  // namespace

void set_play_event_listener(PlayEventListener listener) { g_listener.store(listener, std::memory_order_release); }

bool play_events_listened() { return g_listener.load(std::memory_order_relaxed) != nullptr; }

void emit_play_event(const PlayEventRecord& event) {
  PlayEventListener listener = g_listener.load(std::memory_order_acquire);
  if (listener) listener(event);
}

void emit_play_started(uint64_t play_id, const std::string& url) {
  if (!play_events_listened()) return;
  PlayEventRecord e;
  e.kind = PlayEventKind::kPlayStarted;
  e.play_id = play_id;
  e.url = url;
  emit_play_event(e);
}

void emit_phase_changed(uint64_t play_id, PlayPhase from, PlayPhase to, const std::string& reason) {
  if (!play_events_listened()) return;
  PlayEventRecord e;
  e.kind = PlayEventKind::kPhaseChanged;
  e.play_id = play_id;
  e.from = from;
  e.to = to;
  e.reason = reason;
  emit_play_event(e);
}

void emit_source_failed(uint64_t play_id, StreamSource source, const std::string& reason) {
  if (!play_events_listened()) return;
  PlayEventRecord e;
  e.kind = PlayEventKind::kSourceFailed;
  e.play_id = play_id;
  e.source = source;
  e.reason = reason;
  emit_play_event(e);
}

void emit_peer_event(PlayEventKind kind, uint64_t play_id, const std::string& peer_id, const char* peer_type,
                     const char* reason) {
  if (!play_events_listened()) return;
  PlayEventRecord e;
  e.kind = kind;
  e.play_id = play_id;
  e.peer_id = peer_id;
  e.peer_type = peer_type ? peer_type : "";
  e.reason = reason ? reason : "";
  emit_play_event(e);
}

void emit_play_ended(uint64_t play_id, const PlaySnapshot& final_snapshot, const std::string& reason) {
  if (!play_events_listened()) return;
  PlayEventRecord e;
  e.kind = PlayEventKind::kPlayEnded;
  e.play_id = play_id;
  e.reason = reason;
  e.snapshot = &final_snapshot;
  emit_play_event(e);
}

const char* peer_out_reason_name(PeerOutReason reason) {
  switch (reason) {
    case PeerOutReason::kNone:
      return "lost";
    case PeerOutReason::kSpeed:
      return "too slow";
    case PeerOutReason::kUidMismatch:
      return "uid mismatch";
    case PeerOutReason::kFarSideClosed:
      return "far side closed";
  }
  return "unknown";
}

const char* multi_exit_reason_name(MultiExitReason reason) {
  switch (reason) {
    case MultiExitReason::kFrameRateLow:
      return "frame rate low";
    case MultiExitReason::kNoPeerLeft:
      return "no peer left";
    case MultiExitReason::kNoBkjPeer:
      return "no bkj peer";
  }
  return "unknown";
}

const char* cdn_reason_name(CdnReason reason) {
  switch (reason) {
    case CdnReason::kNone:
      return "none";
    case CdnReason::kRendezvous:
      return "rendezvous";
    case CdnReason::kPeersUnderTest:
      return "peers under test";
    case CdnReason::kPeerUidMismatch:
      return "peer uid mismatch";
    case CdnReason::kPeerConnectFailed:
      return "peer connect failed";
    case CdnReason::kPeerTooSlow:
      return "peer too slow";
    case CdnReason::kP2pFrameRateLow:
      return "p2p frame rate low";
    case CdnReason::kNoPeerToTest:
      return "no peer to test";
    case CdnReason::kMultiModeOff:
      return "multi mode off";
    case CdnReason::kNotInDomainList:
      return "not in domain list";
  }
  return "unknown";
}

}  // namespace lumora
