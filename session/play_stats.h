// The plays' statistics for lumora_get_stats: every live play registers
// here when it is made and leaves when it closes. The worker thread
// publishes a snapshot of each (lumora_play_stats) when it registers and
// then every kRefreshMs; any thread copies the snapshots under the
// registry's lock, so a player thread never touches a play. The
// snapshot is filled from what the play computes for its log lines and
// reports (play_stream_stats.cpp), not computed again.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "lumora/lumora_c.h"
#include "sdk/event.h"
#include "session/play_phases.h"

namespace lumora {

class PlayController;
class PlayStream;

// What the registry keeps of one play besides its snapshot.
struct play_stats_marks {
  int64_t registered_ms = 0;  // now_ms() at registration
  int last_error = LUMORA_ERROR_NONE;
  uint32_t errors = 0;
  int64_t last_error_ms = 0;  // now_ms() of the last failure
};

// Fills `out` (all but id and url) from the play's own state (worker thread).
void fill_play_stats(const PlayStream& play, const play_stats_marks& marks, lumora_play_stats* out);

class PlayStatsRegistry {
 public:
  static constexpr int kRefreshMs = 200;

  PlayStatsRegistry();
  PlayStatsRegistry(const PlayStatsRegistry&) = delete;
  PlayStatsRegistry& operator=(const PlayStatsRegistry&) = delete;

  // --- worker thread ---
  // A new play: listed with a first snapshot; the refresh timer runs while
  // any play is listed.
  void add(const PlayStream& play);
  // A closed play leaves the list (nothing when not listed).
  void remove(const PlayStream& play);
  // The loopback URL the player opened, known to the play's maker.
  void set_local_url(const PlayController& play, const std::string& url);
  // A phase event of a play: the failures of a source are counted.
  void note_event(const PlayStream& play, PlayEvent event);
  // Fills every snapshot again.
  void refresh();

  // --- any thread ---
  // plays_alive, play_count and plays[] of `out` (the oldest plays first).
  void copy(lumora_stats* out) const;

 private:
  struct Entry {
    const PlayStream* play = nullptr;
    play_stats_marks marks;
    lumora_play_stats snapshot{};
  };
  Entry* find(const PlayStream& play);
  static int on_refresh(lm_loop* loop, lm_timer* t, int);

  mutable std::mutex lock_;
  std::vector<Entry> entries_;  // under lock_; written by the worker thread only
  uint64_t next_id_ = 1;
  lm_timer timer_;
};

// The process's registry; never destroyed (the worker may outlive exit).
PlayStatsRegistry& play_stats();

}  // namespace lumora
