#include "http/play_handoff.h"

#include <utility>

#include "sdk/platform.h"

namespace lumora {

namespace {

play_controller_ops g_ops;  // worker thread only
int g_live_plays = 0;       // worker thread only

}  // namespace

lm_play_controller::lm_play_controller() { ++g_live_plays; }

lm_play_controller::~lm_play_controller() {
  if (--g_live_plays == 0) platform::release_free_memory();
}

int live_play_count() { return g_live_plays; }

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

bool in_domain_list(const std::string& url, const std::vector<std::string>& domains) {
  if (url.size() < 7) return false;
  for (const std::string& d : domains)
    if (url.find(d) != std::string::npos) return true;
  return false;
}

}  // namespace lumora
