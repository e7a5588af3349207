// Feeds arbitrary bytes to the player service as one player's whole
// request, through a real socket pair, and runs the loop until nothing is
// left. An accepted request gets a play that writes a few bytes back
// through its connection and ends when the player goes, so the hand-off and
// the write path run too. Every input must end the connection: one left
// behind traps.
#include <event2/event.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app/player_service.h"
#include "sdk/config.h"
#include "sdk/lifetime.h"
#include "sdk/log.h"
#include "sdk/worker_loop.h"

namespace {

using namespace lumora;

int g_plays = 0;

class FuzzPlay : public PlayController, private PlayerConnectionOwner {
 public:
  FuzzPlay(std::string url, std::unique_ptr<PlayerConnection> c, PlayOwner& owner)
      : url_(std::move(url)), connection_(std::move(c)), owner_(owner) {
    connection_->set_owner(this);
    ++g_plays;
  }
  ~FuzzPlay() override { --g_plays; }
  void fill_stats(PlaySnapshot*) const override {}
  void begin() override {
    if (url_.compare(0, 6, "http:/") != 0 || url_.find(".flv") == std::string::npos) __builtin_trap();
    static const char kHead[] = "HTTP/1.0 200 OK\r\n\r\nFLV";
    if (connection_->queue(reinterpret_cast<const uint8_t*>(kHead), sizeof kHead - 1) != 0 ||
        connection_->flush() != 0)
      end();
  }
  void close() override { connection_->close(); }

 private:
  void end() {
    close();
    owner_.on_play_end(*this);
  }
  void on_request(PlayerConnection&, const HeaderMap&) override {}
  void on_closed(PlayerConnection&) override { end(); }

  std::string url_;
  std::unique_ptr<PlayerConnection> connection_;
  PlayOwner& owner_;
};

class FuzzFactory : public PlayFactory {
 public:
  std::unique_ptr<PlayController> create(std::string url, const std::string&,
                                         std::unique_ptr<PlayerConnection> player, PlayOwner& owner) override {
    return std::make_unique<FuzzPlay>(std::move(url), std::move(player), owner);
  }
};

PlayerService* service() {
  static FuzzFactory factory;
  static PlayerService* s = [] {
    if (global_loop_create_standalone() != 0) return static_cast<PlayerService*>(nullptr);
    log_mask = 0;
    return new PlayerService(factory);
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PlayerService* s = service();
  if (!s) return 0;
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
  s->adopt(sv[1]);
  // The end of the input ends the connection and its play; nothing may
  // stay registered.
  event_base* base = global_loop()->base;
  int rounds = 0;
  while (event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK) == 0) {
    char sink[4096];
    while (recv(sv[0], sink, sizeof sink, 0) > 0) {
    }
    if (++rounds > 10000) __builtin_trap();
  }
  if (s->waiting_count() != 0 || s->play_count() != 0 || g_plays != 0 || retired_count() != 0) __builtin_trap();
  close(sv[0]);
  return 0;
}
