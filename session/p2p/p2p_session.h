// P2pSession: the peer side of one play. It opens an RTMFP endpoint,
// registers with the rendezvous server, tests candidate peers from the
// play's peer list against the stream's own rate, puts the fast ones to
// use and then rebuilds every chunk from the RaptorQ pieces they send,
// asking again for what is missing and adapting the redundancy. Chunks go
// to the play through its SourceSink like any source's; what else the
// session needs from the play (its position, rates, phase and counters)
// comes through PeerHost. When the peers fail it tells the play, which
// drops it and goes back to the CDN.
//
// Lifetime: the play owns the session, closes it (no call comes back
// afterwards) and retires it. The session owns the RTMFP context (with its
// timer table) and every connector; a connector it drops is closed at once
// and retired (sdk/lifetime.h). A closed connector holds nothing of the
// context; the open ones go with the session, before the context.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtmfp/context.h"
#include "sdk/event.h"
#include "sdk/result.h"
#include "session/p2p/chunk_assembly.h"
#include "session/p2p/peer_connector.h"
#include "session/p2p/redundancy_control.h"
#include "session/source/play_phases.h"
#include "session/source/play_source.h"
#include "session/stats/reports.h"
#include "session/stats/traffic_stats.h"

namespace lumora {

class PeerList;
struct PeerRecord;
struct ReportRecord;

// What the P2P session needs from its play (implemented by the controller).
class PeerHost {
 public:
  virtual ~PeerHost() = default;
  // The chunk the player needs next (0: not known yet).
  virtual uint32_t need_chunk_id() const = 0;
  // A complete chunk with this id waits for an earlier one.
  virtual bool chunk_waiting(uint32_t chunk_id) const = 0;
  // The smallest such chunk id; false when none waits.
  virtual bool first_waiting(uint32_t* chunk_id) const = 0;
  // The current source's uid, as the edge announced it.
  virtual const std::string& source_uid() const = 0;
  virtual int chunk_ppc() const = 0;
  virtual int chunk_psize() const = 0;
  virtual PlayPhase play_phase() const = 0;
  // The stream's own rates, measured on the tags sent to the player.
  virtual double stream_cps() const = 0;
  virtual double stream_fps() const = 0;
  // Video tags sent to the player since the last call.
  virtual double take_video_tags() = 0;
  virtual unsigned piece_redundancy() const = 0;
  virtual void set_piece_redundancy(unsigned redundancy) = 0;
  virtual void set_cdn_reason(CdnReason reason) = 0;
  virtual PeerList& peers() = 0;
  // The play's id in the statistics, for the host's peer events.
  virtual uint64_t play_id() const { return 0; }
  virtual ReportRecord& report() = 0;
  // A tested peer passed while the play is in multi test: the play moves
  // to multi; the edge goes once the peers keep up (peers_delivered).
  virtual void peers_passed() = 0;
  // A chunk was rebuilt from the peers' pieces (whether or not the play
  // still needs it).
  virtual void peers_delivered(uint32_t chunk_id) = 0;
  // The edge still feeds the player beside the peers (they are under test,
  // or the switch to them is under way): the chunks it gave last are still
  // rebuilt, to measure what the peers' pieces lose and whether they keep
  // up.
  virtual bool edge_feeding() const = 0;
  // Milliseconds since the player was last written to; -1 before the first
  // write.
  virtual int64_t player_wait_ms() const = 0;
  // The peers cannot bring this chunk in time: the play fetches it from the
  // edge. False when it will not (turned off, or a fetch runs already).
  virtual bool rescue_chunk(uint32_t chunk_id) = 0;
  // The session is over (its peers are released): the play drops it and
  // goes back to the CDN; `forget_position` when the play cannot go on
  // from its current chunk.
  virtual void p2p_over(bool forget_position) = 0;
};

// Chunks worked on at once (rebuilt or still counted), and how far ahead
// of the chunk the player needs one may be opened: pieces beyond either
// are ignored, so that a peer cannot grow the session's memory without end.
// The peers are asked for the chunks from the one the player needs on, at
// the stream's pace, and the player waits for one chunk no longer than its
// interval and a grace before the edge brings it: a peer that keeps up is
// a few chunks ahead of the player, and the missing-data check asks for at
// most ten past it. 32 leaves room for a slow rescue and a late start.
constexpr size_t kMaxAssemblies = 128;
constexpr uint32_t kMaxAssemblyAhead = 32;
// Chunks one peer may hold open (not rebuilt) that it opened itself: half
// the window ahead, so that peers that run ahead of the player together
// still leave room to an honest one beside them, and pieces of a flood of
// chunk ids open no more than this. A chunk another peer (or the
// missing-data check) opened takes its pieces whatever its own count.
constexpr size_t kPeerAssemblyQuota = kMaxAssemblyAhead / 2;

// The multi phase's timing, in milliseconds: the check's tick; how long the
// other peers' pieces of a chunk may trail the first peer that moved on;
// how long a missing-data request has to complete its chunk; how long a
// peer may send nothing while the others deliver before it is left out of
// the interest; how long past the stream's chunk interval the player may
// wait for the chunk it needs before the edge is asked for it.
constexpr int kMultiCheckMs = 20;
constexpr int kStraggleMs = 60;
constexpr int kMissingReplyMs = 80;
constexpr int kStallMs = 1000;
constexpr int kRescueGraceMs = 120;
// While the edge feeds the player, chunks this far behind the one it needs
// are still rebuilt.
constexpr uint32_t kRebuiltBehind = 4;
// A peer under test gets its share of every chunk for this many of its
// last speed samples, and kTestShare pieces of every chunk before: enough
// for the peers to hold the chunks the player needs at the switch, without
// a test's worth of pieces the edge also brings.
constexpr size_t kSharedTestSamples = 2;
constexpr uint32_t kTestShare = 1;
// Missing-data rounds per chunk at most.
constexpr unsigned kMaxMissingRounds = 8;
// The edge's chunks kept while it feeds the player beside the peers, to
// hold the chunks rebuilt from the peers against: as many as are rebuilt
// behind the player, and a few more.
constexpr size_t kEdgeCopies = kRebuiltBehind + 4;

class P2pSession final : public PlaySource, private PeerConnector::Owner {
 public:
  // Seeds the pseudo-random generator, makes the endpoint (not bound yet)
  // and arms the peer-test, missing-data and redundancy timers. Null when
  // memory runs out (logged).
  static std::unique_ptr<P2pSession> create(PeerHost& host, SourceSink& sink, std::string stream_url);
  ~P2pSession() override;

