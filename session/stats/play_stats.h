// The plays' statistics for lumora_get_stats: every live play registers
// here when it is made and leaves when it closes. The worker thread asks
// each play for a snapshot (PlaySnapshot) when it registers and then every
// kRefreshMs; any thread copies the snapshots under the registry's lock, so
// a player thread never touches a play. A play that leaves is filled one
// last time and kept, with the last kMaxEnded others that ended, as its
// final figures. A play fills its snapshot from what
// it computes for its log lines and reports, not computed again. The app
// turns snapshots into the C interface's records.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/event.h"
#include "session/source/play_phases.h"
#include "session/source/play_source.h"

namespace lumora {

// The source that carries the stream.
enum class StreamSource { kNone, kEdge, kOrigin, kPeers };
// The source whose failure last moved the play on.
enum class SourceFailure { kNone, kEdge, kPeers };

// One play as the statistics show it.
struct PlaySnapshot {
  uint64_t id = 0;      // 1, 2, ... in the order plays register
  std::string url;      // the loopback URL the player opened
  PlayPhase phase = PlayPhase::kNone;
  StreamSource source = StreamSource::kNone;
  uint64_t cdn_bytes = 0;
  uint64_t p2p_bytes = 0;
  uint64_t waste_bytes = 0;
  uint64_t player_bytes = 0;
  uint32_t peers_in_test = 0;
  uint32_t peers_in_use = 0;
  uint32_t redundancy = 0;
  uint32_t errors = 0;  // source failures so far
  double fps = 0;
  SourceFailure last_error = SourceFailure::kNone;
  uint64_t last_error_ms = 0;  // play age when it happened
  // The last source whose stream ended, and how (none: no source ended yet).
  StreamSource ended_source = StreamSource::kNone;
  SourceEnd end = SourceEnd::kEnded;
  uint64_t age_ms = 0;         // play age at this snapshot
  // The waits between two writes to the player: the longest, and how many
  // passed 500 ms.
  uint64_t longest_gap_ms = 0;
  uint32_t gaps_over_500ms = 0;
  // The peers' bytes by class (their sum is what the UDP socket received),
  // and the bytes of chunks fetched from the edge in the multi phase.
  uint64_t peer_useful_bytes = 0;
  uint64_t peer_duplicate_bytes = 0;
  uint64_t peer_late_bytes = 0;
  uint64_t peer_test_bytes = 0;
  uint64_t peer_overhead_bytes = 0;
  uint64_t rescue_bytes = 0;
};

// What a play gives the registry (implemented by the play's controller).
class PlayStatsSource {
 public:
  virtual ~PlayStatsSource() = default;
  // Fills the figures the play itself keeps: phase, source, bytes, peers,
  // redundancy and frame rate (worker thread).
  virtual void fill_stats(PlaySnapshot* out) const = 0;
};

class PlayStatsRegistry {
 public:
  static constexpr int kRefreshMs = 200;
  // Plays copied out at most (the C interface's array).
  static constexpr size_t kMaxCopied = 16;
  // Ended plays kept (the oldest leaves when another ends).
  static constexpr size_t kMaxEnded = 16;

  PlayStatsRegistry();
  PlayStatsRegistry(const PlayStatsRegistry&) = delete;
  PlayStatsRegistry& operator=(const PlayStatsRegistry&) = delete;

  // --- worker thread ---
  // A new play: listed with a first snapshot; the refresh timer runs while
  // any play is listed. The play's id.
  uint64_t add(const PlayStatsSource& play);
  // A closed play leaves the list (false when not listed): its snapshot is
  // filled a last time, kept among the ended plays and, when `final_out`
  // is given, copied there.
  bool remove(const PlayStatsSource& play, PlaySnapshot* final_out = nullptr);
  // The loopback URL the player opened, known to the play's maker.
  void set_local_url(const PlayStatsSource& play, const std::string& url);
  // That URL ("" when the play is not listed or its URL is not known).
  std::string local_url(const PlayStatsSource& play) const;
  // A phase event of a play: the failures of a source are counted.
  void note_event(const PlayStatsSource& play, PlayEvent event);
  // A source of the play ended, as `end` says.
  void note_source_end(const PlayStatsSource& play, StreamSource source, SourceEnd end);
  // Fills every snapshot again.
  void refresh();

  // --- any thread ---
  // How many plays are listed, and the snapshots of the oldest ones (at
  // most kMaxCopied) into `out`; when `ended` is given, the final
  // snapshots of the plays that ended last (at most kMaxEnded, oldest
  // first) into it, under the same lock.
  size_t copy(std::vector<PlaySnapshot>* out, std::vector<PlaySnapshot>* ended = nullptr) const;

 private:
  struct Entry {
    const PlayStatsSource* play = nullptr;
    int64_t registered_ms = 0;  // now_ms() at registration
    int64_t last_error_ms = 0;  // now_ms() of the last failure
    PlaySnapshot snapshot;
  };
  Entry* find(const PlayStatsSource& play);
  const Entry* find(const PlayStatsSource& play) const;
  static void fill(Entry* e);
  static int on_refresh(Loop* loop, Timer* t, int);

  mutable std::mutex lock_;
  std::vector<Entry> entries_;  // under lock_; written by the worker thread only
  std::deque<PlaySnapshot> ended_;  // the same; at most kMaxEnded, oldest first
  uint64_t next_id_ = 1;
  Timer timer_;
};

// The process's registry; never destroyed (the worker may outlive exit).
PlayStatsRegistry& play_stats();

}  // namespace lumora
