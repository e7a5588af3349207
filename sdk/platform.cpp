/*
 * Wraps the system calls for sockets, name lookup, interface addresses, clocks and threads in
 * functions that keep no state of their own. Failures come back as return values; for most socket
 * calls the reason is left in errno, so last_socket_error() has to be read before another system
 * call replaces it. The stream calls retry interruptions and turn a full or empty buffer into 0,
 * while the datagram calls hand the error code to the caller.
 */
#include "sdk/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "sdk/result.h"

namespace lumora::platform {

// Close-on-exec is set in the same call that makes the socket, so a fork and exec on another
// thread cannot inherit it in between. The socket starts out blocking; set_nonblocking() changes
// that.
int tcp_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); }
int udp_socket() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP); }
int close_socket(int fd) { return ::close(fd); }

int set_nonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return errno;
  // F_SETFL replaces the whole set of status flags, so the current ones are kept and only this bit
  // changes.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) < 0 ? errno : 0;
}

int set_reuse_address(int fd, bool on) {
  int v = on ? 1 : 0;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, sizeof v);
}

int set_nodelay(int fd, bool on) {
  int v = on ? 1 : 0;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

int last_socket_error() { return errno; }
// EINPROGRESS is what a non-blocking connect reports while the handshake is still running.
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS; }
bool interrupted(int err) { return err == EINTR; }
bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

// Reading SO_ERROR also clears it, so a second query no longer sees the same error.
int pending_socket_error(int fd, int* err) {
  socklen_t len = sizeof *err;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, err, &len);
}

int bind_ipv4(int fd, const sockaddr_in& address) {
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : -1;
}

int listen_socket(int fd, int backlog) { return ::listen(fd, backlog) == 0 ? 0 : -1; }

int accept_socket(int listen_fd) {
  for (;;) {
    // Linux does not pass the listening socket's flags on to accepted ones, so both are asked for
    // here.
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return fd;
    if (!interrupted(errno)) return -1;
  }
}

int connect_socket(int fd, const sockaddr_in& address) {
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : -1;
}

int local_address(int fd, sockaddr_in* out) {
  socklen_t len = sizeof *out;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(out), &len) == 0 ? 0 : -1;
}

int set_receive_buffer(int fd, int bytes) {
  return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0 ? 0 : -1;
}

int set_send_buffer(int fd, int bytes) {
  return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0 ? 0 : -1;
}

// n must be above zero: a zero-length read also returns 0 and would be taken for a closed peer.
long recv_some(int fd, void* dest, size_t n) {
  for (;;) {
    ssize_t got = ::recv(fd, dest, n, 0);
    if (got > 0) return static_cast<long>(got);
    if (got == 0) return -1;  // the peer has closed
    int err = errno;
    if (interrupted(err)) continue;
    return would_block(err) ? 0 : -1;
  }
}

// A short write is normal: with 1000 bytes offered and room for 300 it returns 300, and the caller
// has to keep the other 700.
long send_some(int fd, const void* data, size_t n) {
  for (;;) {
    ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent > 0) return static_cast<long>(sent);
    if (sent == 0) return -1;
    int err = errno;
    if (interrupted(err)) continue;
    return would_block(err) ? 0 : -1;
  }
}

long send_datagram(int fd, const void* data, size_t n, const sockaddr_in& to, int* err) {
  ssize_t sent = ::sendto(fd, data, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  *err = sent < 0 ? errno : 0;
  return static_cast<long>(sent);
}

// A datagram longer than n is cut to n bytes and the rest is lost, so dest must hold the largest
// one expected.
long recv_datagram(int fd, void* dest, size_t n, sockaddr_in* from, int* err) {
  socklen_t len = sizeof *from;
  ssize_t got = ::recvfrom(fd, dest, n, 0, reinterpret_cast<sockaddr*>(from), &len);
  *err = got < 0 ? errno : 0;
  return static_cast<long>(got);
}

sockaddr_in ipv4_address(uint32_t host_order_addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host_order_addr);
  a.sin_port = htons(port);
  return a;
}

