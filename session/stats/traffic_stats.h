// Traffic statistics of one play: what it received and from where, counted
// per statistics period and in total. Once per upload interval the play's
// controller closes a period: the totals grow, the period's CDN and peer
// bytes go to the process-wide get_flux counters, three STATE lines are
// written, the cycle report is posted and the period starts again from zero.
// When the play ends, the bytes of its unfinished period go to the get_flux
// counters too (no lines, no report), so that they hold all that was played.
// Event-loop thread only (the process-wide counters are atomics).
#pragma once

#include <cstdint>
#include <string>

namespace lumora {

// Why the CDN is still the source: each CDN byte is also counted under the
// play's reason at the time ("dc0" to "dc9" in the cycle report, the value
// being the number).
enum class CdnReason : int {
  kNone = 0,               // none yet
  kRendezvous = 1,         // the P2P session is registering with the rendezvous server
  kPeersUnderTest = 2,     // peers are under test and none is in use
  kPeerUidMismatch = 3,    // the last peer in use was dropped for another uid
  kPeerConnectFailed = 4,  // a peer connection failed while none is in use
  kPeerTooSlow = 5,        // the last peer in use was dropped for its speed ratio
  kP2pFrameRateLow = 6,    // multi was left for too low a frame rate
  kNoPeerToTest = 7,       // no peer could be put under test
  kMultiModeOff = 8,       // multi mode is off in the configuration
  kNotInDomainList = 9,    // the stream URL matches no domain_list entry
};
constexpr int kCdnReasonCount = 10;
constexpr int cdn_reason_number(CdnReason reason) { return static_cast<int>(reason); }

// The connection counters, in the order the cycle report lists them.
enum : int {
  kConnBkjConnected = 0,
  kConnBkjConnectFailed,
  kConnBkjDroppedSpeed,
  kConnBkjDroppedUid,
  kConnSkjConnected,
  kConnSkjConnectFailed,
  kConnSkjDroppedSpeed,
  kConnSkjDroppedUid,
  kConnRendezvousConnected,
  kConnRendezvousFailed,
  kConnCounterCount,
};

// The counter of `which` (one of the four bkj ones) for a peer of
// `peer_type` (0 bkj, 1 skj, as in PeerRecord).
constexpr int conn_counter_for_type(int which, int peer_type) { return peer_type == 1 ? which + 4 : which; }

// Counters of the period being collected; all cleared when it closes.
struct TrafficPeriod {
  uint32_t cdn_bytes = 0;
  uint32_t cdn_reason_bytes[kCdnReasonCount] = {};
  uint32_t bkj_bytes = 0;
  uint32_t skj_bytes = 0;
  uint32_t test_bytes = 0;      // peer bytes from test connections
  uint32_t fill_bytes = 0;      // zero fill of the emitted chunks
  uint64_t late_chunks = 0;     // late or duplicate chunks offered
  uint32_t cdn_chunks = 0;      // chunks emitted from the CDN
  uint32_t p2p_chunks = 0;      // chunks emitted from peers
  uint32_t offered_chunks = 0;  // stream chunks offered to the play
  uint32_t pieces_received = 0;
  uint32_t useful_pieces = 0;
  uint32_t missing_requests = 0;
  uint32_t video_tags = 0;      // video tags emitted
  uint32_t connections[kConnCounterCount] = {};
  uint64_t waste_bytes = 0;     // set when the period closes
};

// Running totals of the play.
struct TrafficTotals {
  uint64_t cdn_bytes = 0;
  uint64_t bkj_bytes = 0;
  uint64_t skj_bytes = 0;
  uint64_t test_bytes = 0;
  uint32_t fill_bytes = 0;
  uint64_t late_chunks = 0;
  uint32_t cdn_chunks = 0;
  uint32_t p2p_chunks = 0;
  uint64_t offered_chunks = 0;
  uint64_t pieces_received = 0;
  uint64_t useful_pieces = 0;
  uint32_t connections[kConnCounterCount] = {};
  uint64_t waste_bytes = 0;
  int multi_test_entries = 0;
};

// The per-play statistics record the controller embeds.
struct TrafficStats {
  TrafficPeriod period;
  TrafficTotals total;
  // Computed by the last period close (for the cycle report): the period's
  // average video frame rate, and the shares in percent of all bytes
  // received so far (0 until a close saw any byte).
  double fps_avg = 0;
  double cdn_share = 0;
  double bkj_share = 0;
  double skj_share = 0;
  double p2p_share = 0;

  // Received bytes: as bkj bytes with the bkj flag, otherwise as skj bytes
  // with the skj flag, otherwise as CDN bytes, also under `cdn_reason`.
  void add_traffic(uint64_t bytes, bool is_bkj, bool is_skj, CdnReason cdn_reason);
  // Peer bytes from a test connection (also given to add_traffic).
  void add_test_bytes(uint64_t bytes);

  // Chunk emission: every chunk offered; a late or duplicate one; a chunk
  // emitted, with its zero fill (length minus stream bytes).
  void count_offered_chunk() { ++period.offered_chunks; }
  void count_late_chunk() { ++period.late_chunks; }
  void count_emitted_chunk(bool from_p2p, uint32_t fill);
  void count_video_tag() { ++period.video_tags; }

  // The piece handler: every piece of an active connection; every piece
  // that went into an assembly or completed a chunk.
  void count_piece_received() { ++period.pieces_received; }
  void count_useful_piece() { ++period.useful_pieces; }
  void count_missing_request() { ++period.missing_requests; }
  // One of the CONN_* counters.
  void count_connection(int which);
  void count_multi_test_entry() { ++total.multi_test_entries; }

  // The first half of a period close: totals, the process-wide counters
  // (with the "flux stat error" line when the peer bytes cannot cover the
  // test bytes and the wasted pieces), waste, frame rate, shares and the
  // three STATE lines. The period's counters stay for the cycle report.
  void close_period(int upload_interval, int ppc, int psize);
  // The last step of a period close: every period counter back to 0.
  void clear_period();
  // The end of the play: the open period's CDN and peer bytes go to the
  // process-wide counters as at a period close, and the period is cleared.
  void close_unfinished_period(int psize);

 private:
  // The period's pieces that were of no use.
  uint64_t wasted_piece_count() const;
  // The period's bytes to the get_flux counters: all of its CDN bytes, its
  // peer bytes less the test connections' and `wasted_piece_bytes` (or the
  // "flux stat error" line when they cannot cover them).
  void credit_process_counters(uint64_t wasted_piece_bytes) const;
};

// The play's report record: what the reports say about the play besides
// its counters.
struct ReportRecord {
  std::string stream_url;
  std::string orvo_server_ip;     // dotted IPv4 of the edge
  uint32_t orvo_resolve_ms = 0;   // durations of the orvo steps
  uint32_t orvo_connect_ms = 0;
  uint32_t orvo_response_ms = 0;
  int64_t created_s = 0;          // controller creation, seconds since the epoch
  bool play_start_reported = false;
  TrafficStats traffic;
};

}  // namespace lumora
