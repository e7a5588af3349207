// The process-wide SDK context, where the SDK is composed: the worker
// thread that runs the event loop, the local listener feeding the player
// service, the controller factory the service makes plays with, the
// init/release notifiers and the configuration timer. The exports only
// read or signal it, under one global lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "sdk/event.h"
#include "sdk/worker_loop.h"

namespace lumora {

constexpr int kListenBacklog = 512;

struct GlobalContext {
  bool worker_started = false;
  uint64_t worker_thread = 0;
  uint16_t port = 0;
  // Between a successful init and the next release (under the exports'
  // lock): what playurl_rewrite answers by. The worker closes the port a
  // moment after release; an init in that moment keeps it open.
  bool running = false;
  std::atomic<int> listen_fd{-1};
  IoWatcher listen_watcher;
  Notifier init_notifier;
  Notifier release_notifier;
  Timer config_timer;
};

// The context, or null before the first init.
GlobalContext* global_ctx();

// The results are the C interface's codes (LUMORA_OK, LUMORA_ERR_...).
int sdk_init();
void sdk_release();
int sdk_playurl_rewrite(const char* url, char* out, unsigned int out_size);
// An option by name, under the exports' lock: only the log mask once the
// worker thread has started.
int sdk_set_option(const char* name, const char* value);


}  // namespace lumora
