/*
 * Reads ffmpeg's key=value progress output and formats the demo's status line. Lines are fed one
 * at a time: values gather in pending, and the line with the key "progress" closes a block and
 * copies it to done, so a reader of done sees no half-filled block. The formatting functions keep
 * no state.
 */
#include "demo_progress.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace demo {

// True only when a block is complete. Unknown keys and lines without "=" are skipped, and pending
// is not cleared between blocks, so a key missing from one keeps its last value.
bool progress_line(const std::string& line, Progress* pending, Progress* done) {
  size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  std::string key = line.substr(0, eq);
  const char* value = line.c_str() + eq + 1;
  if (key == "frame") {
    pending->frames = strtoll(value, nullptr, 10);
  } else if (key == "out_time_us") {
    // "N/A" before the first frame, and ffmpeg may print a negative start.
    long long us = strtoll(value, nullptr, 10);
    pending->seconds = us > 0 ? static_cast<double>(us) / 1e6 : 0;
  } else if (key == "speed") {
    pending->speed = strtod(value, nullptr);  // "1.01x"; "N/A" reads 0
  } else if (key == "progress") {
    pending->ended = strcmp(value, "end") == 0;
    *done = *pending;
    return true;
  }
  return false;
}

std::string format_bytes(uint64_t bytes) {
  char text[32];
  if (bytes >= 1000000)
    snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / 1e6);
  else if (bytes >= 1000)
    snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1e3);
  else
    snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  return text;
}

std::string format_clock(double seconds) {
  // Rounding to tenths before splitting lets the carry reach the minutes: 59.96 s becomes 600
  // tenths and prints 00:01:00.0, not 60 seconds.
  auto tenths = static_cast<long long>(seconds * 10 + 0.5);
  char text[32];
  snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%lld", tenths / 36000, tenths / 600 % 60,
           tenths / 10 % 60, tenths % 10);
  return text;
}

double p2p_share(uint64_t cdn, uint64_t p2p) {
  uint64_t all = cdn + p2p;
  // Before the first byte the share is 0 instead of a division by zero; 300 bytes from the CDN and
  // 100 from peers give 25.
  return all == 0 ? 0 : static_cast<double>(p2p) * 100 / static_cast<double>(all);
}

std::string status_line(const Status& s) {
  char rate[32];
  if (s.kbit_s < 0)
    snprintf(rate, sizeof rate, "- kbit/s");
  else
    snprintf(rate, sizeof rate, "%.0f kbit/s", s.kbit_s);
  // A negative count means unknown and shows as "-", so it differs from a real 0.
  auto count = [](int n) { return n < 0 ? std::string("-") : std::to_string(n); };
  char text[320];
  snprintf(text, sizeof text,
           "%-10s %s  %lld frames  %s  CDN %s  P2P %s (%.1f%%)  peers %s testing, %s in use  redundancy %s  "
           "waste %s",
           s.phase.c_str(), format_clock(s.seconds).c_str(), static_cast<long long>(s.frames), rate,
           format_bytes(s.cdn).c_str(), format_bytes(s.p2p).c_str(), p2p_share(s.cdn, s.p2p),
           count(s.peers_in_test).c_str(), count(s.peers_in_use).c_str(), count(s.redundancy).c_str(),
           s.waste < 0 ? "-" : format_bytes(static_cast<uint64_t>(s.waste)).c_str());
  return text;
}

}  // namespace demo
