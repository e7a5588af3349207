// The play stream controller as the local player session sees it: how it is
// created for an accepted request, what the session hands it, and the two
// phase entries the session may start it with. The controller derives from
// lm_play_controller and installs its operations with
// play_controller_install; the player session owns the result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/session_base.h"

namespace lumora {

class lm_http_session;
struct Chunk;
class FlvTagParser;

// cdn_reason of a stream URL that matches no domain_list entry.
constexpr int kCdnReasonNotInDomainList = 9;

class lm_play_controller : public lm_base_ctx {
 public:
  // 0, or -1 when the stream can no longer be written. The chunk stays the
  // caller's.
  using deliver_chunk_fn = int (*)(const Chunk* chunk, lm_play_controller* ctl);
  // Appends one complete tag to the player's output; the caller flushes once
  // the chunk or the receive that completed it has been worked through. 0,
  // or -1 when the tag could not be queued: the session and its controller
  // are then destroyed and neither may be touched again.
  using write_tag_fn = int (*)(const FlvTagParser* tag, lm_http_session* player);

  lm_play_controller();
  // The last controller to go hands the freed memory of the plays back to
  // the system.
  ~lm_play_controller() override;

  virtual void enter_flv_phase() = 0;
  virtual void enter_single_phase() = 0;

  // What the CDN pull needs from the controller. The defaults do nothing,
  // for controllers that keep no play position and count no traffic.
  //
  // Forgets the start point: called when the edge announces another source
  // and when its data chunk ids jump.
  virtual void reset_play_position() {}
  // Counts received bytes: as bkj or skj peer bytes by the flags, otherwise
  // as CDN bytes under the current cdn_reason.
  virtual void add_traffic(uint64_t bytes, bool is_bkj, bool is_skj) {
    (void)bytes;
    (void)is_bkj;
    (void)is_skj;
  }

  // Set by the hand-off before either phase entry.
  lm_http_session* player_session = nullptr;
  std::string stream_url;
  deliver_chunk_fn deliver_chunk = nullptr;
  write_tag_fn write_tag = nullptr;
  int cdn_reason = 0;
};

struct play_controller_ops {
  // A new controller with its defaults, timers armed; null on failure.
  lm_play_controller* (*create)() = nullptr;
  lm_play_controller::deliver_chunk_fn deliver_chunk = nullptr;
  lm_play_controller::write_tag_fn write_tag = nullptr;
};

// Controllers alive (worker thread).
int live_play_count();

// Replaces the controller's operations (worker thread). Until a controller
// is installed, creation fails and accepted requests are closed.
void play_controller_install(const play_controller_ops& ops);

// Creates the controller for a player session and hands it the session, the
// stream URL and the two operations; null when creation fails. The caller
// stores it as the session's attached context and enters one phase.
lm_play_controller* play_controller_create(lm_http_session* player, std::string stream_url);

// A stream URL is eligible for orvo and P2P when it is at least 7
// characters long and contains one of the entries.
bool in_domain_list(const std::string& url, const std::vector<std::string>& domains);

}  // namespace lumora
