// The SDK's one event loop, run by the worker thread. Everything on the
// loop (sessions, timers, watchers) is reached through it.
#pragma once

#include "sdk/event.h"

namespace lumora {

// The worker loop (its base exists after the SDK's first init, or after
// global_loop_create_standalone).
Loop* global_loop();
// Creates the loop's base without starting the SDK, so that a host of the
// SDK's sessions other than the SDK itself (a test, a lab service) can drive
// the loop on its own thread. 0 or -1.
int global_loop_create_standalone();

}  // namespace lumora
