#include "http/play_handoff.h"

#include <utility>

namespace lumora {

namespace {

play_controller_ops g_ops;  // worker thread only

}  // namespace

// The play count and the domain list check are the session layer's (the
// play controller and its phases).
lm_play_controller::lm_play_controller() = default;

lm_play_controller::~lm_play_controller() = default;

void play_controller_install(const play_controller_ops& ops) { g_ops = ops; }

lm_play_controller* play_controller_create(lm_http_session* player, std::string stream_url) {
  if (!g_ops.create) return nullptr;
  lm_play_controller* ctl = g_ops.create();
  if (!ctl) return nullptr;
  ctl->player_session = player;
  ctl->stream_url = std::move(stream_url);
  ctl->deliver_chunk = g_ops.deliver_chunk;
  ctl->write_tag = g_ops.write_tag;
  return ctl;
}

}  // namespace lumora
