// Statistics upload: six kinds of JSON record about a play (play start,
// cycle, tracker query, peer connect, peer out, multi exit), each built
// from the play's report record, logged, and sent once by HTTP POST to its
// configured endpoint. Nothing waits for, checks or retries the answer
// beyond a log line. Worker thread only.
//
// Every record is one line of at most kReportMaxText characters (longer
// text is cut), with no spaces, starting with the members "v" (the SDK
// version), "pi" (the configuration's uuid) and "u" (the stream URL).
// String values are JSON-escaped; other text is written as it is.
#pragma once

#include <cstdint>
#include <string>

#include "session/stats/traffic_stats.h"

namespace lumora {

constexpr const char* kReportVersion = "5.0.2";
constexpr size_t kReportMaxText = 2047;  // a 2048-byte buffer with its NUL

// Starts a POST of `body` (Content-Type Application/json) to `url` and
// logs its end: "upload finish" or "upload failed". 0, or -1 when the
// request could not be started (nothing is then sent).
int post_report(const std::string& url, const std::string& body);
// Posts started and not yet ended (tests).
size_t running_report_posts();

// Why a peer connection ended ("rea" of the peer-out report: the number).
enum class PeerOutReason : int {
  kNone = -1,
  kSpeed = 0,           // its speed was too low
  kUidMismatch = 1,     // it serves another source
  kFarSideClosed = 2,   // the far side closed the connection
};

// Why the multi phase ended ("rea" of the multi-exit report: the number).
enum class MultiExitReason : int {
  kFrameRateLow = 0,
  kNoPeerLeft = 1,
  kNoBkjPeer = 2,
};

// One peer connection as the peer reports see it (filled by the P2P
// session from its connector and the connector's PeerRecord).
struct PeerReport {
  std::string peer_id;
  std::string hostname;
  std::string peer_ip;        // dotted IPv4
  uint16_t peer_port = 0;
  int type = 0;               // 0 bkj, 1 skj
  uint32_t connect_ms = 0;    // connect duration
  int64_t connect_wall_s = 0; // when the connection was established, seconds since the epoch
  PeerOutReason out_reason = PeerOutReason::kNone;
  uint64_t bytes = 0;         // received over this connection
  std::string rendezvous_ip;  // the rendezvous server the P2P session uses
  uint16_t rendezvous_port = 0;
};

// The record texts. `now_s` is the wall clock in seconds since the epoch
// for the members that count seconds up to now.
std::string build_play_start(const ReportRecord& r);
std::string build_cycle(const ReportRecord& r, int64_t now_s);
// `result` 0 success, non-zero failure.
std::string build_tracker_query(const ReportRecord& r, uint32_t new_bkj, uint32_t new_skj,
                                uint32_t duration_ms, const std::string& tracker_ip, int tracker_port,
                                int result);
// `result` 0 connected, anything else failed.
std::string build_peer_connect(const ReportRecord& r, const PeerReport& peer, int result);
std::string build_peer_out(const ReportRecord& r, const PeerReport& peer, int64_t now_s);
std::string build_multi_exit(const ReportRecord& r, int64_t multi_start_s, MultiExitReason exit_reason,
                             int64_t now_s);

// Build, log and post; result 0 (a post that cannot start is logged).
int report_play_start(const ReportRecord& r);
int report_cycle(const ReportRecord& r);
int report_tracker_query(const ReportRecord& r, uint32_t new_bkj, uint32_t new_skj, uint32_t duration_ms,
                         const std::string& tracker_ip, int tracker_port, int result);
int report_peer_connect(const ReportRecord& r, const PeerReport& peer, int result);
int report_peer_out(const ReportRecord& r, const PeerReport& peer);
int report_multi_exit(const ReportRecord& r, int64_t multi_start_s, MultiExitReason exit_reason);

// A whole period close for the flux-stat timer: close_period with the
// configuration's upload_interval, the cycle report, clear_period.
// `pending_symbol_bytes`: peer symbols stored for chunks still being rebuilt.
void traffic_close_period(ReportRecord* record, int ppc, int psize, uint64_t pending_symbol_bytes = 0);

}  // namespace lumora
