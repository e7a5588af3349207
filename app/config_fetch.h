// The configuration fetch: the timer of the SDK context sends the tracker's
// RequestStartParam request and re-arms itself; each answer, whenever it
// comes, is applied to the configuration record.
#pragma once

#include <cstddef>

#include "sdk/event.h"

namespace lumora {

// The configuration timer's handler: sends the request, then re-arms with
// update_config_time seconds (at least one).
int config_timer_handler(Loop* loop, Timer* t, int events);

// Configuration requests started and not yet ended (tests).
size_t running_config_fetches();

}  // namespace lumora
