// `Context`: the handle an owner holds on one local RTMFP endpoint (one UDP
// socket, one key pair, its timer table, the handshake and the sessions).
// The stack's public face is this header with rtmfp/session.h,
// rtmfp/flow.h, rtmfp/config.h, rtmfp/rendezvous_service.h and
// rtmfp/log.h; everything under rtmfp/src/ is internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "rtmfp/config.h"
#include "rtmfp/session.h"

struct event_base;

namespace rtmfp {

class ContextImpl;
class RendezvousService;

class Context {
 public:
  Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();  // close() if still open

  // Both before Bind. The event base (-1 when null) also carries the
  // context's timer table.
  int set_event_base(event_base* base);
  void set_config(const ContextConfig& config);
  // Sessions that a remote endpoint starts report to this callback.
  void set_passive_session_callback(OnSessionEvent callback, void* user);
  // The rendezvous-server role: IHellos for the URLs `service` serves are
  // answered, those for the endpoints registered with it redirected and
  // forwarded. Null (the default) answers only IHellos for this endpoint's
  // peer id. Before or after Bind; not owned, must outlive the context or
  // be reset to null first.
  void set_rendezvous_service(RendezvousService* service);

  // "ip:port"; 0 or negative. On success local_address() is "ip:port" of the
  // bound socket.
  int bind(const char* address);
  const char* local_address() const { return local_address_; }
  // The endpoint's peer id as 64 lower-case hex characters ("" before Bind).
  std::string peer_id() const;
  // Bytes of every datagram the socket received so far (UDP payloads, the
  // ones dropped as unreadable included).
  uint64_t bytes_received() const;

  // Starts a handshake with `address` for the endpoint discriminator `epd`
  // (an "rtmfp://" URL or a 32-byte peer id). The tag (up to *tag_length
  // bytes) is written to `tag`; *tag_length becomes the count written.
  int connect(const char* address, const uint8_t* epd, size_t epd_length, OnSessionEvent callback,
              void* user, uint8_t* tag, size_t* tag_length);
  int cancel_connect(const uint8_t* tag, size_t tag_length);

  // Closes every session and the socket. Never call it from inside one of
  // the context's own callbacks.
  void close();

  // The implementation, for the stack's own tests and tools.
  ContextImpl* impl() const { return impl_; }

 private:
  ContextImpl* impl_;
  char local_address_[64] = {0};
};

}  // namespace rtmfp
