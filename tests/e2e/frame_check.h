// What the player got against the stream itself, frame by frame: a lab
// peer started with --log-tags prints every audio and video frame of the
// edge's stream as it pulls it ("[peer] tag TYPE TS HASH", the hash of the
// tag's body), and the player keeps the same hash of each tag it got. The
// SDK rewrites timestamps, not bodies, so a frame of the player whose body
// is no frame of its track in the stream is a corrupted frame.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "e2e/p2p_player.h"

namespace lumora::e2e {

// The stream's frames from a --log-tags log: body hashes per track.
struct StreamFrames {
  std::unordered_set<uint64_t> hashes[2];  // audio, video
  size_t video = 0;                        // video frames listed
};

inline StreamFrames stream_frames(const std::string& log) {
  StreamFrames s;
  const std::string mark = "[peer] tag ";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    const char* p = log.c_str() + at + mark.size();
    char* end = nullptr;
    long type = strtol(p, &end, 10);
    strtoul(end, &end, 10);  // the timestamp: the player's are rewritten
    uint64_t hash = strtoull(end, &end, 16);
    if (*end != '\n' || (type != 8 && type != 9)) continue;  // a line still being written
    s.hashes[type == 9].insert(hash);
    s.video += type == 9;
  }
  return s;
}

struct FrameCheck {
  size_t checked = 0;    // player frames looked at
  size_t corrupted = 0;  // of those, bodies the stream never had
  // Frames of a track before its first true one: the stream's list starts
  // after them, they are not judged (the peer pulls before the play starts,
  // so this stays 0).
  size_t before_list = 0;
  std::string first_corrupted;
};

inline FrameCheck check_frames(const std::vector<TagSeen>& tags, const StreamFrames& stream) {
  FrameCheck c;
  bool started[2] = {false, false};
  size_t n = 0;
  for (const TagSeen& t : tags) {
    if (!t.frame) continue;
    const int track = t.type == 9;
    ++n;
    bool known = stream.hashes[track].count(t.hash) > 0;
    if (!started[track] && !known) {
      ++c.before_list;
      continue;
    }
    started[track] = true;
    ++c.checked;
    if (known) continue;
    if (c.corrupted++ == 0)
      c.first_corrupted = std::string(track ? "video" : "audio") + " frame at " + std::to_string(t.ts) +
                          " ms (frame " + std::to_string(n) + " of the player)";
  }
  return c;
}

}  // namespace lumora::e2e