sockaddr_in loopback_address(uint16_t port) { return ipv4_address(INADDR_LOOPBACK, port); }

std::string ipv4_text(uint32_t net_order_addr) {
  char text[INET_ADDRSTRLEN] = {0};
  in_addr a{};
  a.s_addr = net_order_addr;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

bool parse_ipv4(const char* text, uint32_t* net_order_addr) {
  in_addr a{};
  // inet_pton gives 1 only for a full dotted quad; otherwise the output is left as it was.
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  *net_order_addr = a.s_addr;
  return true;
}

int resolve_ipv4(const char* host, std::vector<uint32_t>* out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing every address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0) {
    // Tell "no such name" from "a name without IPv4 addresses".
    hints.ai_family = AF_UNSPEC;
    // This second lookup blocks as well, so an unknown name can take twice as long to fail.
    if (getaddrinfo(host, nullptr, &hints, &list) != 0) return kFailed;
    freeaddrinfo(list);
    return kNoAddress;
  }
  // Cleared only after a lookup has worked; on the failure paths above the caller's old list
  // survives.
  out->clear();
  for (addrinfo* p = list; p; p = p->ai_next) {
    if (p->ai_family != AF_INET) continue;
    uint32_t a = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
    bool seen = false;
    // Repeats are dropped and the resolver's order is kept: A, B, A becomes A, B.
    for (uint32_t b : *out) seen = seen || b == a;
    if (!seen) out->push_back(a);
  }
  freeaddrinfo(list);
  return out->empty() ? -1 : 0;
}

std::vector<uint32_t> local_ipv4_addresses() {
  std::vector<uint32_t> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    // An interface without an address is listed with a null ifa_addr.
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    if (p->ifa_flags & IFF_LOOPBACK) continue;
    out.push_back(reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr);
  }
  freeifaddrs(list);
  return out;
}

std::vector<uint32_t> interface_ipv4_addresses(size_t max) {
  std::vector<uint32_t> out;
  ifaddrs* list = nullptr;
  if (max == 0 || getifaddrs(&list) != 0) return out;
  for (ifaddrs* p = list; p && out.size() < max; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || !(p->ifa_flags & IFF_UP)) continue;
    uint32_t address = reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
    uint32_t host = ntohl(address);
    // Unicast only: neither the unspecified address nor multicast or broadcast.
    if (host == 0 || (host >> 28) == 0xE || host == 0xFFFFFFFFu) continue;
    out.push_back(address);
  }
  freeifaddrs(list);
  return out;
}

std::string host_name() {
  char name[256] = {0};
  // The last byte is held back so that a name cut to fit still ends in a zero.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

LocalTime local_time_now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  tm parts{};
  // The reentrant form fills a local struct, so threads that log at the same time do not overwrite
  // each other's result.
  localtime_r(&secs, &parts);
  // tm counts years from 1900 and months from 0, so 124 and 0 mean January 2024. The division
  // rounds down: 999999 microseconds give 999 ms, never 1000.
  return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
          parts.tm_min,         parts.tm_sec,     static_cast<int>(tv.tv_usec / 1000)};
}

int64_t wall_clock_us() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// The starting point is arbitrary: use differences between two readings, and do not compare them
// with wall_clock_us().
int64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A thread that is not detached keeps its resources until it is joined or calls detach_self(). The
// handle is written only on success, and the new thread may already be running by then, so it must
// not rely on the stored value.
int start_thread(ThreadFn fn, void* arg, bool detached, uint64_t* handle) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int rc = pthread_create(&t, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) return -1;
  if (handle) *handle = static_cast<uint64_t>(t);
  return 0;
}

void detach_self() { pthread_detach(pthread_self()); }

void debug_output(const char*) {}

void release_free_memory() { malloc_trim(0); }

}  // namespace lumora::platform
