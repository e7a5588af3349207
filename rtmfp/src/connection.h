// The UDP endpoint under an RTMFP context: one non-blocking IPv4 socket, a
// receive loop that hands every datagram to its receiver, and a FIFO of
// datagrams the socket did not take at once, drained in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

struct event;
struct event_base;

namespace rtmfp {

// Receiver of datagrams. `data` may be changed in place (decryption).
class IOnRecvCallback {
 public:
  virtual int on_recv(const char* sender, uint8_t* data, size_t length) = 0;
  virtual ~IOnRecvCallback() = default;
};

struct QueuedDatagram {
  std::vector<uint8_t> bytes;
  char ip[32] = {0};
  uint16_t port = 0;
};

class Connection {
 public:
  static constexpr size_t kInitialRecvBufferSize = 65536;
  // Datagrams taken from the socket in one readiness run at most, so that a
  // flood cannot starve the rest of the loop (the event is level-triggered).
  static constexpr int kMaxDatagramsPerRun = 512;

  Connection(event_base* base, IOnRecvCallback* receiver,
             size_t recv_buffer_size = kInitialRecvBufferSize);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection();

  // Opens the socket and binds it (empty `ip`: any address). 0 or negative.
  int bind(const char* ip, int port);
  // Starts the read event and creates the drain events.
  int start();
  // Sends one datagram, or queues a copy behind earlier queued ones. 0 when
  // sent or queued, the negated system error on a socket failure.
  int send_to(const char* ip, int port, const uint8_t* data, size_t length);
  int local_address(char* ip, size_t ip_size, int* port) const;
  void close();

  size_t pending_count() const { return pending_count_; }
  size_t recv_buffer_size() const { return recv_buffer_.size(); }
  int socket() const { return socket_; }

 protected:
  // One sendto(); returns the bytes sent or -1 with *err set. Tests override
  // it to make the socket look blocked.
  virtual long raw_send(const char* ip, int port, const uint8_t* data, size_t length, int* err);

 private:
  static void on_readable(int fd, short what, void* arg);
  static void on_drain(int fd, short what, void* arg);
  static void on_writable(int fd, short what, void* arg);

  void receive_run();
  // 0: nothing sent (queue empty); 1: one datagram sent; the would-block
  // code when the head could not leave yet.
  int flush_one();
  void enqueue(const char* ip, int port, const uint8_t* data, size_t length);
  void schedule_drain(bool socket_blocked);
  void reset_socket();
  void free_events();

  std::list<QueuedDatagram> pending_;
  size_t pending_count_ = 0;
  std::vector<uint8_t> recv_buffer_;
  event_base* event_base_;
  ::event* read_event_ = nullptr;
  ::event* drain_event_ = nullptr;
  ::event* write_event_ = nullptr;  // one-shot: the socket can take data again
  IOnRecvCallback* receiver_;
  char bind_ip_[64] = {0};
  int bind_port_ = 0;
  bool closed_ = true;
  int socket_ = -1;
};

}  // namespace rtmfp
