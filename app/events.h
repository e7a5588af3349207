// The host's event callback (lumora_set_event_callback in lumora_c.h):
// the play events of session/stats/play_events.h turned into struct
// lumora_event and handed over one at a time on the worker thread.
#pragma once

namespace lumora {

// Whether this thread is inside the host's event callback now (where
// lumora_release() is ignored).
bool in_event_callback();

}  // namespace lumora
