// Feeds arbitrary bytes to a local player session as one player's whole
// request, through a real socket pair, and runs the loop until the session
// has ended. An accepted request gets a controller that writes a few bytes
// back through the session, so the hand-off and the write path run too.
// Every input must end the session: a session left behind traps.
#include <event2/event.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "http/play_handoff.h"
#include "http/player_session.h"
#include "sdk/config.h"
#include "sdk/worker_loop.h"
#include "sdk/log.h"

namespace {

using namespace lumora;

class fuzz_controller : public lm_play_controller {
 public:
  void enter_flv_phase() override { answer(); }
  void enter_single_phase() override { answer(); }

 private:
  void answer() {
    static const char kHead[] = "HTTP/1.0 200 OK\r\n\r\nFLV";
    buffer_push(&player_session->connection->output, kHead, sizeof kHead - 1);
    flush(player_session);  // on -1 this controller is gone
  }
};

bool set_up() {
  if (global_loop_create_standalone() != 0) return false;
  log_mask = 0;
  config().domain_list = {"cdn.example"};
  play_controller_ops ops;
  ops.create = []() -> lm_play_controller* { return new fuzz_controller; };
  play_controller_install(ops);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = set_up();
  if (!ready) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  // What fits in the pair's buffer; the player then stops sending.
  size_t off = 0;
  while (off < size) {
    ssize_t n = send(sv[0], data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(sv[0], SHUT_WR);
  player_session_start(sv[1]);
  // The end of the input ends the session; nothing may stay registered.
  event_base* base = global_loop()->base;
  int rounds = 0;
  while (event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK) == 0) {
    char sink[4096];
    while (recv(sv[0], sink, sizeof sink, 0) > 0) {
    }
    if (++rounds > 10000) __builtin_trap();
  }
  close(sv[0]);
  return 0;
}
