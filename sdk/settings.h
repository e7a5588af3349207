// Deployment settings: the build's values (cmake/settings.cmake) are the
// defaults; a host changes them by name before the SDK starts
// (set_option, the options table in settings.cpp). Read on any thread;
// tests change them in-process before starting the SDK.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
  // A chunk rebuilt from peers reaches the play only once one symbol beyond
  // K agrees with it; one more symbol of every chunk is asked for that.
  bool p2p_verify_chunks;
  // Peer records one play keeps from the seed tracker (and reports back).
  uint32_t max_peer_records;
  // Port ranges tried in order, first to last: the local player server on
  // 127.0.0.1 (TCP) and the P2P endpoint (UDP).
  uint16_t loopback_port_first;
  uint16_t loopback_port_last;
  uint16_t rtmfp_port_first;
  uint16_t rtmfp_port_last;
};

const Settings& settings();

// Internal hook for tests; the shared library does not export it.
Settings& settings_for_test();

enum class OptionStatus { kOk, kUnknownName, kBadValue, kTooLate };

// Sets the option `name` from its text. Only "log_mask" may change once
// the SDK has started (`started`); a refused call changes nothing.
OptionStatus set_option(std::string_view name, std::string_view value, bool started);
// The option's value as text; kUnknownName for no such option. Secret
// options read as "(set)".
OptionStatus get_option(std::string_view name, std::string* value);
// Every option's name, in the table's order.
std::string option_names();

}  // namespace lumora
