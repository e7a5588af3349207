// The controller of one play, as its owner (the player service) sees it.
// One exists per player request for an FLV stream. It picks the first
// phase, runs the sources, and ends by telling its owner, which retires it.
#pragma once

#include <memory>
#include <string>

#include "http/player_connection.h"
#include "sdk/lifetime.h"
#include "session/stats/play_stats.h"

namespace lumora {

class PlayController;

// Implemented by the player service.
class PlayOwner {
 public:
  virtual ~PlayOwner() = default;
  // The play is over (the player went away or no source is left). The
  // controller is closed already; the owner retires it. May come from
  // inside begin().
  virtual void on_play_end(PlayController& play) = 0;
};

// Each play lists itself with the statistics (play_stats.h).
class PlayController : public Retirable, public PlayStatsSource {
 public:
  // A new controller for the stream URL ("http://host/app/stream.flv"),
  // owning the player connection; null when memory runs out (logged, the
  // connection closed). Nothing starts before begin().
  static std::unique_ptr<PlayController> create(std::string stream_url,
                                                std::unique_ptr<PlayerConnection> player,
                                                PlayOwner& owner);

  // The one entry point: chooses the first phase from the configuration
  // (the origin's stream for URLs outside domain_list or with
  // http_flv_only, otherwise the edge) and starts it.
  virtual void begin() = 0;
  // Stops everything the play owns; no callback comes afterwards.
  // Idempotent.
  virtual void close() = 0;
};

// Controllers alive (worker thread). When the last one goes, the freed
// memory of the plays is handed back to the system.
int live_play_count();

}  // namespace lumora
