// The player service. A connection is owned here while its request head is
// read; a valid GET of an ".flv" path becomes a play (the connection moves
// to it), anything else is closed: no error response is sent.
#include "app/player_service.h"

#include <netinet/in.h>

#include <string>
#include <utility>

#include "sdk/log.h"
#include "sdk/platform.h"
#include "sdk/settings.h"
#include "sdk/worker_loop.h"

namespace lumora {

namespace {

// How long accepting pauses when no file descriptor is left. The listener
// stays readable while connections are queued, so retrying at once would
// spin; a connection of ours closing ends the pause earlier.
constexpr int kAcceptPauseMs = 100;

}  // namespace

PlayerService::PlayerService(PlayFactory& factory) : factory_(factory) {
  timer_init(&pause_timer_, this, on_pause_end);
}

PlayerService::~PlayerService() {
  if (paused_) timer_stop(global_loop(), &pause_timer_);
  for (auto& w : waiting_) w.connection->close();
  for (auto& p : plays_) p->close();
}

int PlayerService::accept_handler(Loop*, IoWatcher* w, int) {
  auto* self = static_cast<PlayerService*>(w->user_data);
  ++self->accept_calls_;
  log_debug("new http connection.\n");
  int fd = platform::accept_socket(w->socket);
  if (fd < 0) {
    if (platform::out_of_descriptors(platform::last_socket_error())) {
      self->pause_accepts(w);
      return 0;
    }
    log_error("accept failed.\n");
    return 0;
  }
  self->out_of_descriptors_ = false;
  self->adopt(fd);
  return 0;
}

void PlayerService::pause_accepts(IoWatcher* w) {
  if (!out_of_descriptors_) log_error("accept failed, out of file descriptors, pausing accepts.\n");
  out_of_descriptors_ = true;
  io_stop(global_loop(), w);
  paused_ = w;
  timer_start(global_loop(), &pause_timer_, kAcceptPauseMs);
}

void PlayerService::resume_accepts() {
  if (!paused_) return;
  IoWatcher* w = paused_;
  paused_ = nullptr;
  timer_stop(global_loop(), &pause_timer_);
  io_start(global_loop(), w);
}

void PlayerService::listener_stopped() {
  if (!paused_) return;
  paused_ = nullptr;
  timer_stop(global_loop(), &pause_timer_);
}

int PlayerService::on_pause_end(Loop*, Timer* t, int) {
  static_cast<PlayerService*>(t->user_data)->resume_accepts();
  return 0;
}

void PlayerService::adopt(int fd) {
  size_t open = waiting_.size() + plays_.size();
  if (open >= settings().max_player_connections) {
    log_error("too many player connections, %u open, refused.\n", static_cast<unsigned>(open));
    platform::close_socket(fd);
    return;
  }
  sockaddr_in local{};
  uint16_t port = platform::local_address(fd, &local) == 0 ? ntohs(local.sin_port) : 0;
  std::unique_ptr<PlayerConnection> c = PlayerConnection::adopt(fd, this);
  if (!c) return;  // logged, the socket closed
  PlayerConnection* started = c.get();
  waiting_.push_back({std::move(c), port});
  started->start();
}

std::unique_ptr<PlayerConnection> PlayerService::take_waiting(PlayerConnection& connection, uint16_t* local_port) {
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->connection.get() != &connection) continue;
    std::unique_ptr<PlayerConnection> c = std::move(it->connection);
    if (local_port) *local_port = it->local_port;
    waiting_.erase(it);
    return c;
  }
  return nullptr;
}

void PlayerService::refuse(PlayerConnection& connection) {
  connection.close();
  std::unique_ptr<PlayerConnection> c = take_waiting(connection);
  retire(c);
  resume_accepts();
}

void PlayerService::on_request(PlayerConnection& connection, const HeaderMap& req) {
  auto method = req.find("httpMethod");
  if (method == req.end() || method->second != "GET") {
    log_error("support http GET method only.\n");
    refuse(connection);
    return;
  }
  auto path = req.find("httpPath");
  if (path == req.end()) {
    log_error("can not find http path field.\n");
    refuse(connection);
    return;
  }
  std::string url = "http:/" + path->second;  // "/host/live/s.flv" -> "http://host/live/s.flv"
  if (url.find(".flv") == std::string::npos) {
    log_error("request is not flv url.\n");
    refuse(connection);
    return;
  }
  if (plays_.size() >= settings().max_plays) {
    log_error("too many plays, %u alive, player refused.\n", static_cast<unsigned>(plays_.size()));
    refuse(connection);
    return;
  }
  uint16_t port = 0;
  std::unique_ptr<PlayerConnection> c = take_waiting(connection, &port);
  if (!c) return;
  std::string local_url = "http://127.0.0.1:" + std::to_string(port) + path->second;
  std::unique_ptr<PlayController> play = factory_.create(std::move(url), local_url, std::move(c), *this);
  if (!play) {
    // The factory's connection went with it, closed.
    log_error("create play stream ctx failed.\n");
    resume_accepts();
    return;
  }
  PlayController* begun = play.get();
  plays_.push_back(std::move(play));
  // The play may end inside begin(): on_play_end then retires it.
  begun->begin();
}

void PlayerService::on_closed(PlayerConnection& connection) {
  std::unique_ptr<PlayerConnection> c = take_waiting(connection);
  retire(c);
  resume_accepts();
}

void PlayerService::on_play_end(PlayController& play) {
  for (auto it = plays_.begin(); it != plays_.end(); ++it) {
    if (it->get() != &play) continue;
    std::unique_ptr<PlayController> gone = std::move(*it);
    plays_.erase(it);
    gone->close();
    retire(gone);
    resume_accepts();
    return;
  }
}

}  // namespace lumora
