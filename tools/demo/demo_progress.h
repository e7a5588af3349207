// What the demo shows while the player runs: ffmpeg's -progress blocks and
// the status line built from them and the traffic counters.
#pragma once

#include <cstdint>
#include <string>

namespace demo {

// One block of ffmpeg's -progress output ("key=value" lines ending with
// "progress=continue" or "progress=end").
struct Progress {
  int64_t frames = 0;       // frames decoded ("frame")
  double seconds = 0;       // stream time reached ("out_time_us")
  double speed = 0;         // realtime factor ("speed", 0 when N/A)
  bool ended = false;       // "progress=end"
};

// Feeds one line. At the line that closes a block, copies the block into
// `done` and returns true; `pending` collects the block meanwhile.
bool progress_line(const std::string& line, Progress* pending, Progress* done);

// "1.23 MB", "456 KB", "789 B".
std::string format_bytes(uint64_t bytes);
// "00:01:02.3".
std::string format_clock(double seconds);

// Everything the status line and the summary show.
struct Status {
  std::string phase;   // as the SDK last announced it, or as the lab saw it
  double seconds = 0;  // stream time the player has decoded
  int64_t frames = 0;
  double kbit_s = -1;  // the player's input rate, -1 when unknown
  uint64_t cdn = 0, p2p = 0;  // the play's bytes by source
  // Peer connections under test and in use, the piece redundancy and the
  // bytes received but of no use; -1 while there is no play.
  int peers_in_test = -1, peers_in_use = -1, redundancy = -1;
  int64_t waste = -1;
};
std::string status_line(const Status& s);
// P2P bytes as a percentage of all stream bytes, 0 when there are none.
double p2p_share(uint64_t cdn, uint64_t p2p);

}  // namespace demo
