#include <sys/socket.h>

#include "sdk/global_ctx.h"
#include "sdk/platform.h"

namespace lumora {

// Accepts waiting player connections. Player sessions are not served yet, so
// each accepted connection is closed at once.
int accept_handler(lm_loop*, lm_io_watcher* w, int) {
  for (;;) {
    int fd = accept4(w->socket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return 0;
    platform::close_socket(fd);
  }
}

}  // namespace lumora
