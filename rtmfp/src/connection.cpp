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
bool DatagramError(int err) {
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
thread_local int bigDatagramRun = 0;

// Socket buffer sizes asked for, each way; the kernel caps them at its
// net.core.rmem_max / wmem_max. The default of about 208 KiB overflows under
// a flow's send passes of up to 64 KiB on a fast path.
constexpr int kSocketBufferBytes = 4 << 20;

// The socket cannot take the datagram now; it will later.
bool Blocked(int err) {
  return plat::would_block(err) || plat::interrupted(err) || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

Connection::Connection(event_base* base, IOnRecvCallback* receiver, size_t recvBufferSize)
    : recvBuffer_(recvBufferSize), eventBase_(base), receiver_(receiver) {}

Connection::~Connection() { Close(); }

int Connection::Bind(const char* ip, int port) {
  std::snprintf(bindIp_, sizeof bindIp_, "%s", ip ? ip : "");
  bindPort_ = port;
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
  if (bindIp_[0] != '\0' && !plat::parse_ipv4(bindIp_, &addr)) {
    RTMFP_ERROR("bind failed, ip:%s, port:%d, socket:%d, error:%d\n", bindIp_, port, socket_, EINVAL);
    plat::close_socket(socket_);
    socket_ = -1;
    return -1;
  }
  sockaddr_in sa = plat::ipv4_address(ntohl(addr), static_cast<uint16_t>(port));
  if (plat::bind_ipv4(socket_, sa) != 0) {
    err = plat::last_socket_error();
    RTMFP_ERROR("bind failed, ip:%s, port:%d, socket:%d, error:%d\n", bindIp_, port, socket_, err);
    plat::close_socket(socket_);
    socket_ = -1;
    return -1;
  }
  // A rebuild must come back on the same port, also when the system chose it.
  sockaddr_in bound{};
  if (plat::local_address(socket_, &bound) == 0) bindPort_ = ntohs(bound.sin_port);
  closed_ = false;
  return 0;
}

int Connection::Start() {
  if (socket_ < 0 || !eventBase_) return -1;
  readEvent_ = event_new(eventBase_, socket_, EV_READ | EV_PERSIST, &Connection::OnReadable, this);
  drainEvent_ = event_new(eventBase_, -1, 0, &Connection::OnDrain, this);
  writeEvent_ = event_new(eventBase_, socket_, EV_WRITE, &Connection::OnWritable, this);
  if (!readEvent_ || !drainEvent_ || !writeEvent_) {
    FreeEvents();
    return -1;
  }
  event_add(readEvent_, nullptr);
  // Datagrams that survived a socket rebuild go out again.
  if (!pending_.empty()) ScheduleDrain(false);
  return 0;
}

void Connection::FreeEvents() {
  for (::event** ev : {&readEvent_, &drainEvent_, &writeEvent_}) {
    if (*ev) event_free(*ev);
    *ev = nullptr;
  }
}

void Connection::OnReadable(int, short, void* arg) { static_cast<Connection*>(arg)->ReceiveRun(); }

void Connection::ReceiveRun() {
  int empties = 0;
  for (int n = 0; n < kMaxDatagramsPerRun && socket_ >= 0; ++n) {
    sockaddr_in from{};
    int err = 0;
    long got = plat::recv_datagram(socket_, recvBuffer_.data(), recvBuffer_.size(), &from, &err);
    if (got < 0) {
      if (plat::would_block(err) || plat::interrupted(err)) return;
      RTMFP_ERROR("socket:%d error:%d\n", socket_, err);
      ResetSocket();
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
    int rc = receiver_ ? receiver_->OnRecv(sender, recvBuffer_.data(), length) : 0;
    if (closed_) return;  // the receiver closed this connection
    if (length * 10 < recvBuffer_.size() * 9) {
      bigDatagramRun = 0;
    } else if (++bigDatagramRun >= 3) {
      bigDatagramRun = 0;
      recvBuffer_.resize(recvBuffer_.size() * 2);
    }
    if (rc < 0) return;
  }
}

long Connection::RawSend(const char* ip, int port, const uint8_t* data, size_t length, int* err) {
  uint32_t addr = 0;
  if (!plat::parse_ipv4(ip, &addr) || port < 0 || port > 65535) {
    *err = EINVAL;
    return -1;
  }
  sockaddr_in to = plat::ipv4_address(ntohl(addr), static_cast<uint16_t>(port));
  return plat::send_datagram(socket_, data, length, to, err);
}

int Connection::FlushOne() {
  while (!pending_.empty()) {
    QueuedDatagram& head = pending_.front();
    int err = 0;
    long sent = socket_ < 0 ? (err = EBADF, -1)
                            : RawSend(head.ip, head.port, head.bytes.data(), head.bytes.size(), &err);
    if (sent > 0) {
      pending_.pop_front();
      --pendingCount_;
      return 1;
    }
    if (sent == 0) {
      RTMFP_ERROR("socket:%d, addr:%s, port:%d, send bytes = 0\n", socket_, head.ip, head.port);
      return EWOULDBLOCK;
    }
    if (Blocked(err)) return EWOULDBLOCK;
    RTMFP_ERROR("socket:%d, addr:%s, port:%d, error:%d\n", socket_, head.ip, head.port, err);
    if (!DatagramError(err)) {
      ResetSocket();
      return 0;  // the head stays queued for the rebuilt socket
    }
    // This destination refuses the datagram: drop it and try the next one.
    pending_.pop_front();
    --pendingCount_;
  }
  return 0;
}

void Connection::Enqueue(const char* ip, int port, const uint8_t* data, size_t length) {
  QueuedDatagram d;
  d.bytes.assign(data, data + length);
  std::snprintf(d.ip, sizeof d.ip, "%s", ip);
  d.port = static_cast<uint16_t>(port);
  pending_.push_back(std::move(d));
  ++pendingCount_;
}

// A blocked socket resumes the queue when it turns writable; otherwise the
// drain event runs on the next loop iteration.
void Connection::ScheduleDrain(bool socketBlocked) {
  if (pending_.empty()) return;
  if (socketBlocked && writeEvent_) {
    event_add(writeEvent_, nullptr);
  } else if (drainEvent_) {
    event_active(drainEvent_, EV_WRITE, 0);
  }
}

void Connection::OnDrain(int, short, void* arg) {
  auto* self = static_cast<Connection*>(arg);
  int ret = self->FlushOne();
  RTMFP_DEBUG("send end, ret:%d, time:%lli\n", ret, static_cast<long long>(nowMs()));
  self->ScheduleDrain(ret != 1 && ret != 0);
}

void Connection::OnWritable(int, short, void* arg) {
  static_cast<Connection*>(arg)->ScheduleDrain(false);
}

int Connection::SendTo(const char* ip, int port, const uint8_t* data, size_t length) {
  if (closed_) return -1;
  int flushed = FlushOne();
  if (flushed != 0) {
    Enqueue(ip, port, data, length);
    ScheduleDrain(flushed != 1);
    return 0;
  }
  if (!pending_.empty()) {  // the head failed hard; keep the order behind it
    Enqueue(ip, port, data, length);
    ScheduleDrain(false);
    return 0;
  }
  int err = 0;
  long sent = socket_ < 0 ? (err = EBADF, -1) : RawSend(ip, port, data, length, &err);
  if (sent >= 0) return 0;
  if (Blocked(err)) {
    Enqueue(ip, port, data, length);
    ScheduleDrain(true);
    return 0;
  }
  RTMFP_ERROR("socket:%d error:%d\n", socket_, err);
  if (!DatagramError(err)) ResetSocket();
  return -err;
}

void Connection::ResetSocket() {
  if (socket_ >= 0) plat::close_socket(socket_);
  socket_ = -1;
  FreeEvents();
  if (Bind(bindIp_, bindPort_) == 0) Start();
}

int Connection::LocalAddress(char* ip, size_t ipSize, int* port) const {
  sockaddr_in sa{};
  if (socket_ < 0 || plat::local_address(socket_, &sa) != 0) return -1;
  std::snprintf(ip, ipSize, "%s", plat::ipv4_text(sa.sin_addr.s_addr).c_str());
  *port = ntohs(sa.sin_port);
  return 0;
}

void Connection::Close() {
  if (closed_ && socket_ < 0) return;
  closed_ = true;
  FreeEvents();
  if (socket_ >= 0) plat::close_socket(socket_);
  socket_ = -1;
  recvBuffer_.clear();
  recvBuffer_.shrink_to_fit();
  pending_.clear();
  pendingCount_ = 0;
}

}  // namespace rtmfp
