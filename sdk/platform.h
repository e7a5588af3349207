// The one place that touches the operating system: sockets, host lookup,
// interface addresses, clocks, threads and the debugger channel. This is the
// POSIX build; a port to another platform replaces platform.cpp.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lumora::platform {

// --- sockets (non-blocking BSD sockets) ---
int tcp_socket();   // IPv4 stream socket, or -1
int udp_socket();   // IPv4 datagram socket, or -1
int close_socket(int fd);
int set_nonblocking(int fd, bool on);  // 0, or the error code
int set_reuse_address(int fd, bool on);
int set_nodelay(int fd, bool on);
int last_socket_error();
bool would_block(int err);
bool interrupted(int err);
// The process or the system has no file descriptor left (EMFILE, ENFILE).
bool out_of_descriptors(int err);
int pending_socket_error(int fd, int* err);  // SO_ERROR; 0 when the query worked
sockaddr_in ipv4_address(uint32_t host_order_addr, uint16_t port);
sockaddr_in loopback_address(uint16_t port);
// Binds to an IPv4 address and port. 0, or -1 (last_socket_error() says why).
int bind_ipv4(int fd, const sockaddr_in& address);
// Starts listening with the given backlog. 0 or -1.
int listen_socket(int fd, int backlog);
// Accepts one pending connection as a close-on-exec, non-blocking socket;
// -1 when none is pending or the accept failed (last_socket_error()).
int accept_socket(int listen_fd);
// Starts a connection. 0 when it is made at once, else -1: a non-blocking
// socket reports would_block(last_socket_error()) while it is under way.
int connect_socket(int fd, const sockaddr_in& address);
// The address and port a socket is bound to. 0 or -1.
int local_address(int fd, sockaddr_in* out);
// Kernel buffer sizes asked for (SO_RCVBUF / SO_SNDBUF). 0 or -1.
int set_receive_buffer(int fd, int bytes);
int set_send_buffer(int fd, int bytes);

// Stream reads and writes: the bytes moved (> 0); 0 when the socket would
// block; -1 on an error, or when the peer has closed (recv_some). An
// interrupted call is retried; send_some never raises SIGPIPE.
long recv_some(int fd, void* dest, size_t n);
long send_some(int fd, const void* data, size_t n);

// One datagram each way: the bytes sent or received (0 for an empty
// datagram), or -1 with *err set to the error code. Nothing is retried: the
// caller decides what an interruption or a full buffer means.
long send_datagram(int fd, const void* data, size_t n, const sockaddr_in& to, int* err);
long recv_datagram(int fd, void* dest, size_t n, sockaddr_in* from, int* err);

// Dotted-quad text of an address in network order.
std::string ipv4_text(uint32_t net_order_addr);
// Parses dotted-quad text; false when it is not one.
bool parse_ipv4(const char* text, uint32_t* net_order_addr);

// --- name resolution: blocking, thread-safe, IPv4 only ---
// Fills `out` with addresses in network order; 0 on success, kFailed when
// the name is unknown, kNoAddress when it has addresses of other families
// only (sdk/result.h).
int resolve_ipv4(const char* host, std::vector<uint32_t>* out);
// The machine's IPv4 unicast addresses (network order), loopback excluded.
std::vector<uint32_t> local_ipv4_addresses();
// The first `max` IPv4 unicast addresses (network order) of the interfaces
// that are up, in adapter order, the loopback interface's included.
std::vector<uint32_t> interface_ipv4_addresses(size_t max);
std::string host_name();

// --- clocks ---
struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};
LocalTime local_time_now();
int64_t wall_clock_us();  // microseconds since the Unix epoch
int64_t monotonic_us();   // microseconds on a clock that never jumps

// --- threads ---
using ThreadFn = void* (*)(void*);
// Starts a thread; detached threads free themselves when they end. 0 or -1.
int start_thread(ThreadFn fn, void* arg, bool detached, uint64_t* handle = nullptr);
void detach_self();

// --- memory ---
// Hands the memory the allocator holds free back to the system (glibc:
// malloc_trim); a port whose allocator cannot does nothing.
void release_free_memory();

// --- debugger output channel (none on POSIX) ---
void debug_output(const char* text);

}  // namespace lumora::platform
