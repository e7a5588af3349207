#include "app/sdk_context.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "app/config_fetch.h"
#include "app/events.h"
#include "app/player_service.h"
#include "http/http_dns.h"
#include "http/resolver.h"
#include "lumora/lumora_c.h"
#include "sdk/log.h"
#include "sdk/platform.h"
#include "sdk/settings.h"
#include "session/play/play_controller.h"
#include "session/stats/play_stats.h"

namespace lumora {

namespace {

// The global lock of the exports. Recursive: a host's log callback, called
// for a line logged under it, may call the exports itself.
std::recursive_mutex g_lock;
// Never destroyed: the worker thread may still run while the process exits.
GlobalContext& g_ctx = *new GlobalContext;
GlobalContext* g_ctx_ptr = nullptr;

// Plays are the play stream controllers of session/; each lists itself
// with the statistics, which learn the URL its player opened here.
class ControllerFactory : public PlayFactory {
 public:
  std::unique_ptr<PlayController> create(std::string url, const std::string& local_url,
                                         std::unique_ptr<PlayerConnection> player, PlayOwner& owner) override {
    std::unique_ptr<PlayController> play = PlayController::create(std::move(url), std::move(player), owner);
    if (play) play_stats().set_local_url(*play, local_url);
    return play;
  }
};

// Both live for the process, like the context: plays may outlast release.
ControllerFactory& g_factory = *new ControllerFactory;
// Must follow g_factory, whose reference the service keeps: definitions here are initialised in
// order.
PlayerService& g_service = *new PlayerService(g_factory);

int on_init_notify(Loop* loop, Notifier*, int) {
  notifier_start(loop, &g_ctx.release_notifier);
  timer_start(loop, &g_ctx.config_timer, 0);
  io_start(loop, &g_ctx.listen_watcher);
  log_state("lumorasdk has init.\n");
  return 0;
}

int on_release_notify(Loop* loop, Notifier*, int) {
  // Under the exports' lock: an init sees the port open (and keeps it,
  // below) or closed (and opens one), never half closed.
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  if (g_ctx.running) {
    log_state("lumorasdk release undone by init.\n");
    return 0;
  }
  int fd = g_ctx.listen_fd.load();
  if (fd > 0) {
    io_stop(loop, &g_ctx.listen_watcher);
    g_service.listener_stopped();
    notifier_stop(loop, &g_ctx.release_notifier);
    timer_stop(loop, &g_ctx.config_timer);
    platform::close_socket(fd);
    g_ctx.listen_fd.store(-1);
  }
  log_state("lumorasdk has release.\n");
  return 0;
}

void* worker_main(void*) {
  loop_run(global_loop());
  platform::detach_self();
  return nullptr;
}

// First call: the loop and the notifiers, which live for the process.
int create_context() {
  g_ctx_ptr = &g_ctx;
  g_ctx.listen_fd = -1;
  if (global_loop_create_standalone() != 0) return -1;
  // Names are asked of HTTP-DNS first (when the configuration turns it on).
  resolver_set_name_service(&http_dns_service());
  notifier_init(&g_ctx.init_notifier, nullptr, on_init_notify);
  notifier_init(&g_ctx.release_notifier, nullptr, on_release_notify);
  notifier_start(global_loop(), &g_ctx.init_notifier);
  return 0;
}

// Binds the first free port of the local range on 127.0.0.1.
int bind_local_port(int fd) {
  const Settings& s = settings();
  for (uint32_t port = s.loopback_port_first; port <= s.loopback_port_last; ++port) {
    sockaddr_in addr = platform::loopback_address(static_cast<uint16_t>(port));
    if (platform::bind_ipv4(fd, addr) == 0) {
      g_ctx.port = static_cast<uint16_t>(port);
      log_debug("http server listen port %d.\n", static_cast<int>(port));
      return LUMORA_OK;
    }
  }
  log_error("has no useful port local.\n");
  return LUMORA_ERR_NO_PORT;
}

int open_listener() {
  int fd = platform::tcp_socket();
  if (fd < 0) {
    log_error("create socket failed.\n");
    return LUMORA_ERR_SOCKET;
  }
  g_ctx.listen_fd = fd;
  if (int rc = bind_local_port(fd); rc != LUMORA_OK) return rc;
  platform::set_nonblocking(fd, true);
  platform::set_reuse_address(fd, true);
  if (platform::listen_socket(fd, kListenBacklog) != 0) {
    log_error("http server bind socket failed.\n");
    return LUMORA_ERR_SOCKET;
  }
  return LUMORA_OK;
}

void close_listener() {
  int fd = g_ctx.listen_fd.load();
  if (fd > 0) platform::close_socket(fd);
  g_ctx.listen_fd = -1;
}

}  // namespace

GlobalContext* global_ctx() { return g_ctx_ptr; }

int sdk_init() {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  try {
    if (g_ctx_ptr && g_ctx.listen_fd.load() > 0) {
      g_ctx.running = true;  // also when a release is still on its way to the worker
      return LUMORA_OK;
    }
    if (!g_ctx_ptr && create_context() != 0) {
      log_error("create event loop failed.\n");
      return LUMORA_ERR_NO_MEMORY;
    }
    if (int rc = open_listener(); rc != LUMORA_OK) {
      close_listener();
      return rc;
    }
    // Without its thread nothing would serve the port: the start fails
    // whole, and a later init tries again.
    if (!g_ctx.worker_started) {
      if (platform::start_thread(worker_main, nullptr, false, &g_ctx.worker_thread) != 0) {
        log_error("create worker thread failed.\n");
        close_listener();
        return LUMORA_ERR_THREAD;
      }
      g_ctx.worker_started = true;
    }
    io_init(&g_ctx.listen_watcher, g_ctx.listen_fd.load(), &g_service, PlayerService::accept_handler, 1);
    timer_init(&g_ctx.config_timer, nullptr, config_timer_handler);
    notifier_signal(global_loop(), &g_ctx.init_notifier);
    g_ctx.running = true;
    return LUMORA_OK;
  } catch (const std::bad_alloc&) {
    close_listener();
    return LUMORA_ERR_NO_MEMORY;
  }
}

void sdk_release() {
  // The host's event callback may not stop the SDK it runs in.
  if (in_event_callback()) return;
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  if (!g_ctx.running) return;
  g_ctx.running = false;
  if (g_ctx_ptr && g_ctx.listen_fd.load() > 0) notifier_signal(global_loop(), &g_ctx.release_notifier);
}

int sdk_playurl_rewrite(const char* url, char* out, unsigned int out_size) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  if (!g_ctx_ptr || !g_ctx.running) return LUMORA_ERR_NOT_RUNNING;
  if (!url || strlen(url) < 7) return LUMORA_ERR_URL_TOO_SHORT;
  if (strncasecmp(url, "http://", 7) != 0) return LUMORA_ERR_NOT_HTTP;
  if (!out) return LUMORA_ERR_NO_ROOM;
  const std::string& pattern = settings().rewrite_host_pattern;
  int needed = strstr(url, pattern.c_str())
                   ? snprintf(out, out_size, "http://127.0.0.1:%d/%s", g_ctx.port, url + 7)
                   : snprintf(out, out_size, "%s", url);
  if (needed < 0 || static_cast<unsigned int>(needed) + 1 > out_size) return LUMORA_ERR_NO_ROOM;
  return LUMORA_OK;
}

int sdk_set_option(const char* name, const char* value) {
  if (!name || !value) return LUMORA_ERR_INVALID_ARGUMENT;
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  switch (set_option(name, value, g_ctx.worker_started)) {
    case OptionStatus::kOk: return LUMORA_OK;
    case OptionStatus::kUnknownName: return LUMORA_ERR_UNKNOWN_OPTION;
    case OptionStatus::kBadValue: return LUMORA_ERR_BAD_VALUE;
    case OptionStatus::kTooLate: break;
  }
  return LUMORA_ERR_TOO_LATE;
}

}  // namespace lumora
