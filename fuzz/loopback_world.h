// Shared by the fuzz targets that drive whole contexts: N contexts bound on
// 127.0.0.1 with one event base and timer, wired together in memory. Their
// sends are queued instead of leaving through a socket, and Pump delivers
// the queue to the context bound at each destination address.
#pragma once

#include <event2/event.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "rtmfp/session.h"
#include "rtmfp/src/context_impl.h"
#include "rtmfp/src/crypto.h"
#include "rtmfp/src/handshake.h"
#include "rtmfp/src/timer_impl.h"
#include "session/p2p/rtmfp_config.h"

namespace loopback {

using namespace rtmfp;

// Sees every datagram a context of the world sends, before it is queued.
class Observer {
 public:
  virtual ~Observer() = default;
  // `from` is the sender's index, `to` the receiver's or World::kNowhere
  // when no context is bound there. False drops the datagram.
  virtual bool on_send(size_t from, size_t to, const std::vector<uint8_t>& bytes) = 0;

 protected:
  Observer() = default;
  Observer(const Observer&) = default;
  Observer& operator=(const Observer&) = default;
};

// One per process: the send hook is a plain function and finds the world
// through current().
class World {
 public:
  static constexpr size_t kNowhere = static_cast<size_t>(-1);

  explicit World(size_t contexts) {
    if (current()) abort();
    current() = this;
    // Every context here is 127.0.0.1, and a target may key thousands of
    // sessions: the RHello limits would stop the handshakes after the burst.
    rtmfp::ContextConfig config = lumora::rtmfp_context_config();
    config.rhello_limits = {};
    config.accept_sessions = 1u << 20;
    for (size_t i = 0; i < contexts; ++i) contexts_.push_back(std::make_unique<ContextImpl>());
    base_ = event_base_new();
    timer_.set_event_base(base_);
    for (auto& c : contexts_) {
      c->set_event_base(base_);
      c->set_timer(&timer_);
      c->set_config(config);
      if (c->bind("127.0.0.1:0") != 0) abort();
      c->set_send_hook(&capture);
    }
    for (auto& c : contexts_) addresses_.push_back(address_of(*c));
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  ContextImpl& context(size_t i) { return *contexts_[i]; }
  const std::string& address(size_t i) const { return addresses_[i]; }
  TimerImpl& timer() { return timer_; }

  // Null: every datagram is queued.
  void set_observer(Observer* observer) { observer_ = observer; }

  // Delivers up to `limit` queued datagrams, in order, with what their
  // delivery sends queued behind them; drops whatever is left after that.
  void pump(int limit) {
    while (!queue_.empty() && limit-- > 0) {
      Datagram d = std::move(queue_.front());
      queue_.pop_front();
      if (d.to != kNowhere) context(d.to).on_recv(address(d.from).c_str(), d.bytes.data(), d.bytes.size());
    }
    queue_.clear();
  }

  void drop_queued() { queue_.clear(); }

  // Context `from` connects to context `to` by its peer id and the queue is
  // pumped for the handshake; `*established` gets the id of from's session
  // if it is established.
  void connect(size_t from, size_t to, uint32_t* established) {
    const uint8_t* id = context(to).get_handshake()->peer_id();
    context(from).get_handshake()->connect(address(to).c_str(), id, crypto::kSha256Size, &record_established,
                                          established, nullptr, nullptr);
    pump(16);
  }

  // Context i accepts sessions; `*established` (when not null) gets the id
  // of the latest it establishes.
  void accept_into(size_t i, uint32_t* established) {
    context(i).get_handshake()->set_passive_callback(&record_established, established);
  }

 private:
  struct Datagram {
    size_t from;
    size_t to;
    std::vector<uint8_t> bytes;
  };

  static World*& current() {
    static World* world = nullptr;
    return world;
  }

  static std::string address_of(ContextImpl& c) {
    char ip[40];
    int port = 0;
    c.get_connection()->local_address(ip, sizeof ip, &port);
    return std::string(ip) + ":" + std::to_string(port);
  }

  size_t index_of(const ContextImpl* c) const {
    for (size_t i = 0; i < contexts_.size(); ++i)
      if (contexts_[i].get() == c) return i;
    return kNowhere;
  }

  size_t index_at(const char* address) const {
    for (size_t i = 0; i < addresses_.size(); ++i)
      if (addresses_[i] == address) return i;
    return kNowhere;
  }

  static int capture(const char* address, const uint8_t* data, size_t length, ContextImpl* context) {
    World* w = current();
    size_t from = w->index_of(context);
    if (from == kNowhere) return -1;  // not a context of this world
    Datagram d{from, w->index_at(address), std::vector<uint8_t>(data, data + length)};
    if (w->observer_ && !w->observer_->on_send(d.from, d.to, d.bytes)) return 0;
    w->queue_.push_back(std::move(d));
    return 0;
  }

  static int record_established(Session s, int event, void* established) {
    if (event == kSessionEventEstablished && established) *static_cast<uint32_t*>(established) = s.id();
    return 0;
  }

  event_base* base_ = nullptr;
  TimerImpl timer_;
  std::vector<std::unique_ptr<ContextImpl>> contexts_;
  std::vector<std::string> addresses_;
  std::deque<Datagram> queue_;
  Observer* observer_ = nullptr;
};

}  // namespace loopback
