// The phases of a play and the one table of how it moves between them.
// The controller looks every move up here; a move the table does not name
// does not happen.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lumora {

// cdn_reason of a stream URL that matches no domain_list entry.
constexpr int kCdnReasonNotInDomainList = 9;

enum class PlayPhase {
  none,        // created, not begun
  multi_test,  // the P2P session runs beside the edge and is measured
  multi,       // peers carry the stream
  single,      // the CDN edge (orvo) carries the stream
  flv,         // the origin's HTTP FLV stream; final
};

enum class PlayEvent {
  begin_listed,         // begin(): the URL is in domain_list
  begin_flv_only,       // begin(): listed, but http_flv_only is set
  begin_not_listed,     // begin(): the URL is in no domain_list entry
  orvo_failed,          // the edge's pull failed or could not start
  multi_timer,          // the multi timer fired and the P2P session started
  multi_test_passed,    // a tested peer keeps up with the stream's rate
  p2p_failed,           // the P2P session ended
};

// What the controller does on a move.
enum class PhaseAction {
  start_orvo,          // enter the single phase: start the edge's pull
  start_origin,        // enter the flv phase: start the origin's stream
  start_origin_cdn9,   // the same, its bytes counted under cdn_reason 9
  start_multi_test,    // enter the multi test phase
  use_peers,           // enter the multi phase
};

struct PhaseMove {
  PlayPhase from;
  PlayEvent event;
  PlayPhase to;
  PhaseAction action;
};

inline constexpr PhaseMove kPhaseMoves[] = {
    {PlayPhase::none, PlayEvent::begin_listed, PlayPhase::single, PhaseAction::start_orvo},
    {PlayPhase::none, PlayEvent::begin_flv_only, PlayPhase::flv, PhaseAction::start_origin},
    {PlayPhase::none, PlayEvent::begin_not_listed, PlayPhase::flv, PhaseAction::start_origin_cdn9},
    {PlayPhase::single, PlayEvent::orvo_failed, PlayPhase::flv, PhaseAction::start_origin},
    {PlayPhase::single, PlayEvent::multi_timer, PlayPhase::multi_test, PhaseAction::start_multi_test},
    // The P2P session's moves.
    {PlayPhase::multi_test, PlayEvent::orvo_failed, PlayPhase::flv, PhaseAction::start_origin},
    {PlayPhase::multi_test, PlayEvent::multi_test_passed, PlayPhase::multi, PhaseAction::use_peers},
    {PlayPhase::multi_test, PlayEvent::p2p_failed, PlayPhase::single, PhaseAction::start_orvo},
    {PlayPhase::multi, PlayEvent::p2p_failed, PlayPhase::single, PhaseAction::start_orvo},
};

// The move for `event` in phase `from`; null when there is none.
const PhaseMove* find_phase_move(PlayPhase from, PlayEvent event);

const char* phase_name(PlayPhase phase);

// A stream URL is eligible for orvo and P2P when it is at least 7
// characters long and contains one of the entries.
bool in_domain_list(const std::string& url, const std::vector<std::string>& domains);

// The event begin() raises for a stream URL under the configuration.
PlayEvent begin_event(bool listed, bool http_flv_only);

}  // namespace lumora
