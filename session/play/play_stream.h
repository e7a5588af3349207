// PlayStream: the controller of one play. It owns the player's writer, the
// play's sources (the CDN edge in the single phase, the origin's HTTP FLV
// stream in the flv phase, the P2P session in the multi phases, with the
// edge beside it until the peers keep up and for chunks they cannot bring
// in time), the chunk reorder, the timestamp adjuster, the
// tag parser in progress, the origin meter, the peer list and the report
// record with the play's traffic counters. It moves between phases only by
// the table in play_phases.h, and keeps the player's one HTTP response
// going while its sources change.
//
// Lifetime: the play ends when the player goes away, a write to it fails,
// or the last source ends; it then closes everything it owns and tells its
// owner, which retires it. A source it drops is closed and retired. The
// player's connection is closed when the writer goes with the controller
// (the writer has no close of its own); until then the controller ignores
// it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sdk/buffer.h"
#include "sdk/event.h"
#include "session/cdn/origin_source.h"
#include "session/cdn/orvo_source.h"
#include "session/p2p/p2p_session.h"
#include "session/p2p/peer_list.h"
#include "session/play/chunk_reorder.h"
#include "session/play/origin_meter.h"
#include "session/play/play_controller.h"
#include "session/play/player_writer.h"
#include "session/play/timestamp_adjuster.h"
#include "session/source/flv_tag_parser.h"
#include "session/source/play_phases.h"
#include "session/source/play_source.h"
#include "session/stats/traffic_stats.h"

