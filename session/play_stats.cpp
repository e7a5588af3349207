/*
 * Keeps one entry per play, matched by the play's address, and turns live play state into
 * snapshots that readers copy under one mutex. The first add() starts the timer, on_refresh()
 * refills the snapshots and rearms it, and the last remove() stops it. PlayStream calls remove()
 * from close(), which its destructor also runs, so refresh() follows no pointer to a destroyed
 * play.
 */
#include "session/play_stats.h"

#include <algorithm>
#include <cstdio>

#include "sdk/log.h"
#include "sdk/worker_loop.h"
#include "session/play_stream.h"

namespace lumora {

PlayStatsRegistry::PlayStatsRegistry() { timer_init(&timer_, this, on_refresh); }

PlayStatsRegistry::Entry* PlayStatsRegistry::find(const PlayStream& play) {
  for (Entry& e : entries_)
    if (e.play == &play) return &e;
  return nullptr;
}

void PlayStatsRegistry::add(const PlayStream& play) {
  Entry e;
  e.play = &play;
  e.marks.registered_ms = now_ms();
  e.snapshot.id = next_id_++;
  // Filled before the lock is taken: the entry is still local, so readers wait only for the push.
  fill_play_stats(play, e.marks, &e.snapshot);
  bool first = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    first = entries_.empty();
    entries_.push_back(e);
  }
  if (first && timer_start(global_loop(), &timer_, kRefreshMs) != 0)
    log_error("play statistics timer failed to start.\n");
}

void PlayStatsRegistry::remove(const PlayStream& play) {
  bool empty = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.play == &play; });
    if (it == entries_.end()) return;
    entries_.erase(it);
    empty = entries_.empty();
  }
  if (empty) timer_stop(global_loop(), &timer_);
}

void PlayStatsRegistry::set_local_url(const PlayController& play, const std::string& url) {
  std::lock_guard<std::mutex> hold(lock_);
  for (Entry& e : entries_) {
    // PlayStream has several bases, so its PlayController part may sit at another address; the
    // pointer is converted before comparing.
    if (static_cast<const PlayController*>(e.play) != &play) continue;
    snprintf(e.snapshot.url, sizeof e.snapshot.url, "%s", url.c_str());
    return;
  }
}

void PlayStatsRegistry::note_event(const PlayStream& play, PlayEvent event) {
  int error = event == PlayEvent::orvo_failed ? LUMORA_ERROR_EDGE
              : event == PlayEvent::p2p_failed ? LUMORA_ERROR_PEERS
                                               : LUMORA_ERROR_NONE;
  if (error == LUMORA_ERROR_NONE) return;
  std::lock_guard<std::mutex> hold(lock_);
  Entry* e = find(play);
  if (!e) return;
  e->marks.last_error = error;
  e->marks.last_error_ms = now_ms();
  ++e->marks.errors;
}

void PlayStatsRegistry::refresh() {
  std::lock_guard<std::mutex> hold(lock_);
  // lock_ is not recursive, so fill_play_stats() must not call back into the registry.
  for (Entry& e : entries_) fill_play_stats(*e.play, e.marks, &e.snapshot);
}

int PlayStatsRegistry::on_refresh(lm_loop* loop, lm_timer* t, int) {
  auto* self = static_cast<PlayStatsRegistry*>(t->user_data);
  self->refresh();
  timer_start(loop, t, kRefreshMs);
  return 0;
}

void PlayStatsRegistry::copy(lumora_stats* out) const {
  std::lock_guard<std::mutex> hold(lock_);
  out->plays_alive = static_cast<uint32_t>(entries_.size());
  // With two plays more than the array holds, plays_alive counts them all, play_count stops at the
  // maximum and the two newest are left out.
  size_t n = std::min<size_t>(entries_.size(), LUMORA_STATS_MAX_PLAYS);
  out->play_count = static_cast<uint32_t>(n);
  for (size_t i = 0; i < n; ++i) out->plays[i] = entries_[i].snapshot;
}

PlayStatsRegistry& play_stats() {
  static PlayStatsRegistry& registry = *new PlayStatsRegistry;
  return registry;
}

}  // namespace lumora