  // Binds the UDP endpoint on the first free port of the rtmfp_ports range
  // (12348 to 12447 unless set).
  // 0, or -1 (logged).
  int init();
  // The rendezvous server's address, from the peer list.
  void set_rendezvous(const std::string& address, uint16_t port);

  Kind kind() const override { return Kind::kPeers; }
  void close() override;

  // The peers in use stop being used (a delivery failed): each record goes
  // out, the others back to unuse.
  void release_peers();

  // Why the session is over, for the host's events ("" when it did not say):
  // the multi exit's reason, or what its owner set.
  const char* exit_reason() const { return exit_reason_; }
  void set_exit_reason(const char* reason) { exit_reason_ = reason; }

  // What the session stands at.
  unsigned peers_in_test() const;
  unsigned peers_in_use() const { return static_cast<unsigned>(active_.size()); }
  // Chunks being rebuilt, and the symbol bytes from peers in use they hold
  // (not classed yet: useful once their chunk reaches the play).
  size_t pending_assemblies() const;
  uint64_t pending_symbol_bytes() const;
  uint16_t bound_port() const { return bound_port_; }
  const std::string& rendezvous_reported_address() const { return reported_address_; }
  // Piece delivery from a connector in use, the piece having arrived at
  // `arrived_ms` (public for the tests): 0; kFailed when the peer must go (a
  // piece that cannot be decoded); kClosed when the delivery closed the
  // session.
  // `peer` tells peers apart for their quota of open chunks.
  int on_piece(uint32_t chunk_id, uint32_t index, const uint8_t* bytes, uint32_t length, uint64_t arrived_ms,
               int peer = 0);
  // For the tests: a connector to no one, ready and under test, with the
  // peer's record; and a peer command as if it came over it (the answer of
  // the payload handler: negative when the connector was dropped).
  PeerConnector* add_unconnected_peer(PeerRecord* record);
  // For the tests: puts such a connector in use, as a passed test would.
  void put_in_use(PeerConnector& c);
  // A chunk the edge delivered (the play tells every one): kept for a while
  // when the edge feeds the player beside the peers, so that the same
  // chunk rebuilt from them can be held against it.
  void note_edge_chunk(const Chunk& chunk);
  // Chunks rebuilt from the peers that are handed on only once a symbol to
  // spare agrees (the p2p_verify_chunks setting, read at creation).
  bool verifying() const { return verify_; }
  int on_peer_command(PeerConnector& c, const uint8_t* bytes, size_t length) { return on_payload(c, bytes, length); }
  // The periodic checks, for the tests.
  void check_missing_data();
  void check_redundancy();
  void check_frame_rate();

