#include "session/source/play_phases.h"

namespace lumora {

const PhaseMove* find_phase_move(PlayPhase from, PlayEvent event) {
  for (const PhaseMove& m : kPhaseMoves)
    if (m.from == from && m.event == event) return &m;
  return nullptr;
}

const char* phase_name(PlayPhase phase) {
  switch (phase) {
    case PlayPhase::kNone:
      return "none";
    case PlayPhase::kMultiTest:
      return "multi test";
    case PlayPhase::kMulti:
      return "multi";
    case PlayPhase::kSingle:
      return "single";
    case PlayPhase::kFlv:
      return "flv";
  }
  return "unknown";
}

const char* play_event_name(PlayEvent event) {
  switch (event) {
    case PlayEvent::kBeginListed:
      return "begin listed";
    case PlayEvent::kBeginFlvOnly:
      return "begin flv only";
    case PlayEvent::kBeginNotListed:
      return "begin not listed";
    case PlayEvent::kOrvoFailed:
      return "orvo failed";
    case PlayEvent::kMultiTimer:
      return "multi timer";
    case PlayEvent::kMultiTestPassed:
      return "multi test passed";
    case PlayEvent::kP2pFailed:
      return "p2p failed";
  }
  return "unknown";
}

bool in_domain_list(const std::string& url, const std::vector<std::string>& domains) {
  if (url.size() < 7) return false;
  for (const std::string& d : domains)
    if (url.find(d) != std::string::npos) return true;
  return false;
}

PlayEvent begin_event(bool listed, bool http_flv_only) {
  if (!listed) return PlayEvent::kBeginNotListed;
  return http_flv_only ? PlayEvent::kBeginFlvOnly : PlayEvent::kBeginListed;
}

}  // namespace lumora
