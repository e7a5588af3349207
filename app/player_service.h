// The player service: the local server's accept handler, the player
// connections still sending their request (owned until the request is
// read), the request check, and the plays it owns until they end. It bounds
// the connections open at once and the plays alive at once (settings()),
// and pauses accepting while the process is out of file descriptors.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "http/player_connection.h"
#include "sdk/event.h"
#include "session/play/play_controller.h"

namespace lumora {

// Makes the play of one accepted request.
class PlayFactory {
 public:
  virtual ~PlayFactory() = default;
  // A controller for the stream `url` that owns `player`, which opened
  // `local_url` (http://127.0.0.1:PORT/...); null when it cannot be made
  // (the connection is then closed with it).
  virtual std::unique_ptr<PlayController> create(std::string url, const std::string& local_url,
                                                 std::unique_ptr<PlayerConnection> player, PlayOwner& owner) = 0;
};

class PlayerService : private PlayerConnectionOwner, private PlayOwner {
 public:
  explicit PlayerService(PlayFactory& factory);
  // Closes every connection and play it still owns.
  ~PlayerService() override;
  PlayerService(const PlayerService&) = delete;
  PlayerService& operator=(const PlayerService&) = delete;

  // The listener watcher's handler (its user data is the service): one
  // connection per readiness callback; the persistent watcher brings the
  // rest. Out of file descriptors, it stops the watcher and starts it again
  // after a short pause, or as soon as a connection it owns is closed.
  static int accept_handler(Loop* loop, IoWatcher* w, int events);
  // The listener's owner has stopped its watcher: a pause in progress must
  // not start it again.
  void listener_stopped();
  // Takes over an accepted player socket; closes it at once when the
  // player connections open are at their bound.
  void adopt(int fd);

  size_t waiting_count() const { return waiting_.size(); }
  size_t play_count() const { return plays_.size(); }
  // Calls of the accept handler so far.
  uint64_t accept_calls() const { return accept_calls_; }
  bool accepts_paused() const { return paused_ != nullptr; }

 private:
  void on_request(PlayerConnection& connection, const HeaderMap& request) override;
  void on_closed(PlayerConnection& connection) override;
  void on_play_end(PlayController& play) override;
  // Takes a waiting connection out of the list (null when not listed).
  // `local_port` gets the local server port it came in on.
  std::unique_ptr<PlayerConnection> take_waiting(PlayerConnection& connection, uint16_t* local_port = nullptr);
  // Refuses a waiting connection: closed and retired.
  void refuse(PlayerConnection& connection);
  // Stops the listener watcher for a while (out of descriptors).
  void pause_accepts(IoWatcher* w);
  // Starts the paused listener watcher again; nothing when not paused.
  void resume_accepts();
  static int on_pause_end(Loop*, Timer* t, int);

  // A connection still sending its request, and the port it came in on.
  struct Waiting {
    std::unique_ptr<PlayerConnection> connection;
    uint16_t local_port = 0;
  };

  PlayFactory& factory_;
  std::vector<Waiting> waiting_;
  std::vector<std::unique_ptr<PlayController>> plays_;
  Timer pause_timer_;
  IoWatcher* paused_ = nullptr;  // the listener watcher while stopped
  bool out_of_descriptors_ = false;  // since the last accept that worked
  uint64_t accept_calls_ = 0;
};

}  // namespace lumora
