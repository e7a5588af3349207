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
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtmfp/context.h"
#include "sdk/event.h"
#include "sdk/result.h"
#include "session/p2p/chunk_assembly.h"
#include "session/p2p/peer_connector.h"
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
  virtual ReportRecord& report() = 0;
  // A tested peer passed while the play is in multi test: the play moves
  // to multi and stops the edge.
  virtual void peers_passed() = 0;
  // The session is over (its peers are released): the play drops it and
  // goes back to the CDN; `forget_position` when the play cannot go on
  // from its current chunk.
  virtual void p2p_over(bool forget_position) = 0;
};

// Pending assemblies kept at once, and how far ahead of the chunk the
// player needs one may be opened: pieces beyond either are ignored, so
// that a peer cannot grow the session's memory without end.
constexpr size_t kMaxAssemblies = 128;
constexpr uint32_t kMaxAssemblyAhead = 512;

class P2pSession final : public PlaySource, private PeerConnector::Owner {
 public:
  // Seeds the pseudo-random generator, makes the endpoint (not bound yet)
  // and arms the peer-test, missing-data and redundancy timers. Null when
  // memory runs out (logged).
  static std::unique_ptr<P2pSession> create(PeerHost& host, SourceSink& sink, std::string stream_url);
  ~P2pSession() override;

  // Binds the UDP endpoint on the first free port from 12348 to 12447.
  // 0, or -1 (logged).
  int init();
  // The rendezvous server's address, from the peer list.
  void set_rendezvous(const std::string& address, uint16_t port);

  Kind kind() const override { return Kind::kPeers; }
  void close() override;

  // The peers in use stop being used (a delivery failed): each record goes
  // out, the others back to unuse.
  void release_peers();

  // What the session stands at.
  unsigned peers_in_test() const;
  unsigned peers_in_use() const { return static_cast<unsigned>(active_.size()); }
  size_t pending_assemblies() const { return assemblies_.size(); }
  uint16_t bound_port() const { return bound_port_; }
  const std::string& rendezvous_reported_address() const { return reported_address_; }
  // Piece delivery from a connector in use, the piece having arrived at
  // `arrived_ms` (public for the tests): 0; kFailed when the peer must go (a
  // piece that cannot be decoded); kClosed when the delivery closed the
  // session.
  int on_piece(uint32_t chunk_id, uint32_t index, const uint8_t* bytes, uint32_t length, uint64_t arrived_ms);
  // The periodic checks, for the tests.
  void check_missing_data();
  void check_redundancy();
  void check_frame_rate();

 private:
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
  bool enter_multi(PeerConnector& c);
  void distribute_interest();
  void leave_multi(MultiExitReason reason);
  void source_switch();
  void peer_out(PeerConnector& c);
  // Closes a connector and retires it (sdk/lifetime.h).
  void drop_connector(PeerConnector& c);
  void drop_stale_assemblies();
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
  std::map<uint32_t, std::unique_ptr<ChunkAssembly>> assemblies_;
  std::string rendezvous_address_;
  uint16_t rendezvous_port_ = 0;
  std::string reported_address_;
  uint16_t reported_port_ = 0;
  std::vector<double> fps_history_;
  int64_t multi_start_s_ = 0;
  // Since the last redundancy check.
  unsigned missing_since_check_ = 0;
  uint64_t pieces_since_check_ = 0;
  uint64_t useful_since_check_ = 0;
  Timer peer_test_timer_;
  Timer fps_timer_;
  Timer missdata_timer_;
  Timer redundancy_timer_;
};

}  // namespace lumora
