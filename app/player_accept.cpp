// The local server's accept handler: one connection per readiness callback;
// the persistent listener watcher brings the rest.
#include <sys/socket.h>

#include "http/player_session.h"
#include "app/sdk_context.h"
#include "sdk/log.h"

namespace lumora {

int accept_handler(lm_loop*, lm_io_watcher* w, int) {
  log_debug("new http connection.\n");
  int fd = accept4(w->socket, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    log_error("accept failed.\n");
    return 0;
  }
  player_session_start(fd);
  return 0;
}

}  // namespace lumora
