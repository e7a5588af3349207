// The parts of lumora-rtmfp-probe that its modes share: the event loop and
// one RTMFP context (with its timer table), and the modes' entry points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rtmfp/context.h"

struct event_base;

namespace lumora::probe {

struct Probe {
  event_base* base = nullptr;
  rtmfp::Context context;
  bool done = false;
};

// Ends the event loop after the current callback.
void stop(Probe* p);
const char* event_name(int event);
// An rtmfp:// URL (kept as its bytes) or a 64-hex peer id (as 32 bytes).
bool parse_epd(const std::string& text, std::vector<uint8_t>* epd);

struct SendOptions {
  uint64_t bytes = 0;
  size_t message_bytes = 16384;  // payload bytes per data message
  int timeout_seconds = 600;     // bounds the whole run
  double progress_seconds = 1;   // interval of the progress lines
};

struct NetConnOptions {
  std::string bind = "0.0.0.0:0";  // the probe's own socket
  uint64_t timeout_ms = 15000;       // bounds the whole run
};

struct FloodOptions {
  std::string first_source = "127.0.0.10";  // the sources count on from it
  uint32_t source_count = 200;
  double rate = 200;           // sessions asked a second
  uint64_t sessions = 4000;    // in all
  double seconds = 60;         // bounds the whole run
};

// listen --sink: runs until SIGINT or SIGTERM; 0, or 1 when it cannot bind.
int run_sink(Probe& p, const char* address);
// send: 0 only when the sink confirmed the count and the hash.
int run_send(Probe& p, const char* address, const std::vector<uint8_t>& epd, const SendOptions& options);
// connect --netconn: 0 only when the Connector reached its ready state (9).
int run_net_conn(Probe& p, const char* address, const std::vector<uint8_t>& target, const NetConnOptions& options);
// flood: 0 when every source address could be bound, whatever the far end
// did; the last line counts the sessions asked, established and held.
int run_flood(Probe& p, const char* address, const std::vector<uint8_t>& epd, const FloodOptions& options);

}  // namespace lumora::probe
