// What happens to the plays, as it happens, for the host: a play starts,
// changes phase, loses a source, connects or drops a peer, ends. The parts
// where those things happen emit one typed record each; one listener (the
// app installs it) gets them. Records are emitted on the worker thread
// only; with no listener an emit costs one atomic load, and the emitters
// build no text before play_events_listened() says someone listens.
#pragma once

#include <cstdint>
#include <string>

#include "session/source/play_phases.h"
#include "session/stats/play_stats.h"
#include "session/stats/reports.h"
#include "session/stats/traffic_stats.h"

namespace lumora {

enum class PlayEventKind {
  kPlayStarted,    // play_id, url
  kPhaseChanged,   // from, to, reason
  kSourceFailed,   // source, reason
  kPeerConnected,  // peer_id, peer_type
  kPeerDropped,    // peer_id, peer_type, reason
  kPlayEnded,      // reason, snapshot: the play's final figures
};

struct PlayEventRecord {
  PlayEventKind kind = PlayEventKind::kPlayStarted;
  uint64_t play_id = 0;
  std::string url;
  PlayPhase from = PlayPhase::kNone;
  PlayPhase to = PlayPhase::kNone;
  StreamSource source = StreamSource::kNone;
  std::string reason;
  std::string peer_id;
  std::string peer_type;                  // "bkj" or "skj"
  const PlaySnapshot* snapshot = nullptr;  // kPlayEnded
};

// Called on the worker thread for each record, one at a time.
using PlayEventListener = void (*)(const PlayEventRecord& event);

// Installs the listener (null: none). Any thread; a record being handed to
// the former listener may still reach it, so the listener itself decides
// whether it still wants records.
void set_play_event_listener(PlayEventListener listener);
// Whether a listener is installed (cheap: check it before building a record).
bool play_events_listened();
// Hands the record to the listener, if any (worker thread).
void emit_play_event(const PlayEventRecord& event);

// The emitters' short forms; each does nothing without a listener.
void emit_play_started(uint64_t play_id, const std::string& url);
void emit_phase_changed(uint64_t play_id, PlayPhase from, PlayPhase to, const std::string& reason);
void emit_source_failed(uint64_t play_id, StreamSource source, const std::string& reason);
void emit_peer_event(PlayEventKind kind, uint64_t play_id, const std::string& peer_id, const char* peer_type,
                     const char* reason);
void emit_play_ended(uint64_t play_id, const PlaySnapshot& final_snapshot, const std::string& reason);

// Short names of the reasons, for the records' reason texts.
const char* peer_out_reason_name(PeerOutReason reason);
const char* multi_exit_reason_name(MultiExitReason reason);
const char* cdn_reason_name(CdnReason reason);

}  // namespace lumora
