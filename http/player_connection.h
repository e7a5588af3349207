// PlayerConnection: one connection from a media player to the local
// server. It reads and checks the request head (the whole head must arrive
// within the receive time-out from start()), tells its owner about the
// request, and afterwards carries the play's output and watches for the
// player going away. Bytes a playing player sends are read and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "http/http_codec.h"
#include "sdk/event.h"
#include "sdk/lifetime.h"

namespace lumora {

class PlayerConnection;

// The owner's side; there is one owner at a time (the player service until
// the request is accepted, then the play's writer).
class PlayerConnectionOwner {
 public:
  virtual ~PlayerConnectionOwner() = default;
  // The request head has been read and parsed ("httpMethod", "httpPath",
  // the header fields). The owner accepts it (takes the connection over)
  // or refuses it by closing the connection.
  virtual void on_request(PlayerConnection& connection, const HeaderMap& request) = 0;
  // The connection failed, the player closed it, or a time-out fired. It is
  // closed already; the owner retires it. Comes from the loop only, never
  // from inside a call of the owner.
  virtual void on_closed(PlayerConnection& connection) = 0;
};

class PlayerConnection : public Retirable {
 public:
  // The longest request head taken, the blank line included: a player's
  // GET is a few hundred bytes, and the connections reading their heads at
  // once hold no more than this each.
  static constexpr uint32_t kMaxRequestHeadBytes = 16 * 1024;

  // Takes over an accepted socket (closed on failure): null when memory
  // runs out (logged). Nothing is read before start().
  static std::unique_ptr<PlayerConnection> adopt(int fd, PlayerConnectionOwner* owner);
  ~PlayerConnection() override;

  // Arms reading and the request head's deadline; bytes already waiting
  // are read at the loop's next turn.
  void start();
  void set_owner(PlayerConnectionOwner* owner) { owner_ = owner; }

  // Appends to the output. 0, or -1 when memory runs out.
  int queue(const uint8_t* bytes, size_t size);
  // Sends what is queued; what the socket cannot take now goes out when it
  // becomes writable (a send time-out then watches for progress). 0 while
  // the connection lives, -1 when it failed: it is then closed, and the
  // owner is not called for it.
  int flush();
  // Stops everything and closes the socket; no owner call afterwards.
  // Idempotent.
  void close();
  bool closed() const;

  uint64_t bytes_sent() const;
  size_t queued_bytes() const;

 private:
  struct State;
  explicit PlayerConnection(std::unique_ptr<State> state);

  static int on_readable(Loop*, IoWatcher* w, int);
  static int on_writable(Loop*, IoWatcher* w, int);
  static int on_recv_timeout(Loop*, Timer* t, int);
  static int on_send_timeout(Loop*, Timer* t, int);
  // Reads and parses the head: 1 when the request was handed to the owner,
  // 0 when more bytes are needed, -1 when the request is refused.
  int take_head(uint32_t searched);
  // Sends the output. 0, or -1 when sending failed (logged, closed).
  int send_queued();
  // A failure seen from the loop: closes, then tells the owner.
  void fail();

  std::unique_ptr<State> state_;
  PlayerConnectionOwner* owner_ = nullptr;
};

}  // namespace lumora
