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

// What became of a piece from a peer in use: a symbol the chunk did not
// have yet, one it had already, or one for a chunk the play has or cannot
// take.
enum class SymbolUse { kUseful, kDuplicate, kLate };

// The bytes the P2P socket received, by class. Useful, duplicate and late
// are the symbol bytes of pieces from peers in use; test is every message
// from a connection under test; overhead is the rest: packet framing,
// acknowledgements, handshakes, the rendezvous server's traffic and the
// message headers around the symbols. They add up to the socket's bytes.
struct PeerByteClasses {
  uint64_t useful = 0;
  uint64_t duplicate = 0;
  uint64_t late = 0;
  uint64_t test = 0;
  uint64_t overhead = 0;
  uint64_t sum() const { return useful + duplicate + late + test + overhead; }
};

// The peer byte counters a period and the totals both keep.
struct PeerByteCounters {
  uint64_t socket_bytes = 0;     // what the P2P socket received
  uint64_t useful_bytes = 0;     // symbols of chunks delivered to the play
  uint64_t duplicate_bytes = 0;
  uint64_t late_bytes = 0;
  void add(const PeerByteCounters& other);
  // The classes, with `test` bytes of test connections and `pending`
  // symbol bytes not classed yet (counted as useful until their chunk is
  // settled); overhead is what is left of the socket's bytes.
  PeerByteClasses classes(uint64_t test, uint64_t pending) const;
};

// Counters of the period being collected; all cleared when it closes.
struct TrafficPeriod {
  uint32_t cdn_bytes = 0;
  uint32_t cdn_reason_bytes[kCdnReasonCount] = {};
  uint32_t bkj_bytes = 0;
  uint32_t skj_bytes = 0;
  uint32_t test_bytes = 0;      // peer bytes from test connections
  uint32_t fill_bytes = 0;      // zero fill of the emitted chunks
  uint64_t late_chunks = 0;     // late or duplicate chunks offered
  uint64_t late_cdn_chunks = 0;  // of which from the CDN
  uint64_t rescue_bytes = 0;    // CDN bytes of chunks fetched for the peers in multi
  PeerByteCounters peer;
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
  uint64_t late_cdn_chunks = 0;
  uint64_t rescue_bytes = 0;
  PeerByteCounters peer;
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
  // Bytes the P2P socket received since the last call.
  void add_peer_socket_bytes(uint64_t bytes) { period.peer.socket_bytes += bytes; }
  // Symbol bytes of pieces from peers in use, by what became of them.
  void count_symbols(SymbolUse use, uint64_t bytes);
  // CDN bytes of a chunk fetched in the multi phase (also given to
  // add_traffic as CDN bytes).
  void add_rescue_bytes(uint64_t bytes) { period.rescue_bytes += bytes; }
  // The play's peer bytes by class so far, the open period included, with
  // `pending` symbol bytes of chunks still being rebuilt.
  PeerByteClasses peer_classes(uint64_t pending) const;

  // Chunk emission: every chunk offered; a late or duplicate one (from the
  // peers or the CDN); a chunk emitted, with its zero fill (length minus
  // stream bytes).
  void count_offered_chunk() { ++period.offered_chunks; }
  void count_late_chunk(bool from_p2p) {
    ++period.late_chunks;
    if (!from_p2p) ++period.late_cdn_chunks;
  }
  void count_emitted_chunk(bool from_p2p, uint32_t fill);
  void count_video_tag() { ++period.video_tags; }

  // The piece handler: every piece of an active connection; every piece
  // that was a symbol its chunk did not have yet.
  void count_piece_received() { ++period.pieces_received; }
  void count_useful_piece() { ++period.useful_pieces; }
  void count_missing_request() { ++period.missing_requests; }
  // One of the CONN_* counters.
  void count_connection(int which);
  void count_multi_test_entry() { ++total.multi_test_entries; }

  // The first half of a period close: totals, the process-wide counters
  // (with the "flux stat error" line when the peer bytes cannot cover the
  // test bytes and the wasted symbols), waste, frame rate, shares and the
  // three STATE lines. The period's counters stay for the cycle report.
  // `pending_symbol_bytes`: symbols stored for chunks still being rebuilt.
  void close_period(int upload_interval, int ppc, int psize, uint64_t pending_symbol_bytes = 0);
  // The last step of a period close: every period counter back to 0.
  void clear_period();
  // The end of the play: the open period's CDN and peer bytes go to the
  // process-wide counters as at a period close, and the period is cleared.
  void close_unfinished_period();

 private:
  // The period's pieces that were of no use.
  uint64_t wasted_piece_count() const;
  // The period's bytes to the get_flux counters: all of its CDN bytes, its
  // peer bytes less the test connections' and the duplicate and late
  // symbols (or the "flux stat error" line when they cannot cover them).
  void credit_process_counters() const;

  uint64_t pending_at_close_ = 0;  // pending symbol bytes at the last close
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
