#include "session/source/play_phases.h"

namespace lumora {

const PhaseMove* find_phase_move(PlayPhase from, PlayEvent event) {
  for (const PhaseMove& m : kPhaseMoves)
    if (m.from == from && m.event == event) return &m;
  return nullptr;
}

const char* phase_name(PlayPhase phase) {
  switch (phase) {
    case PlayPhase::none:
      return "none";
    case PlayPhase::multi_test:
      return "multi test";
    case PlayPhase::multi:
      return "multi";
    case PlayPhase::single:
      return "single";
    case PlayPhase::flv:
      return "flv";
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
  if (!listed) return PlayEvent::begin_not_listed;
  return http_flv_only ? PlayEvent::begin_flv_only : PlayEvent::begin_listed;
}

}  // namespace lumora
