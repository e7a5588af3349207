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
  virtual int OnRecv(const char* sender, uint8_t* data, size_t length) = 0;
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
             size_t recvBufferSize = kInitialRecvBufferSize);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection();

  // Opens the socket and binds it (empty `ip`: any address). 0 or negative.
  int Bind(const char* ip, int port);
  // Starts the read event and creates the drain events.
  int Start();
  // Sends one datagram, or queues a copy behind earlier queued ones. 0 when
  // sent or queued, the negated system error on a socket failure.
  int SendTo(const char* ip, int port, const uint8_t* data, size_t length);
  int LocalAddress(char* ip, size_t ipSize, int* port) const;
  void Close();

  size_t PendingCount() const { return pendingCount_; }
  size_t RecvBufferSize() const { return recvBuffer_.size(); }
  int Socket() const { return socket_; }

 protected:
  // One sendto(); returns the bytes sent or -1 with *err set. Tests override
  // it to make the socket look blocked.
  virtual long RawSend(const char* ip, int port, const uint8_t* data, size_t length, int* err);

 private:
  static void OnReadable(int fd, short what, void* arg);
  static void OnDrain(int fd, short what, void* arg);
  static void OnWritable(int fd, short what, void* arg);

  void ReceiveRun();
  // 0: nothing sent (queue empty); 1: one datagram sent; the would-block
  // code when the head could not leave yet.
  int FlushOne();
  void Enqueue(const char* ip, int port, const uint8_t* data, size_t length);
  void ScheduleDrain(bool socketBlocked);
  void ResetSocket();
  void FreeEvents();

  std::list<QueuedDatagram> pending_;
  size_t pendingCount_ = 0;
  std::vector<uint8_t> recvBuffer_;
  event_base* eventBase_;
  ::event* readEvent_ = nullptr;
  ::event* drainEvent_ = nullptr;
  ::event* writeEvent_ = nullptr;  // one-shot: the socket can take data again
  IOnRecvCallback* receiver_;
  char bindIp_[64] = {0};
  int bindPort_ = 0;
  bool closed_ = true;
  int socket_ = -1;
};

}  // namespace rtmfp
