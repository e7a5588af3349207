// The player service: the local server's accept handler, the player
// connections still sending their request (owned until the request is
// read), the request check, and the plays it owns until they end.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "http/player_connection.h"
#include "sdk/event.h"
#include "session/play_controller.h"

namespace lumora {

// Makes the play of one accepted request.
class PlayFactory {
 public:
  virtual ~PlayFactory() = default;
  // A controller for `url` that owns `player`; null when it cannot be made
  // (the connection is then closed with it).
  virtual std::unique_ptr<PlayController> create(std::string url, std::unique_ptr<PlayerConnection> player,
                                                 PlayOwner& owner) = 0;
};

class PlayerService : private PlayerConnectionOwner, private PlayOwner {
 public:
  explicit PlayerService(PlayFactory& factory) : factory_(factory) {}
  // Closes every connection and play it still owns.
  ~PlayerService() override;
  PlayerService(const PlayerService&) = delete;
  PlayerService& operator=(const PlayerService&) = delete;

  // The listener watcher's handler (its user data is the service): one
  // connection per readiness callback; the persistent watcher brings the
  // rest.
  static int accept_handler(lm_loop* loop, lm_io_watcher* w, int events);
  // Takes over an accepted player socket.
  void adopt(int fd);

  size_t waiting_count() const { return waiting_.size(); }
  size_t play_count() const { return plays_.size(); }

 private:
  void on_request(PlayerConnection& connection, const header_map& request) override;
  void on_closed(PlayerConnection& connection) override;
  void on_play_end(PlayController& play) override;
  // Takes a waiting connection out of the list (null when not listed).
  std::unique_ptr<PlayerConnection> take_waiting(PlayerConnection& connection);
  // Refuses a waiting connection: closed and retired.
  void refuse(PlayerConnection& connection);

  PlayFactory& factory_;
  std::vector<std::unique_ptr<PlayerConnection>> waiting_;
  std::vector<std::unique_ptr<PlayController>> plays_;
};

}  // namespace lumora
