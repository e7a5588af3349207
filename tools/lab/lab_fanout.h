// The slow-client fan-out of the lab's stream doubles (the edge, the
// origin): a TCP listener whose every connection reads one request and then
// gets an endless stream. What this piece keeps per connection is what both
// doubles need alike: its state, the output it trickles one byte per tick,
// the close once the output is flushed, the drop of a client whose unsent
// output passes kSlowClientLimit, and the records of dead connections,
// removed at the next reap. What is written and how a request is read stay
// with the double, through Fanout::Handler and a record type of its own.
#pragma once

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "lab_source.h"

namespace lab {

class Fanout;

// One connection. A double derives its own record from this one for what
// its protocol keeps per connection.
struct FanoutClient {
  enum class State { kRequest, kWaitingHeaders, kStreaming, kStalled, kClosing, kDead };
  virtual ~FanoutClient() = default;

  Fanout* owner = nullptr;
  bufferevent* bev = nullptr;  // null once dropped
  std::string peer;            // "A.B.C.D:PORT"
  State state = State::kRequest;
  event* drip_timer = nullptr;  // while trickling: one byte of `drip` per tick
  std::string drip;             // output not yet trickled out
};

class Fanout {
 public:
  // Unsent output of one connection past which it is dropped as too slow.
  static constexpr size_t kSlowClientLimit = 32u << 20;
  // Output kept for a trickling connection; what does not fit is left out.
  static constexpr size_t kTrickleLimit = 4u << 20;

  class Handler {
   public:
    virtual ~Handler() = default;
    // A new record of the double's own type, derived from FanoutClient.
    virtual std::unique_ptr<FanoutClient> new_client() = 0;
    // A connection was accepted (its peer and socket are set).
    virtual void on_connect(FanoutClient*) {}
    // Input arrived while the connection is in kRequest; the double reads
    // it from bufferevent_get_input(c->bev). Later input is discarded.
    virtual void on_request_input(FanoutClient* c) = 0;
    // One tick of a trickle: writes `byte` as the protocol frames it.
    virtual void write_drip(FanoutClient* c, char byte) = 0;
  };

  // `service_name` tags the log lines ("[edge] A:P: why"); `flushed_why` is
  // the reason logged when a connection closes after its output is flushed.
  Fanout(const char* service_name, const char* flushed_why, Handler* handler)
      : service_name_(service_name), flushed_why_(flushed_why), handler_(handler) {}
  ~Fanout();
  Fanout(const Fanout&) = delete;
  Fanout& operator=(const Fanout&) = delete;

  // Listens on `listen` (tcp_listen: logs "<service> listening on A:P").
  // 0, or -1 after a message on stderr.
  int listen(event_base* base, const sockaddr_in& listen);
  // The port it listens on (0 before listen).
  uint16_t port() const;

  // Straight to the socket, with no limit checked.
  void write(FanoutClient* c, const void* data, size_t size);
  // True while the connection trickles: the bytes are then kept for the
  // ticks, whole or (past kTrickleLimit) not at all, instead of written.
  bool keep_for_trickle(FanoutClient* c, const void* data, size_t size);
  // Drops the connection as "too slow, dropped" when its unsent output
  // passes kSlowClientLimit. True when it did.
  bool drop_if_slow(FanoutClient* c);
  // Writes what keep_for_trickle does not keep, then checks the limit.
  void send(FanoutClient* c, const void* data, size_t size);

  // From here on the output goes out one byte every `tick_ms` through
  // Handler::write_drip, starting with `pending`. False when no timer could
  // be made: the connection is then dropped.
  bool start_trickle(FanoutClient* c, long tick_ms, std::string pending = "");
  // Closes the connection once its output is out (kClosing until then).
  void close_after_flush(FanoutClient* c);
  // Closes the socket at once and logs "[service] A:P: why"; the record
  // stays (kDead) until the next reap, so that callers walking over the
  // clients keep valid pointers.
  void drop(FanoutClient* c, const char* why);
  // Forgets the dead records. Not while walking over the clients.
  void reap();

  // Calls f(C*) for every record, C being the double's record type; f may
  // drop clients (their records stay until the next reap).
  template <class C, class F>
  void each(F&& f) {
    for (auto& c : clients_) f(static_cast<C*>(c.get()));
  }
  // Records held, the dead ones not yet reaped included.
  size_t size() const { return clients_.size(); }

 private:
  static void on_accept(evconnlistener*, evutil_socket_t fd, sockaddr* addr, int, void* arg);
  static void on_read(bufferevent* bev, void* arg);
  static void on_write(bufferevent* bev, void* arg);
  static void on_event(bufferevent* bev, short what, void* arg);
  static void on_drip(evutil_socket_t, short, void* arg);

  const char* service_name_;
  const char* flushed_why_;
  Handler* handler_;
  event_base* base_ = nullptr;
  evconnlistener* listener_ = nullptr;
  std::list<std::unique_ptr<FanoutClient>> clients_;
};

// A double that serves the one live source to every client of its Fanout,
// each in the double's own protocol (the edge, the origin). It gets the
// source's media tags as a SourceListener.
class LiveFanout : public SourceListener, public Fanout::Handler {
 public:
  // Listens, then starts the source. 0, or -1 after a message on stderr.
  int start(event_base* base, const sockaddr_in& listen) {
    if (clients_.listen(base, listen) != 0) return -1;
    source_.add_listener(this);
    return start_source(base, source_options_, &source_);
  }
  void stop() { source_.stop(); }

 protected:
  LiveFanout(const char* service_name, const char* flushed_why, const SourceOptions& source)
      : clients_(service_name, flushed_why, this), source_options_(source) {}

  Fanout clients_;
  LiveSource source_;

 private:
  SourceOptions source_options_;
};

}  // namespace lab
