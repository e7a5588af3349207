// The phases of a play and the one table of how it moves between them.
// The controller looks every move up here; a move the table does not name
// does not happen.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lumora {

enum class PlayPhase {
  kNone,        // created, not begun
  kMultiTest,  // the P2P session runs beside the edge and is measured
  kMulti,       // peers carry the stream
  kSingle,      // the CDN edge (orvo) carries the stream
  kFlv,         // the origin's HTTP FLV stream; final
};

enum class PlayEvent {
  kBeginListed,         // begin(): the URL is in domain_list
  kBeginFlvOnly,       // begin(): listed, but http_flv_only is set
  kBeginNotListed,     // begin(): the URL is in no domain_list entry
  kOrvoFailed,          // the edge's pull failed or could not start
  kMultiTimer,          // the multi timer fired and the P2P session started
  kMultiTestPassed,    // a tested peer keeps up with the stream's rate
  kP2pFailed,           // the P2P session ended
};

// What the controller does on a move.
enum class PhaseAction {
  kStartOrvo,          // enter the single phase: start the edge's pull
  kStartOrigin,        // enter the flv phase: start the origin's stream
  kStartOriginNotListed,  // the same, its bytes counted as "not in domain_list"
  kStartMultiTest,    // enter the multi test phase
  kUsePeers,           // enter the multi phase
};

struct PhaseMove {
  PlayPhase from;
  PlayEvent event;
  PlayPhase to;
  PhaseAction action;
};

inline constexpr PhaseMove kPhaseMoves[] = {
    {PlayPhase::kNone, PlayEvent::kBeginListed, PlayPhase::kSingle, PhaseAction::kStartOrvo},
    {PlayPhase::kNone, PlayEvent::kBeginFlvOnly, PlayPhase::kFlv, PhaseAction::kStartOrigin},
    {PlayPhase::kNone, PlayEvent::kBeginNotListed, PlayPhase::kFlv, PhaseAction::kStartOriginNotListed},
    {PlayPhase::kSingle, PlayEvent::kOrvoFailed, PlayPhase::kFlv, PhaseAction::kStartOrigin},
    {PlayPhase::kSingle, PlayEvent::kMultiTimer, PlayPhase::kMultiTest, PhaseAction::kStartMultiTest},
    // The P2P session's moves.
    {PlayPhase::kMultiTest, PlayEvent::kOrvoFailed, PlayPhase::kFlv, PhaseAction::kStartOrigin},
    {PlayPhase::kMultiTest, PlayEvent::kMultiTestPassed, PlayPhase::kMulti, PhaseAction::kUsePeers},
    {PlayPhase::kMultiTest, PlayEvent::kP2pFailed, PlayPhase::kSingle, PhaseAction::kStartOrvo},
    {PlayPhase::kMulti, PlayEvent::kP2pFailed, PlayPhase::kSingle, PhaseAction::kStartOrvo},
};

// The move for `event` in phase `from`; null when there is none.
const PhaseMove* find_phase_move(PlayPhase from, PlayEvent event);

const char* phase_name(PlayPhase phase);
// A short name of an event ("orvo failed", ...), for the host's events.
const char* play_event_name(PlayEvent event);

// A stream URL is eligible for orvo and P2P when it is at least 7
// characters long and contains one of the entries.
bool in_domain_list(const std::string& url, const std::vector<std::string>& domains);

// The event begin() raises for a stream URL under the configuration.
PlayEvent begin_event(bool listed, bool http_flv_only);

}  // namespace lumora