namespace lumora {

class PlayStream final : public PlayController,
                         public SourceSink,
                         public EdgeEvents,
                         public PlayerEvents,
                         public PeerListOwner,
                         private PeerHost,
                         private ChunkReorder::Counter {
 public:
  PlayStream(std::string stream_url, std::unique_ptr<PlayerConnection> player, PlayOwner& owner);
  ~PlayStream() override;

  // PlayController
  void begin() override;
  void close() override;
  void fill_stats(PlaySnapshot* out) const override;

  // SourceSink
  void on_source_ready(PlaySource& source) override;
  void on_source_chunk(PlaySource& source, std::unique_ptr<Chunk> chunk) override;
  void on_source_bytes(PlaySource& source, const uint8_t* data, size_t size) override;
  void on_source_batch_end(PlaySource& source) override;
  void on_source_traffic(PlaySource& source, uint64_t bytes, TrafficFrom from) override;
  void on_source_end(PlaySource& source, SourceEnd end) override;
  void on_source_forget_position(PlaySource& source) override;

  // EdgeEvents (play_stream_edge.cpp)
  void on_edge_header(OrvoSource& source, EdgeHeader kind, uint8_t* tag, uint32_t size,
                      uint32_t chunk_length) override;
  void on_edge_key_position(OrvoSource& source, uint32_t chunk_id, uint32_t offset) override;
  void on_edge_source(OrvoSource& source, const EdgeSourceInfo& info) override;

  // PlayerEvents
  void on_player_gone() override;

  // PeerListOwner
  const ReportRecord* report_record() const override { return &record_; }

  // One stream-data chunk offered for emission, from any chunk source: 0,
  // or -1 when the chunk cannot be used (its source is broken). A failed
  // write ends the play (see ended()).
  int offer_chunk(std::unique_ptr<Chunk> chunk);
  // Raises a phase event; the table decides whether the play moves.
  // `detail` says more of why, for the host's event.
  void raise(PlayEvent event, const std::string& detail = std::string());

  // --- what the play stands at ---
  const std::string& stream_url() const { return stream_url_; }
  PlayPhase phase() const { return phase_; }
  CdnReason cdn_reason() const { return cdn_reason_; }
  bool ended() const { return ended_; }
  const std::string& uid() const { return uid_; }
  int ppc() const { return ppc_; }
  int psize() const { return psize_; }
  bool multi_timer_armed() const { return multi_timer_armed_; }
  const OrvoSource* orvo() const { return orvo_.get(); }
  const OrvoSource* rescue() const { return rescue_.get(); }
  bool in_handover() const { return handover_; }
  const PlaySource* origin() const { return origin_.get(); }
  const P2pSession* p2p() const { return p2p_.get(); }
  unsigned redundancy() const { return redundancy_; }
  const OriginMeter& meter() const { return meter_; }
  ReportRecord& record() { return record_; }
  PeerList& peer_list() { return peer_list_; }
  ChunkReorder& reorder() { return reorder_; }
  // The chunk size announced by the edge's change of source.
  void set_chunk_size(int ppc, int psize) {
    ppc_ = ppc;
    psize_ = psize;
  }
  // The reason the CDN's bytes are counted under (begin() and the P2P
  // session set it).
  void set_cdn_reason(CdnReason reason) override { cdn_reason_ = reason; }
  uint64_t player_bytes_sent() const { return writer_.bytes_sent(); }
  // Peer connections of the play's P2P session: under test, and in use.
  unsigned peers_in_test() const;
  unsigned peers_in_use() const;
  Timer& multi_timer() { return multi_timer_; }
  // Tests: the play moved on from the single phase as the multi timer and
  // a passed peer test move it, the edge's pull ended, with a P2P session
  // that binds no socket (no peer traffic): the test offers its chunks.
  // Null when no session could be made or the play is not in single.
  P2pSession* use_unbound_peers();
  Timer& peer_list_timer() { return peer_list_timer_; }
  Timer& flux_timer() { return flux_timer_; }

 private:
  enum class Feed { kOk, kParseError, kWriteFailed };

  static int on_multi_timer(Loop* loop, Timer* t, int);
  static int on_peer_list_timer(Loop* loop, Timer* t, int);
  static int on_flux_timer(Loop* loop, Timer* t, int);
  // Asks the tracker for peers when the usable ones fall short of the
  // configured minimums; `log_records` writes the records first.
  void check_peer_list(bool log_records);

  // ChunkReorder::Counter
  void on_late_chunk(const Chunk& chunk) override { record_.traffic.count_late_chunk(chunk.from_p2p != 0); }

  // PeerHost
  uint32_t need_chunk_id() const override { return reorder_.need_chunk_id(); }
  bool chunk_waiting(uint32_t chunk_id) const override { return reorder_.holds(chunk_id); }
  bool first_waiting(uint32_t* chunk_id) const override { return reorder_.first_held(chunk_id); }
  const std::string& source_uid() const override { return uid_; }
  int chunk_ppc() const override { return ppc_; }
  int chunk_psize() const override { return psize_; }
  PlayPhase play_phase() const override { return phase_; }
  double stream_cps() const override { return meter_.origin_cps(); }
  double stream_fps() const override { return meter_.origin_fps(); }
  double take_video_tags() override {
    double n = video_tags_since_sample_;
    video_tags_since_sample_ = 0;
    return n;
  }
  unsigned piece_redundancy() const override { return redundancy_; }
  void set_piece_redundancy(unsigned redundancy) override { redundancy_ = redundancy; }
  uint64_t play_id() const override { return play_id_; }
  PeerList& peers() override { return peer_list_; }
  ReportRecord& report() override { return record_; }
  void peers_passed() override { raise(PlayEvent::kMultiTestPassed); }
  void p2p_over(bool forget_position) override;
  void peers_delivered(uint32_t chunk_id) override;
  bool edge_feeding() const override { return handover_ || (phase_ == PlayPhase::kMultiTest && orvo_); }
  int64_t player_wait_ms() const override;
  bool rescue_chunk(uint32_t chunk_id) override;

  // Phase entries, run by raise().
  void enter_single_phase();
  void enter_flv_phase();
  void enter_multi_test_phase();
  void enter_multi_phase();
  // The multi timer's work: a bound P2P session, or 0 when none could start.
  int start_p2p_session();
  // The edge hands the player over to the peers (play_stream_peers.cpp):
  // its pull stops.
  void end_handover();
  // A chunk of the edge's fetch for the peers, and its end.
  void on_rescue_chunk(std::unique_ptr<Chunk> chunk);
  void end_rescue();

  void start_orvo();
  void start_origin();
  // The edge's pull failed (`why`: the SourceEnd's name): it is dropped,
  // and the table moves the play on.
  void orvo_failed(const char* why);
  // Closes and retires a source the play no longer uses.
  void drop(std::unique_ptr<OrvoSource>& source);
  void drop(std::unique_ptr<OriginSource>& source);
  void drop(std::unique_ptr<P2pSession>& source);
  // Ends the play (idempotent): everything closed, the owner told; `why`
  // goes to the host's play-ended event.
  void end_play(std::string why);
  // Forgets the start point: another source, or a jump in the chunk ids.
  void reset_play_position();

  // Emission (play_stream_emit.cpp).
  // A parser for the next tag in parser_; false (logged) without memory.
  bool make_parser();
  Feed feed_tags(const uint8_t* data, size_t size);
  Feed emit_tag(FlvTagParser& tag);
  int emit_chunk(const Chunk& chunk);
  // Cuts one chunk's stream bytes into tags held in staged_, none sent:
  // kOk, or kParseError (nothing of the chunk kept: see
  // restore_tag_in_progress()).
  Feed stage_tags(const uint8_t* data, size_t size);
  // After a chunk that did not parse: the tag in progress is again what it
  // was before that chunk, rebuilt from carry_.
  void restore_tag_in_progress();
  // Forgets the tag in progress (a new start point or another tag stream).
  void drop_tag_in_progress();
  // Queues bytes and sends: false when the write failed (the play ended).
  bool write_now(const uint8_t* bytes, size_t size);
  bool flush();

  // The edge's stream data (play_stream_edge.cpp).
  bool edge_headers_out();
  int on_edge_stream_data(std::unique_ptr<Chunk> chunk);

  std::string stream_url_;
  PlayOwner& owner_;
  PlayerWriter writer_;
  PlayPhase phase_ = PlayPhase::kNone;
  CdnReason cdn_reason_ = CdnReason::kNone;
  bool closed_ = false;
  bool ended_ = false;
  uint64_t play_id_ = 0;    // the statistics' id of the play
  std::string end_reason_;  // why the play ended ("" until end_play)

  std::string uid_;  // source id announced by the edge
  int ppc_ = kDefaultPpc;
  int psize_ = kDefaultPsize;
  bool first_chunk_check_ = false;  // the first orvo data chunk since the orvo start is still to check
  bool multi_timer_armed_ = false;  // armed in this single phase

  ChunkReorder reorder_{*this};
  std::unique_ptr<FlvTagParser> parser_;  // the tag in progress, if any
  // The bytes that chunks gave the tag in progress so far, so that a chunk
  // which does not parse leaves the play where it stood before it.
  Buffer carry_{};
  std::vector<std::unique_ptr<FlvTagParser>> staged_;  // one chunk's tags, before they go out
  std::unique_ptr<TimestampAdjuster> adjuster_;
  OriginMeter meter_;

  std::unique_ptr<OrvoSource> orvo_;
  std::unique_ptr<OriginSource> origin_;
  std::unique_ptr<P2pSession> p2p_;  // in the multi test and multi phases
  // The switch to peers: the edge keeps feeding the player until the peers
  // keep up, for kHandoverLimitMs at most.
  static constexpr int64_t kHandoverLimitMs = 5000;
  bool handover_ = false;
  int64_t handover_start_ms_ = 0;
  // A short pull from the edge for a chunk the peers did not bring in time,
  // ended once it brought that chunk or after kRescueLimitMs.
  static constexpr int64_t kRescueLimitMs = 3000;
  std::unique_ptr<OrvoSource> rescue_;
  uint32_t rescue_chunk_id_ = 0;
  int64_t rescue_start_ms_ = 0;
  unsigned redundancy_ = 0;                // pieces asked beyond ppc, driven by the P2P session
  double video_tags_since_sample_ = 0;     // read by the P2P session's frame-rate check

  Timer multi_timer_;
  Timer peer_list_timer_;
  Timer flux_timer_;

  ReportRecord record_;
  PeerList peer_list_;
  bool rendezvous_queried_ = false;
};

}  // namespace lumora
