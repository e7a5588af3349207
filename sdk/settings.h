// Deployment settings compiled into the library (see cmake/settings.cmake).
// Read on any thread; tests change them in-process before starting the SDK.
#pragma once

#include <cstdint>
#include <string>

namespace lumora {

struct Settings {
  std::string tracker_service;       // base URL of the tracker service
  std::string http_dns;              // base URL of the HTTP-DNS service
  std::string seed_tracker;          // base URL of the seed tracker
  std::string mona_probe_domain;     // the "d" parameter of the rendezvous query
  std::string report_base;           // base URL of the report endpoints
  std::string domain;                // default domain_list entry
  std::string rendezvous_address;    // built-in rendezvous server address
  std::string rewrite_host_pattern;  // URLs containing it are rewritten
  std::string swf_host;              // host of swfUrl/pageUrl in the peer dialogue
  std::string rtmfp_default_key_hex; // default RTMFP session key, 32 hex digits
  // RHello limits (per second, 0 = no limit; and the burst): per host, total.
  uint32_t rtmfp_rhello_host_rate;
  uint32_t rtmfp_rhello_host_burst;
  uint32_t rtmfp_rhello_total_rate;
  uint32_t rtmfp_rhello_total_burst;
  // Bounds of the local server.
  uint32_t max_player_connections;  // open at once
  uint32_t max_plays;               // alive at once
  uint32_t player_backlog_bytes;    // output waiting for one player
  uint32_t player_backlog_seconds;  // the same in seconds of stream
  // In the multi phase, a chunk the peers cannot bring in time is fetched
  // from the edge.
  bool p2p_edge_rescue;
};

const Settings& settings();

// Internal hook for tests; the shared library does not export it.
Settings& settings_for_test();

}  // namespace lumora
