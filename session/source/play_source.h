// The one interface between a play's controller and its sources: the CDN
// edge (orvo), the origin's HTTP FLV stream, and later the peers. A source
// is made and owned by the controller; it talks back only through the
// SourceSink it was given, never through the controller's fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sdk/lifetime.h"
#include "session/source/chunk.h"

namespace lumora {

class PlaySource;

// Where received bytes came from, for the traffic counters.
enum class TrafficFrom { kCdn, kBkjPeer, kSkjPeer };

// How a source's stream came to its end.
enum class SourceEnd {
  kEnded,          // the server ended it (the origin's body, the edge's close package)
  kResolveFailed,  // the server's name did not resolve
  kConnectFailed,  // the connection could not be made
  kRefused,        // the server refused the request
  kBadData,        // what arrived is no stream the play can use
  kConnectionLost, // the connection failed or the server closed it
  kTimedOut,       // nothing arrived, or a send did not finish, within its time-out
  kStalled,        // bytes arrived but no whole package or tag within the receive time-out
  kNoMemory,       // memory ran out
};

// A short name of an end for log lines ("ended", "connect failed", ...).
const char* source_end_name(SourceEnd end);

// Implemented by the controller. Any call may end the play: the controller
// then closes the source (see PlaySource::close), so a source checks
// closed() after every sink call before it goes on.
class SourceSink {
 public:
  virtual ~SourceSink() = default;
  // The source is connected and its stream begins (orvo: the response
  // arrived; origin: a 200 or 206 head).
  virtual void on_source_ready(PlaySource& source) = 0;
  // One chunk from a chunk source (orvo, peers), moved to the controller.
  virtual void on_source_chunk(PlaySource& source, std::unique_ptr<Chunk> chunk) = 0;
  // Bytes of the FLV tag stream from a byte source (the origin), valid for
  // the call only.
  virtual void on_source_bytes(PlaySource& source, const uint8_t* data, size_t size) = 0;
  // A receive has been worked through: what it produced can go to the
  // player in one send.
  virtual void on_source_batch_end(PlaySource& source) = 0;
  // Bytes received, counted before they are parsed.
  virtual void on_source_traffic(PlaySource& source, uint64_t bytes, TrafficFrom from) = 0;
  // The source's stream ended, or the source failed, as `end` says. It is
  // closed already and calls nothing more; the controller retires it.
  virtual void on_source_end(PlaySource& source, SourceEnd end) = 0;
  // A chunk source saw its stream break off (a jump in the chunk ids): the
  // play position is no longer valid.
  virtual void on_source_forget_position(PlaySource& source) { (void)source; }
};

class PlaySource : public Retirable {
 public:
  enum class Kind { kOrvo, kOrigin, kPeers };

  explicit PlaySource(SourceSink& sink) : sink_(sink) {}

  virtual Kind kind() const = 0;
  // Stops every watcher and timer: no sink call comes after it. Idempotent.
  virtual void close() = 0;
  bool closed() const { return closed_; }

 protected:
  SourceSink& sink() { return sink_; }
  // Set by close() in every implementation.
  void mark_closed() { closed_ = true; }

 private:
  SourceSink& sink_;
  bool closed_ = false;
};

}  // namespace lumora
