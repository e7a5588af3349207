// The player service. A connection is owned here while its request head is
// read; a valid GET of an ".flv" path becomes a play (the connection moves
// to it), anything else is closed: no error response is sent.
#include "app/player_service.h"

#include <utility>

#include "sdk/log.h"
#include "sdk/platform.h"

namespace lumora {

PlayerService::~PlayerService() {
  for (auto& c : waiting_) c->close();
  for (auto& p : plays_) p->close();
}

int PlayerService::accept_handler(lm_loop*, lm_io_watcher* w, int) {
  log_debug("new http connection.\n");
  int fd = platform::accept_socket(w->socket);
  if (fd < 0) {
    log_error("accept failed.\n");
    return 0;
  }
  static_cast<PlayerService*>(w->user_data)->adopt(fd);
  return 0;
}

void PlayerService::adopt(int fd) {
  std::unique_ptr<PlayerConnection> c = PlayerConnection::adopt(fd, this);
  if (!c) return;  // logged, the socket closed
  PlayerConnection* started = c.get();
  waiting_.push_back(std::move(c));
  started->start();
}

std::unique_ptr<PlayerConnection> PlayerService::take_waiting(PlayerConnection& connection) {
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->get() != &connection) continue;
    std::unique_ptr<PlayerConnection> c = std::move(*it);
    waiting_.erase(it);
    return c;
  }
  return nullptr;
}

void PlayerService::refuse(PlayerConnection& connection) {
  connection.close();
  std::unique_ptr<PlayerConnection> c = take_waiting(connection);
  retire(c);
}

void PlayerService::on_request(PlayerConnection& connection, const header_map& req) {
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
  std::unique_ptr<PlayerConnection> c = take_waiting(connection);
  if (!c) return;
  std::unique_ptr<PlayController> play = factory_.create(std::move(url), std::move(c), *this);
  if (!play) {
    // The factory's connection went with it, closed.
    log_error("create play stream ctx failed.\n");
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
}

void PlayerService::on_play_end(PlayController& play) {
  for (auto it = plays_.begin(); it != plays_.end(); ++it) {
    if (it->get() != &play) continue;
    std::unique_ptr<PlayController> gone = std::move(*it);
    plays_.erase(it);
    gone->close();
    retire(gone);
    return;
  }
}

}  // namespace lumora
