// The host's event callback. One mutex is held while the callback runs:
// lumora_set_event_callback takes it too, so that when it returns the
// former callback is not running and is never called again. Called from
// inside the callback (the same thread, which holds the mutex) it refuses
// instead of waiting for itself.
#include "app/events.h"

#include <mutex>

#include "app/c_records.h"
#include "lumora/lumora_c.h"
#include "session/stats/play_events.h"

namespace lumora {

namespace {

std::mutex g_event_lock;
lumora_event_fn g_fn = nullptr;  // under g_event_lock
void* g_user = nullptr;
thread_local bool t_in_callback = false;

int32_t event_type(PlayEventKind kind) {
  switch (kind) {
    case PlayEventKind::kPlayStarted: return LUMORA_EVENT_PLAY_STARTED;
    case PlayEventKind::kPhaseChanged: return LUMORA_EVENT_PHASE_CHANGED;
    case PlayEventKind::kSourceFailed: return LUMORA_EVENT_SOURCE_FAILED;
    case PlayEventKind::kPeerConnected: return LUMORA_EVENT_PEER_CONNECTED;
    case PlayEventKind::kPeerDropped: return LUMORA_EVENT_PEER_DROPPED;
    case PlayEventKind::kPlayEnded: return LUMORA_EVENT_PLAY_ENDED;
  }
  return 0;
}

// The members each type uses; the others stay 0 or NULL.
void dispatch(const PlayEventRecord& e) {
  if (t_in_callback) return;
  std::lock_guard<std::mutex> hold(g_event_lock);
  if (!g_fn) return;
  lumora_event out{};
  out.size = sizeof out;
  out.type = event_type(e.kind);
  out.play_id = e.play_id;
  lumora_play_stats stats;
  lumora_play_delivery delivery;
  switch (e.kind) {
    case PlayEventKind::kPlayStarted:
      out.url = e.url.c_str();
      break;
    case PlayEventKind::kPhaseChanged:
      out.from_phase = phase_code(e.from);
      out.to_phase = phase_code(e.to);
      out.reason = e.reason.c_str();
      break;
    case PlayEventKind::kSourceFailed:
      out.source = source_code(e.source);
      out.reason = e.reason.c_str();
      break;
    case PlayEventKind::kPeerConnected:
    case PlayEventKind::kPeerDropped:
      out.peer_id = e.peer_id.c_str();
      out.peer_type = e.peer_type.c_str();
      if (e.kind == PlayEventKind::kPeerDropped) out.reason = e.reason.c_str();
      break;
    case PlayEventKind::kPlayEnded:
      out.reason = e.reason.c_str();
      if (e.snapshot) {
        to_c(*e.snapshot, &stats);
        to_c(*e.snapshot, &delivery);
        out.stats = &stats;
        out.delivery = &delivery;
      }
      break;
  }
  t_in_callback = true;
  g_fn(&out, g_user);
  t_in_callback = false;
}

}  // namespace

bool in_event_callback() { return t_in_callback; }

}  // namespace lumora

extern "C" int lumora_set_event_callback(lumora_event_fn fn, void* user) {
  if (lumora::t_in_callback) return LUMORA_ERR_IN_CALLBACK;
  std::lock_guard<std::mutex> hold(lumora::g_event_lock);
  lumora::g_fn = fn;
  lumora::g_user = fn ? user : nullptr;
  // No listener while no callback is set: the plays then build no events.
  lumora::set_play_event_listener(fn ? lumora::dispatch : nullptr);
  return LUMORA_OK;
}
