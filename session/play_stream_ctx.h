// lm_play_stream_ctx: the controller of one play. One exists per player
// connection that asked for an FLV stream; the player session owns it. It
// chooses the source (orvo from the CDN edge in the single phase, the
// origin's HTTP FLV stream in the flv phase), keeps the player's one HTTP
// response going while sources change, puts stream chunks back in id order,
// rewrites tag timestamps and writes the tags to the player.
//
// Every session it starts (orvo, HTTP client, tracker queries) is stopped
// only through the session's cancel record: the controller keeps a counted
// reference to each, sets the cancel bit, and the session destroys itself
// at its next event.
//
// Lifetime rule: a write to the player that fails ends the player session,
// which destroys this controller. Every operation that writes returns -1
// in that case and touches nothing afterwards; neither may its caller.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/play_handoff.h"
#include "sdk/event.h"
#include "session/chunk.h"
#include "session/chunk_assembly.h"
#include "session/flv_tag_parser.h"
#include "session/peer_list.h"
#include "session/reports.h"
#include "session/timestamp_adjuster.h"

namespace lumora {

class lm_orvo_session;
class lm_http_session;

enum : int {
  PHASE_MULTI_TEST = 0,
  PHASE_MULTI = 1,
  PHASE_SINGLE = 2,
  PHASE_FLV = 3,
};

// Controller flag bits.
enum : uint8_t {
  PLAY_HEADER_SENT = 1,         // HTTP response header and FLV file header written
  PLAY_STARTED = 2,             // emission began at the key-frame start point
  PLAY_FIRST_CHUNK_CHECK = 4,   // the first orvo data chunk since the orvo start is still to check
  PLAY_MULTI_TIMER_ARMED = 8,   // the multi-phase timer was armed in this single phase
};

// The origin's FLV file header and first previous-tag-size, replaced by the
// controller's own.
constexpr int kFlvSkipBytes = 13;
// Complete chunks held while waiting for an earlier one. The edge sends in
// order, so only a start point not yet announced fills it; the bound keeps
// a source that never announces one from growing the map without end.
constexpr size_t kMaxPendingChunks = 512;

class lm_play_stream_ctx : public lm_play_controller, public lm_peer_list_owner {
 public:
  lm_play_stream_ctx();
  ~lm_play_stream_ctx() override;
  lm_play_stream_ctx(const lm_play_stream_ctx&) = delete;
  lm_play_stream_ctx& operator=(const lm_play_stream_ctx&) = delete;

  // Phase entries. Each may write to the player or end the play: after a
  // call, the caller touches the controller only if it knows it still lives.
  void enter_flv_phase() override;
  void enter_single_phase() override;
  void enter_multi_test_phase();
  void reset_play_position() override;
  void add_traffic(uint64_t bytes, bool is_bkj, bool is_skj) override;

  bool flag(uint8_t bit) const { return (flags & bit) != 0; }
  void set_flag(uint8_t bit) { flags |= bit; }
  void clear_flag(uint8_t bit) { flags &= static_cast<uint8_t>(~bit); }

  // The list of cancel records of the sessions this play started. Adding
  // one that is listed already does nothing; dropping unlists and unrefs.
  void add_session(lm_cancel_record* r) override;
  void drop_session(lm_cancel_record* r) override;
  const lm_report_record* report_record() const override { return &record; }
  // Sets every listed cancel bit and empties the list.
  void cancel_sessions();

  // Destroys the tag parser in progress, the pending chunks and the pending
  // assemblies.
  void clear_pending();

  int phase = 0;
  uint8_t flags = 0;
  std::string uid;  // source id announced by the edge
  int ppc = kDefaultPpc;
  int psize = kDefaultPsize;
  uint64_t key_chunk_id = 0;
  uint64_t key_offset = 0;
  uint32_t need_chunk_id = 0;  // next chunk to emit; 0: not known yet

  std::unique_ptr<FlvTagParser> parser;  // the tag in progress, if any
  std::unique_ptr<TimestampAdjuster> adjuster;

  lm_orvo_session* orvo = nullptr;
  void* p2p = nullptr;  // the P2P session, none until it exists
  std::vector<lm_cancel_record*> sessions;

  unsigned redundancy = 0;
  unsigned missing_requests = 0;
  std::map<uint32_t, std::unique_ptr<ChunkAssembly>> pending_assemblies;
  std::map<uint32_t, std::unique_ptr<Chunk>> pending_chunks;

  lm_timer multi_timer;
  lm_timer peer_list_timer;
  lm_timer flux_timer;

  int skip_bytes = 0;  // left to drop from the front of the HTTP FLV body

  // Origin measurement window.
  uint32_t window_bytes = 0;
  uint32_t window_start = 0;  // FLV timeline ms; 0 = not started
  double window_video_tags = 0;
  double origin_cps = 0;
  double origin_fps = 0;
  double p2p_sample_video_tags = 0;  // since the last P2P frame-rate sample

  // The report record with the play's traffic counters.
  lm_report_record record;
  PeerList peer_list;
  bool rendezvous_queried = false;
};

// The two operations the player session hands every controller.
int play_stream_deliver_chunk(const Chunk* chunk, lm_play_controller* ctl);
int play_stream_write_tag(const FlvTagParser* tag, lm_http_session* player);

// Makes real players get an lm_play_stream_ctx (worker thread, at SDK start).
void play_stream_install();

// --- between the controller's files ---

// Result of the emission steps when a write failed: the play is gone.
constexpr int kPlayGone = -2;

// Writes bytes to the player and flushes: 0, or -1 when the player
// connection failed (the play is then gone).
int play_write(lm_play_stream_ctx* ctl, const uint8_t* bytes, uint32_t size);
// Queues the HTTP response header and the FLV file header once per play:
// 0, or -1 when memory ran out and the play was ended.
int play_send_headers(lm_play_stream_ctx* ctl);
// Feeds a range of the tag stream to the parser and queues every complete
// tag for the player; the caller flushes. 0, -1 on a parse error (the play
// lives), kPlayGone.
int play_feed_tags(lm_play_stream_ctx* ctl, const uint8_t* data, size_t size);
// Starts the orvo session of the single phase; see enter_single_phase.
void play_start_orvo(lm_play_stream_ctx* ctl);
// Starts the HTTP FLV pull of the flv phase.
void play_start_flv(lm_play_stream_ctx* ctl);

}  // namespace lumora
