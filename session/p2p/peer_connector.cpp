/*
 * Drives one RTMFP connection from dialling to closing. open() dials and starts the connect timer;
 * the stack then reports through on_state, where ready_now tells the owner, sends the handshake
 * and starts the ping timer, the receive timer and the watchdog. Payloads come in through on_data,
 * which restarts the receive timer before handing them to the owner. The owner may call close()
 * from inside a callback, so closed_ is read again after the calls that more work follows, and
 * repeating timers are set again before their work is done.
 */
#include "session/p2p/peer_connector.h"

#include <utility>

#include "sdk/config.h"
#include "sdk/lifetime.h"
#include "sdk/log.h"
#include "sdk/settings.h"
#include "sdk/worker_loop.h"
#include "session/p2p/ptl_command.h"

namespace lumora {

namespace {

constexpr int kConnectTimeoutMs = 15000;
constexpr int kPingMs = 15000;
constexpr int kSpeedSampleMs = 1000;

PeerConnector* of(Timer* t) { return static_cast<PeerConnector*>(t->user_data); }

// orvo_recv_timeout is in seconds and the timers take milliseconds: 20 becomes 20000.
int receive_timeout_ms() { return config().orvo_recv_timeout * 1000; }

}  // namespace

PeerConnector::PeerConnector(Owner& owner, int seq, PeerRecord* record, bool rendezvous)
    : owner_(owner), seq_(seq), record_(record), rendezvous_(rendezvous) {
  timer_init(&connect_timer_, this, on_connect_timer);
  timer_init(&ping_timer_, this, on_ping_timer);
  timer_init(&receive_timer_, this, on_receive_timer);
  timer_init(&speed_timer_, this, on_speed_timer);
}

PeerConnector::~PeerConnector() { close(); }

int PeerConnector::open(rtmfp::Context* context, const std::string& address, uint16_t port,
                        const std::string& target, const std::string& peer_id, const std::string& stream_url,
                        uint32_t start_chunk_id) {
  address_ = address;
  port_ = port;
  peer_id_ = peer_id;
  stream_url_ = stream_url;
  start_chunk_id_ = start_chunk_id;
  // A peer's target is 32 raw bytes that may not print, so the logs name it by its hex id; the
  // rendezvous target is a URL and is logged as it is.
  target_text_ = rendezvous_ ? target : peer_id;
  connector_.reset(new (std::nothrow) rtmfp::Connector(context));
  if (!connector_) {
    log_error("create rtmfp connector failed.\n");
    return -1;
  }
  connector_->set_swf_host(settings().swf_host);
  connector_->set_state_callback(on_state, this);
  connector_->set_data_callback(on_data, this);
  connect_start_ms = now_ms();
  std::string where = address + ":" + std::to_string(port);
  log_state("rtmfp connector connect to %s.\n", where.c_str());
  // The length goes along because a raw peer id may hold zero bytes, which would cut short a C
  // string.
  if (connector_->connect(where.c_str(), target.data(), target.size()) < 0) {
    log_error("rtmfp connector connect to %s failed.\n", where.c_str());
    return -1;
  }
  // Started only after the dial went out, so a -1 return leaves no timer that could report a
  // second failure to the owner.
  timer_start(global_loop(), &connect_timer_, kConnectTimeoutMs);
  return 0;
}

void PeerConnector::close() {
  if (closed_) return;
  // Set before anything is stopped: a nested call returns at once, and callbacks that still arrive
  // see a closed connector.
  closed_ = true;
  watchdog_.disarm();
  Loop* loop = global_loop();
  timer_stop(loop, &ping_timer_);
  log_debug1("rtmfp connector pingtimer stop.\n");
  timer_stop(loop, &connect_timer_);
  log_debug1("rtmfp connector timeout timer stop.\n");
  timer_stop(loop, &receive_timer_);
  log_debug1("rtmfp connector recv_timer stop.\n");
  timer_stop(loop, &speed_timer_);
  log_debug1("rtmfp connector cps_timer stop.\n");
  // The stack's object stays until the owner frees this one: it may be in
  // one of its own callbacks now.
  if (connector_) connector_->close();
}

int PeerConnector::send(const PtlCommand& command) {
  if (closed_ || !connector_) return -1;
  std::vector<uint8_t> bytes;
  if (ptl_encode(command, bytes) != 0) return -1;
  return connector_->send_bytes(bytes.data(), bytes.size());
}

void PeerConnector::deliver_on_arrival() {
  if (!closed_ && connector_) connector_->deliver_on_arrival();
}

void PeerConnector::start_speed_sampling() {
  if (sampling || closed_) return;
  sampling = true;
  timer_start(global_loop(), &speed_timer_, kSpeedSampleMs);
}

void PeerConnector::rearm_receive_timeout() {
  if (!closed_) timer_start(global_loop(), &receive_timer_, receive_timeout_ms());
}

void PeerConnector::remote_address(uint32_t* ip, uint16_t* port) const {
  *ip = 0;
  *port = 0;
  if (connector_) connector_->remote_address(ip, port);
}

// --- the stack's calls ---

int PeerConnector::on_state(void* user) { return static_cast<PeerConnector*>(user)->ready_now(); }

int PeerConnector::ready_now() {
  if (closed_) return -1;
  timer_stop(global_loop(), &connect_timer_);
  int64_t now = now_ms();
  connect_ms = static_cast<uint32_t>(now - connect_start_ms);
  connect_wall_s = now_s();
  int rc = owner_.on_connect_result(*this, 0);
  // The owner may have closed the connector in that call; starting timers now would leave them
  // running on a closed object.
  if (closed_) return -1;
  // The connection stays open here, without handshake, pings, receive time-out or watchdog.
  if (rc != 0) return 0;
  if (send(CommandHandshake(seq_, peer_id_, stream_url_, 1, "")) < 0)
    log_error("rtmfp send CommandHandshake failed, peerid[%s].\n", peer_id_.c_str());
  timer_start(global_loop(), &ping_timer_, kPingMs);
  // A peer that never answers is dropped by the receive time-out, one that
  // answers with nothing usable by the watchdog.
  rearm_receive_timeout();
  watchdog_.arm(receive_timeout_ms());
  return 0;
}

int PeerConnector::on_data(const uint8_t* bytes, size_t length, void* user) {
  auto* c = static_cast<PeerConnector*>(user);
  if (c->closed_) return -1;
  // Null bytes mean the connection failed or ended, so they neither extend the receive time-out
  // nor count as traffic, but the owner still hears of them.
  if (bytes) {
    c->rearm_receive_timeout();
    c->bytes_received += length;
  }
  int rc = c->owner_.on_payload(*c, bytes, length);
  return c->closed_ || rc < 0 ? -1 : 0;
}

// --- timers ---

int PeerConnector::on_connect_timer(Loop*, Timer* t, int) {
  PeerConnector* c = of(t);
  log_state("rtmfp connector connect timeout, connector ptr [0x%x] peerid [%s].\n",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(c)), c->target_text_.c_str());
  // Shuts the stack's side only; closed_ stays false, so the owner's close() still stops the
  // timers and disarms the watchdog.
  if (c->connector_) c->connector_->close();
  c->owner_.on_connect_result(*c, -1);
  return 0;
}

int PeerConnector::on_ping_timer(Loop* loop, Timer* t, int) {
  PeerConnector* c = of(t);
  timer_start(loop, t, kPingMs);
  c->send_ping();
  return 0;
}

void PeerConnector::send_ping() {
  if (send(CommandPing(seq_, peer_id_, stream_url_, static_cast<uint64_t>(now_s()))) < 0)
    log_debug("rtmfp send CommandPing failed, peerid[%s].\n", peer_id_.c_str());
}

int PeerConnector::on_receive_timer(Loop*, Timer* t, int) {
  PeerConnector* c = of(t);
  c->owner_.on_receive_timeout(*c);
  return 0;
}

int PeerConnector::on_speed_timer(Loop* loop, Timer* t, int) {
  PeerConnector* c = of(t);
  // Set again before the owner is called: if it closes the connector in that call, close() stops
  // this timer, while a start afterwards would outlive the close.
  timer_start(loop, t, kSpeedSampleMs);
  c->owner_.on_speed_sample(*c);
  return 0;
}

void PeerConnector::on_no_progress(ProgressWatchdog&) { owner_.on_no_progress(*this); }

}  // namespace lumora
