#include "session/stats/play_stats.h"

#include <algorithm>

#include "sdk/log.h"
#include "sdk/worker_loop.h"

namespace lumora {

namespace {

uint64_t since(int64_t from_ms, int64_t to_ms) { return to_ms > from_ms ? static_cast<uint64_t>(to_ms - from_ms) : 0; }

}  // namespace

PlayStatsRegistry::PlayStatsRegistry() { timer_init(&timer_, this, on_refresh); }

PlayStatsRegistry::Entry* PlayStatsRegistry::find(const PlayStatsSource& play) {
  for (Entry& e : entries_)
    if (e.play == &play) return &e;
  return nullptr;
}

const PlayStatsRegistry::Entry* PlayStatsRegistry::find(const PlayStatsSource& play) const {
  for (const Entry& e : entries_)
    if (e.play == &play) return &e;
  return nullptr;
}

// The play's own figures, then what the registry keeps of it.
void PlayStatsRegistry::fill(Entry* e) {
  PlaySnapshot& s = e->snapshot;
  e->play->fill_stats(&s);
  s.last_error_ms = s.errors ? since(e->registered_ms, e->last_error_ms) : 0;
  s.age_ms = since(e->registered_ms, now_ms());
}

uint64_t PlayStatsRegistry::add(const PlayStatsSource& play) {
  Entry e;
  e.play = &play;
  e.registered_ms = now_ms();
  e.snapshot.id = next_id_++;
  const uint64_t id = e.snapshot.id;
  fill(&e);
  bool first = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    first = entries_.empty();
    entries_.push_back(std::move(e));
  }
  if (first && timer_start(global_loop(), &timer_, kRefreshMs) != 0)
    log_error("play statistics timer failed to start.\n");
  return id;
}

bool PlayStatsRegistry::remove(const PlayStatsSource& play, PlaySnapshot* final_out) {
  bool empty = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.play == &play; });
    if (it == entries_.end()) return false;
    fill(&*it);
    if (final_out) *final_out = it->snapshot;
    if (ended_.size() >= kMaxEnded) ended_.pop_front();
    ended_.push_back(std::move(it->snapshot));
    entries_.erase(it);
    empty = entries_.empty();
  }
  if (empty) timer_stop(global_loop(), &timer_);
  return true;
}

void PlayStatsRegistry::set_local_url(const PlayStatsSource& play, const std::string& url) {
  std::lock_guard<std::mutex> hold(lock_);
  if (Entry* e = find(play)) e->snapshot.url = url;
}

std::string PlayStatsRegistry::local_url(const PlayStatsSource& play) const {
  std::lock_guard<std::mutex> hold(lock_);
  const Entry* e = find(play);
  return e ? e->snapshot.url : std::string();
}

void PlayStatsRegistry::note_event(const PlayStatsSource& play, PlayEvent event) {
  SourceFailure failure = event == PlayEvent::kOrvoFailed ? SourceFailure::kEdge
                          : event == PlayEvent::kP2pFailed ? SourceFailure::kPeers
                                                           : SourceFailure::kNone;
  if (failure == SourceFailure::kNone) return;
  std::lock_guard<std::mutex> hold(lock_);
  Entry* e = find(play);
  if (!e) return;
  e->snapshot.last_error = failure;
  e->last_error_ms = now_ms();
  ++e->snapshot.errors;
}

void PlayStatsRegistry::note_source_end(const PlayStatsSource& play, StreamSource source, SourceEnd end) {
  std::lock_guard<std::mutex> hold(lock_);
  Entry* e = find(play);
  if (!e) return;
  e->snapshot.ended_source = source;
  e->snapshot.end = end;
}

void PlayStatsRegistry::refresh() {
  std::lock_guard<std::mutex> hold(lock_);
  for (Entry& e : entries_) fill(&e);
}

int PlayStatsRegistry::on_refresh(Loop* loop, Timer* t, int) {
  auto* self = static_cast<PlayStatsRegistry*>(t->user_data);
  self->refresh();
  timer_start(loop, t, kRefreshMs);
  return 0;
}

size_t PlayStatsRegistry::copy(std::vector<PlaySnapshot>* out, std::vector<PlaySnapshot>* ended) const {
  std::lock_guard<std::mutex> hold(lock_);
  size_t n = std::min(entries_.size(), kMaxCopied);
  out->clear();
  for (size_t i = 0; i < n; ++i) out->push_back(entries_[i].snapshot);
  if (ended) ended->assign(ended_.begin(), ended_.end());
  return entries_.size();
}

PlayStatsRegistry& play_stats() {
  static PlayStatsRegistry& registry = *new PlayStatsRegistry;
  return registry;
}

}  // namespace lumora
