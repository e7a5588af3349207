#include "rtmfp/src/connection.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "rtmfp/src/util.h"
#include "sdk/platform.h"

namespace rtmfp {

namespace plat = lumora::platform;

namespace {

// Errors that concern one destination or one datagram, not the socket:
// the datagram is dropped and the socket kept.
bool datagram_error(int err) {
  switch (err) {
    case EMSGSIZE:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EACCES:
    case EPERM:
    case EINVAL:
    case EAFNOSUPPORT:
    case EDESTADDRREQ:
    case ECONNREFUSED:
      return true;
    default:
      return false;
  }
}

// Datagrams in a row that filled 90 % of their connection's buffer; the
// buffer doubles at 3. Shared by the connections of one thread.
thread_local int big_datagram_run = 0;

// Socket buffer sizes asked for, each way; the kernel caps them at its
// net.core.rmem_max / wmem_max. The default of about 208 KiB overflows under
// a flow's send passes of up to 64 KiB on a fast path.
constexpr int kSocketBufferBytes = 4 << 20;

// The socket cannot take the datagram now; it will later.
bool blocked(int err) {
  return plat::would_block(err) || plat::interrupted(err) || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

Connection::Connection(event_base* base, IOnRecvCallback* receiver, size_t recv_buffer_size)
    : recv_buffer_(recv_buffer_size), event_base_(base), receiver_(receiver) {}

Connection::~Connection() { close(); }

int Connection::bind(const char* ip, int port) {
  std::snprintf(bind_ip_, sizeof bind_ip_, "%s", ip ? ip : "");
  bind_port_ = port;
  socket_ = plat::udp_socket();
  int err = socket_ < 0 ? plat::last_socket_error() : plat::set_nonblocking(socket_, true);
  if (err != 0) {
    RTMFP_ERROR("evutil_make_socket_nonblocking failed, socket:%d, error:%d\n", socket_, err);
    if (socket_ >= 0) plat::close_socket(socket_);
    socket_ = -1;
    return -1;
  }
  if (plat::set_receive_buffer(socket_, kSocketBufferBytes) != 0) {
    RTMFP_WARN("setsockopt %s %d failed, socket:%d, error:%d\n", "SO_RCVBUF", kSocketBufferBytes, socket_,
               plat::last_socket_error());
  }
  if (plat::set_send_buffer(socket_, kSocketBufferBytes) != 0) {
    RTMFP_WARN("setsockopt %s %d failed, socket:%d, error:%d\n", "SO_SNDBUF", kSocketBufferBytes, socket_,
               plat::last_socket_error());
  }
  uint32_t addr = htonl(INADDR_ANY);
  if (bind_ip_[0] != '\0' && !plat::parse_ipv4(bind_ip_, &addr)) {
    RTMFP_ERROR("bind failed, ip:%s, port:%d, socket:%d, error:%d\n", bind_ip_, port, socket_, EINVAL);
    plat::close_socket(socket_);
    socket_ = -1;
    return -1;
  }
  sockaddr_in sa = plat::ipv4_address(ntohl(addr), static_cast<uint16_t>(port));
  if (plat::bind_ipv4(socket_, sa) != 0) {
    err = plat::last_socket_error();
    RTMFP_ERROR("bind failed, ip:%s, port:%d, socket:%d, error:%d\n", bind_ip_, port, socket_, err);
    plat::close_socket(socket_);
    socket_ = -1;
    return -1;
  }
  // A rebuild must come back on the same port, also when the system chose it.
  sockaddr_in bound{};
  if (plat::local_address(socket_, &bound) == 0) bind_port_ = ntohs(bound.sin_port);
  closed_ = false;
  return 0;
}

int Connection::start() {
  if (socket_ < 0 || !event_base_) return -1;
  read_event_ = event_new(event_base_, socket_, EV_READ | EV_PERSIST, &Connection::on_readable, this);
  drain_event_ = event_new(event_base_, -1, 0, &Connection::on_drain, this);
  write_event_ = event_new(event_base_, socket_, EV_WRITE, &Connection::on_writable, this);
  if (!read_event_ || !drain_event_ || !write_event_) {
    free_events();
    return -1;
  }
  event_add(read_event_, nullptr);
  // Datagrams that survived a socket rebuild go out again.
  if (!pending_.empty()) schedule_drain(false);
  return 0;
}

void Connection::free_events() {
  for (::event** ev : {&read_event_, &drain_event_, &write_event_}) {
    if (*ev) event_free(*ev);
    *ev = nullptr;
  }
}

void Connection::on_readable(int, short, void* arg) { static_cast<Connection*>(arg)->receive_run(); }

void Connection::receive_run() {
  int empties = 0;
  for (int n = 0; n < kMaxDatagramsPerRun && socket_ >= 0; ++n) {
    sockaddr_in from{};
    int err = 0;
    long got = plat::recv_datagram(socket_, recv_buffer_.data(), recv_buffer_.size(), &from, &err);
    if (got < 0) {
      if (plat::would_block(err) || plat::interrupted(err)) return;
      RTMFP_ERROR("socket:%d error:%d\n", socket_, err);
      reset_socket();
      return;
    }
    std::string ip = plat::ipv4_text(from.sin_addr.s_addr);
    int port = ntohs(from.sin_port);
    if (got == 0) {
      RTMFP_ERROR("recv 0, socket:%d, from_ip:%s, from_port:%d, error:%d\n", socket_, ip.c_str(),
                  port, err);
      if (++empties > 10) {
        RTMFP_ERROR("recv 0 bytes 10 times, you need check it\n");
        return;
      }
      continue;
    }
    empties = 0;
    char sender[48];
    std::snprintf(sender, sizeof sender, "%s:%d", ip.c_str(), port);
    size_t length = static_cast<size_t>(got);
    int rc = receiver_ ? receiver_->on_recv(sender, recv_buffer_.data(), length) : 0;
    if (closed_) return;  // the receiver closed this connection
    if (length * 10 < recv_buffer_.size() * 9) {
      big_datagram_run = 0;
    } else if (++big_datagram_run >= 3) {
      big_datagram_run = 0;
      recv_buffer_.resize(recv_buffer_.size() * 2);
    }
    if (rc < 0) return;
  }
}

long Connection::raw_send(const char* ip, int port, const uint8_t* data, size_t length, int* err) {
  uint32_t addr = 0;
  if (!plat::parse_ipv4(ip, &addr) || port < 0 || port > 65535) {
    *err = EINVAL;
    return -1;
  }
  sockaddr_in to = plat::ipv4_address(ntohl(addr), static_cast<uint16_t>(port));
  return plat::send_datagram(socket_, data, length, to, err);
}

int Connection::flush_one() {
  while (!pending_.empty()) {
    QueuedDatagram& head = pending_.front();
    int err = 0;
    long sent = socket_ < 0 ? (err = EBADF, -1)
                            : raw_send(head.ip, head.port, head.bytes.data(), head.bytes.size(), &err);
    if (sent > 0) {
      pending_.pop_front();
      --pending_count_;
      return 1;
    }
    if (sent == 0) {
      RTMFP_ERROR("socket:%d, addr:%s, port:%d, send bytes = 0\n", socket_, head.ip, head.port);
      return EWOULDBLOCK;
    }
    if (blocked(err)) return EWOULDBLOCK;
    RTMFP_ERROR("socket:%d, addr:%s, port:%d, error:%d\n", socket_, head.ip, head.port, err);
    if (!datagram_error(err)) {
      reset_socket();
      return 0;  // the head stays queued for the rebuilt socket
    }
    // This destination refuses the datagram: drop it and try the next one.
    pending_.pop_front();
    --pending_count_;
  }
  return 0;
}

void Connection::enqueue(const char* ip, int port, const uint8_t* data, size_t length) {
  QueuedDatagram d;
  d.bytes.assign(data, data + length);
  std::snprintf(d.ip, sizeof d.ip, "%s", ip);
  d.port = static_cast<uint16_t>(port);
  pending_.push_back(std::move(d));
  ++pending_count_;
}

// A blocked socket resumes the queue when it turns writable; otherwise the
// drain event runs on the next loop iteration.
void Connection::schedule_drain(bool socket_blocked) {
  if (pending_.empty()) return;
  if (socket_blocked && write_event_) {
    event_add(write_event_, nullptr);
  } else if (drain_event_) {
    event_active(drain_event_, EV_WRITE, 0);
  }
}

void Connection::on_drain(int, short, void* arg) {
  auto* self = static_cast<Connection*>(arg);
  int ret = self->flush_one();
  RTMFP_DEBUG("send end, ret:%d, time:%lli\n", ret, static_cast<long long>(now_ms()));
  self->schedule_drain(ret != 1 && ret != 0);
}

void Connection::on_writable(int, short, void* arg) {
  static_cast<Connection*>(arg)->schedule_drain(false);
}

int Connection::send_to(const char* ip, int port, const uint8_t* data, size_t length) {
  if (closed_) return -1;
  int flushed = flush_one();
  if (flushed != 0) {
    enqueue(ip, port, data, length);
    schedule_drain(flushed != 1);
    return 0;
  }
  if (!pending_.empty()) {  // the head failed hard; keep the order behind it
    enqueue(ip, port, data, length);
    schedule_drain(false);
    return 0;
  }
  int err = 0;
  long sent = socket_ < 0 ? (err = EBADF, -1) : raw_send(ip, port, data, length, &err);
  if (sent >= 0) return 0;
  if (blocked(err)) {
    enqueue(ip, port, data, length);
    schedule_drain(true);
    return 0;
  }
  RTMFP_ERROR("socket:%d error:%d\n", socket_, err);
  if (!datagram_error(err)) reset_socket();
  return -err;
}

void Connection::reset_socket() {
  if (socket_ >= 0) plat::close_socket(socket_);
  socket_ = -1;
  free_events();
  if (Connection::bind(bind_ip_, bind_port_) == 0) start();
}

int Connection::local_address(char* ip, size_t ip_size, int* port) const {
  sockaddr_in sa{};
  if (socket_ < 0 || plat::local_address(socket_, &sa) != 0) return -1;
  std::snprintf(ip, ip_size, "%s", plat::ipv4_text(sa.sin_addr.s_addr).c_str());
  *port = ntohs(sa.sin_port);
  return 0;
}

void Connection::close() {
  if (closed_ && socket_ < 0) return;
  closed_ = true;
  free_events();
  if (socket_ >= 0) plat::close_socket(socket_);
  socket_ = -1;
  recv_buffer_.clear();
  recv_buffer_.shrink_to_fit();
  pending_.clear();
  pending_count_ = 0;
}

}  // namespace rtmfp