 private:
  // A chunk the session rebuilds, or counts the symbols of after it was
  // rebuilt, until every peer asked for it has moved on.
  struct ChunkWork {
    std::unique_ptr<ChunkAssembly> assembly;
    uint64_t active_bytes = 0;     // symbol bytes stored from peers in use, not classed yet
    uint32_t asked = 0;            // pieces the interest asked of it in all
    uint32_t received_at_ask = 0;  // pieces received at the first missing-data request
    uint64_t first_ms = 0;         // its first piece
    uint64_t passed_ms = 0;        // a peer asked for it first sent its share or a later chunk
    uint64_t first_asked_ms = 0;   // the first missing-data request
    uint64_t asked_ms = 0;         // the last one
    uint32_t answer_due = 0;       // pieces from its peer once that request is answered in full
    unsigned rounds = 0;           // missing-data requests sent
    std::vector<int> asked_seqs;   // the connectors they went to
    // Pieces of it from each connector (by seq), to see who sent its share.
    std::vector<std::pair<int, uint32_t>> from;
    int opened_by = 0;             // the connector (seq) whose piece opened it; 0: none
    // Connectors credited with a usable symbol of it (their progress).
    std::vector<int> credited;
    // Of active_bytes, what each connector (by seq) sent.
    std::vector<std::pair<int, uint64_t>> active_by;
    bool done() const { return assembly->done(); }
  };

  P2pSession(PeerHost& host, SourceSink& sink, std::string stream_url);

  static int on_peer_test_timer(Loop*, Timer* t, int);
  static int on_fps_timer(Loop*, Timer* t, int);
  static int on_missdata_timer(Loop*, Timer* t, int);
  static int on_redundancy_timer(Loop*, Timer* t, int);

  // PeerConnector::Owner
  int on_connect_result(PeerConnector& c, int status) override;
  int on_payload(PeerConnector& c, const uint8_t* bytes, size_t length) override;
  void on_receive_timeout(PeerConnector& c) override;
  void on_speed_sample(PeerConnector& c) override;
  void on_no_progress(PeerConnector& c) override;

