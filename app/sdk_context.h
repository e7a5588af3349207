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

constexpr uint16_t kFirstLocalPort = 2017;
constexpr uint16_t kLocalPortEnd = 2217;  // one past the last port tried
constexpr int kListenBacklog = 512;

// Result codes of playurl_rewrite.
enum : int {
  kRewriteOk = 0,
  kRewriteNotRunning = -1,
  kRewriteTooShort = -2,
  kRewriteNotHttp = -3,
  kRewriteNoRoom = -4,
};

struct GlobalContext {
  bool worker_started = false;
  uint64_t worker_thread = 0;
  uint16_t port = 0;
  std::atomic<int> listen_fd{-1};
  IoWatcher listen_watcher;
  Notifier init_notifier;
  Notifier release_notifier;
  Timer config_timer;
};

// The context, or null before the first init.
GlobalContext* global_ctx();

int sdk_init();
void sdk_release();
int sdk_playurl_rewrite(const char* url, char* out, unsigned int out_size);


}  // namespace lumora
