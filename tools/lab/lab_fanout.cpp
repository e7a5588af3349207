#include "lab_fanout.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>

#include "lab.h"

namespace lab {

Fanout::~Fanout() {
  for (auto& c : clients_) {
    if (c->drip_timer) event_free(c->drip_timer);
    if (c->bev) bufferevent_free(c->bev);
  }
  if (listener_) evconnlistener_free(listener_);
}

int Fanout::listen(event_base* base, const sockaddr_in& listen) {
  base_ = base;
  listener_ = tcp_listen(base, listen, service_name_, on_accept, this);
  return listener_ ? 0 : -1;
}

uint16_t Fanout::port() const {
  if (!listener_) return 0;
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(evconnlistener_get_fd(listener_), reinterpret_cast<sockaddr*>(&bound), &len);
  return ntohs(bound.sin_port);
}

void Fanout::on_accept(evconnlistener*, evutil_socket_t fd, sockaddr* addr, int, void* arg) {
  auto* f = static_cast<Fanout*>(arg);
  f->reap();
  std::unique_ptr<FanoutClient> c = f->handler_->new_client();
  c->owner = f;
  c->peer = address_text(*reinterpret_cast<sockaddr_in*>(addr));
  c->bev = bufferevent_socket_new(f->base_, fd, BEV_OPT_CLOSE_ON_FREE);
  if (!c->bev) {
    evutil_closesocket(fd);
    return;
  }
  bufferevent_setcb(c->bev, on_read, on_write, on_event, c.get());
  bufferevent_enable(c->bev, EV_READ | EV_WRITE);
  f->handler_->on_connect(c.get());
  f->clients_.push_back(std::move(c));
}

void Fanout::on_read(bufferevent* bev, void* arg) {
  auto* c = static_cast<FanoutClient*>(arg);
  if (c->state != FanoutClient::State::kRequest) {
    evbuffer_drain(bufferevent_get_input(bev), evbuffer_get_length(bufferevent_get_input(bev)));
    return;
  }
  c->owner->handler_->on_request_input(c);
}

void Fanout::on_write(bufferevent*, void* arg) {
  auto* c = static_cast<FanoutClient*>(arg);
  if (c->state == FanoutClient::State::kClosing) c->owner->drop(c, c->owner->flushed_why_);
}

void Fanout::on_event(bufferevent*, short what, void* arg) {
  auto* c = static_cast<FanoutClient*>(arg);
  if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) c->owner->drop(c, "closed by the client");
}

void Fanout::write(FanoutClient* c, const void* data, size_t size) {
  if (c->bev) bufferevent_write(c->bev, data, size);
}

bool Fanout::keep_for_trickle(FanoutClient* c, const void* data, size_t size) {
  if (!c->drip_timer) return false;
  if (c->drip.size() + size <= kTrickleLimit) c->drip.append(static_cast<const char*>(data), size);
  return true;
}

bool Fanout::drop_if_slow(FanoutClient* c) {
  if (!c->bev || evbuffer_get_length(bufferevent_get_output(c->bev)) <= kSlowClientLimit) return false;
  drop(c, "too slow, dropped");
  return true;
}

void Fanout::send(FanoutClient* c, const void* data, size_t size) {
  if (!c->bev || keep_for_trickle(c, data, size)) return;
  write(c, data, size);
  drop_if_slow(c);
}

bool Fanout::start_trickle(FanoutClient* c, long tick_ms, std::string pending) {
  c->drip = std::move(pending);
  c->drip_timer = event_new(base_, -1, EV_PERSIST, on_drip, c);
  if (!c->drip_timer) {
    drop(c, "no timer for the trickle, dropped");
    return false;
  }
  timeval tick = {tick_ms / 1000, static_cast<suseconds_t>(tick_ms % 1000) * 1000};
  event_add(c->drip_timer, &tick);
  return true;
}

void Fanout::on_drip(evutil_socket_t, short, void* arg) {
  auto* c = static_cast<FanoutClient*>(arg);
  if (c->drip.empty() || !c->bev) return;
  c->owner->handler_->write_drip(c, c->drip[0]);
  c->drip.erase(0, 1);
}

void Fanout::close_after_flush(FanoutClient* c) {
  if (!c->bev) return;
  c->state = FanoutClient::State::kClosing;
  if (evbuffer_get_length(bufferevent_get_output(c->bev)) == 0) drop(c, flushed_why_);
}

void Fanout::drop(FanoutClient* c, const char* why) {
  if (!c->bev) return;
  bufferevent_free(c->bev);
  c->bev = nullptr;
  if (c->drip_timer) event_free(c->drip_timer);
  c->drip_timer = nullptr;
  c->drip.clear();
  c->state = FanoutClient::State::kDead;
  printf("[%s] %s: %s\n", service_name_, c->peer.c_str(), why);
}

void Fanout::reap() {
  clients_.remove_if([](const std::unique_ptr<FanoutClient>& c) { return c->state == FanoutClient::State::kDead; });
}

}  // namespace lab