  PeerConnector* open_connector(PeerRecord* record, const std::string& ip, uint16_t port,
                                const std::string& target, const std::string& peer_id);
  int rendezvous_result(PeerConnector& c, int status);
  void test_peers();
  int on_handshake_resp(PeerConnector& c, const uint8_t* bytes, size_t length);
  int on_pieces(PeerConnector& c, const uint8_t* bytes, size_t length);
  // One piece from `c` (null: from a peer in use, for the tests); *use says
  // what became of it. 0, kFailed or kClosed as on_piece.
  // `peer` is c's seq, or on_piece's. A piece stored in a chunk the play
  // can still use counts for c's speed and progress, once per chunk.
  int take_piece(PeerConnector* c, int peer, uint32_t chunk_id, uint32_t index, const uint8_t* bytes,
                 uint32_t length, uint64_t arrived_ms, SymbolUse* use);
  // Chunks open (not rebuilt) that connector `peer` opened.
  size_t opened_by(int peer) const;
  // A rebuilt chunk goes to the play, or is late. 0, kFailed or kClosed.
  // `peer` is the sender of the piece that completed it.
  int deliver(uint32_t chunk_id, ChunkWork& w, int peer);
  // The chunk's symbols disagree: the peer to blame is banned and its
  // symbols go; when none can be named yet, more symbols are awaited, and
  // when no more help, every symbol goes and the chunk is asked again. 0,
  // kFailed (`peer`, the piece's sender, is to blame) or kClosed.
  int on_disagreement(uint32_t chunk_id, ChunkWork& w, int peer);
  // The symbols of `seq` (or of every peer, seq 0 with `all`) held by the
  // chunk were of no use: their bytes are late, their pieces not useful.
  void discount(ChunkWork& w, int seq, bool all, uint32_t symbols);
  // The peer polluted a chunk: banned for the play and dropped, unless it
  // is `keep` (the caller's connector, dropped by the caller). True when
  // the session closed.
  bool ban(int seq, const PeerConnector* keep, const char* why);
  // Pieces asked of the peers for every chunk: K, the redundancy, and at
  // least one to spare while verifying.
  uint32_t pieces_per_chunk() const;
  // The first chunk id still rebuilt: the one the play needs, or while the
  // edge feeds the player kRebuiltBehind before it.
  uint32_t first_rebuilt() const;
  // A chunk the play has from elsewhere: its symbols are late.
  void give_up(ChunkWork& w);
  // A peer sent pieces of a chunk beyond the ones before it: those are
  // passed.
  void note_moved_on(uint32_t previous_newest, uint32_t chunk_id, uint64_t now);
  // Peers asked for pieces of a chunk that have sent neither their share
  // of it nor a later chunk.
  unsigned owed_by(uint32_t chunk_id, const ChunkWork& w) const;
  // Pieces of the chunk that came from connector `seq`, and from all.
  static uint32_t pieces_from(const ChunkWork& w, int seq);
  static uint32_t pieces_received(const ChunkWork& w);
  // Chunks the play has now are given up; chunks done that every peer moved
  // on from, or counted long enough, leave with their losses noted.
  void settle_chunks(uint64_t now);
  void close_tally(ChunkWork& w);
  // The peers that fell silent leave the interest, the ones that speak
  // again come back.
  void check_stalls(uint64_t now);
  void send_missing_data(uint32_t chunk_id, ChunkWork& w, uint64_t now);
  // Opens the work of a chunk no piece of which came (null when the table
  // is full).
  ChunkWork* open_empty(uint32_t chunk_id, uint64_t now);
  void check_deadline(uint64_t now);
  // Bytes the socket received since the last call go to the play's counters.
  void account_socket_bytes();
  bool enter_multi(PeerConnector& c);
  // Shares the pieces of every chunk among the ready peers (under test and
  // in use) that are not silent, and sends an interest to each whose share
  // changed, from the chunk after the last it sent.
  void distribute_interest();
  // Whether the connector takes a share of every chunk: in use, or near the
  // end of its test.
  bool shares_chunks(const PeerConnector& c) const;
  void leave_multi(MultiExitReason reason);
  void peer_out(PeerConnector& c);
  // Closes a connector and retires it (sdk/lifetime.h).
  void drop_connector(PeerConnector& c);
  bool any_active_bkj() const;
  void fill_peer_report(const PeerConnector& c, struct PeerReport* out) const;

  PeerHost& host_;
  std::string stream_url_;
  int next_seq_ = 1;
  // The endpoint with its timer table.
  rtmfp::Context context_;
  uint16_t bound_port_ = 0;
  std::unique_ptr<PeerConnector> rendezvous_;
  std::vector<std::unique_ptr<PeerConnector>> connectors_;  // test and in use
  std::vector<PeerConnector*> active_;                      // in use, in order of promotion
  std::map<uint32_t, ChunkWork> chunks_;
  bool verify_ = true;
  std::deque<std::unique_ptr<Chunk>> edge_copies_;  // oldest first, at most kEdgeCopies
  RedundancyControl redundancy_;
  double duplicate_share_ = 0;   // of the recent pieces from all peers (a moving average)
  double delivery_loss_ = 0;     // share of the pieces asked that did not come (a moving average)
  uint64_t socket_counted_ = 0;  // socket bytes given to the play's counters
  std::string rendezvous_address_;
  uint16_t rendezvous_port_ = 0;
  std::string reported_address_;
  uint16_t reported_port_ = 0;
  std::vector<double> fps_history_;
  int64_t multi_start_s_ = 0;
  const char* exit_reason_ = "";
  Timer peer_test_timer_;
  Timer fps_timer_;
  Timer missdata_timer_;
  Timer redundancy_timer_;
};

}  // namespace lumora
