// The player writer: the controller's only way to the player. It owns the
// player connection once the request has been accepted, sends the HTTP
// response head and the FLV file header once, queues tags and sends them in
// batches, and tells the controller when the player has gone. A player
// whose output waits past the backlog bounds (settings(): bytes, and seconds
// of stream) is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "http/player_connection.h"
#include "session/play/stall_meter.h"
#include "session/source/flv_tag_parser.h"

namespace lumora {

// Implemented by the controller.
class PlayerEvents {
 public:
  virtual ~PlayerEvents() = default;
  // The player closed its connection, failed, or stopped reading past the
  // send time-out. Comes from the loop, never from inside a writer call;
  // the writer is closed already.
  virtual void on_player_gone() = 0;
};

class PlayerWriter {
 public:
  PlayerWriter(std::unique_ptr<PlayerConnection> connection, PlayerEvents& events);
  ~PlayerWriter();
  PlayerWriter(const PlayerWriter&) = delete;
  PlayerWriter& operator=(const PlayerWriter&) = delete;

  // Each returns 0, or -1 when the player can no longer be written (out of
  // memory, logged, or the connection failed): the play must end. After -1
  // the writer is closed and every further call returns -1.
  //
  // Queues the response head and the FLV file header, once per play.
  int send_headers();
  // Queues one complete tag; its timestamp (audio and video tags) measures
  // the backlog in stream time.
  int queue_tag(const FlvTagParser& tag);
  // Queues bytes as they are.
  int queue(const uint8_t* bytes, size_t size);
  // Sends what is queued; what the socket cannot take now goes out when it
  // becomes writable. -1 as well when what is left waiting passes a backlog
  // bound: the player is dropped (logged).
  int flush();
  // Closes the player's connection (what is still queued is dropped); no
  // on_player_gone afterwards. Idempotent.
  void close();

  bool headers_sent() const { return headers_sent_; }
  bool closed() const;
  // Bytes handed to the socket so far.
  uint64_t bytes_sent() const;
  // The waits between two sends that carried new bytes.
  const StallMeter& stalls() const { return stalls_; }

 private:
  // The connection's owner while the writer holds it.
  class Link : public PlayerConnectionOwner {
   public:
    explicit Link(PlayerWriter& writer) : writer_(writer) {}
    void on_request(PlayerConnection&, const HeaderMap&) override {}
    void on_closed(PlayerConnection&) override { writer_.events_.on_player_gone(); }

   private:
    PlayerWriter& writer_;
  };
  // Where a queued audio or video tag starts in the connection's output
  // (bytes from the connection's first byte) and its timestamp.
  struct QueuedTag {
    uint64_t offset;
    uint32_t timestamp;
  };
  // Out of memory: logged, the connection closed. -1.
  int out_of_memory();
  // Forgets the tags that are sent, then checks the bounds. 0, or -1 when
  // the player was dropped (logged, the connection closed).
  int check_backlog();

  Link link_{*this};
  std::unique_ptr<PlayerConnection> connection_;
  PlayerEvents& events_;
  bool headers_sent_ = false;
  bool queued_since_flush_ = false;  // bytes were queued since the last send
  StallMeter stalls_;
  // The tags not yet wholly sent, oldest first; the first may have left in
  // part.
  std::deque<QueuedTag> waiting_tags_;
};

}  // namespace lumora
