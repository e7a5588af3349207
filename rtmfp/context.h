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
  ~Context();  // Close() if still open

  // Both before Bind. The event base (-1 when null) also carries the
  // context's timer table.
  int setEventBase(event_base* base);
  void setConfig(const ContextConfig& config);
  // Sessions that a remote endpoint starts report to this callback.
  void setPassiveSessionCallback(onSessionEvent callback, void* user);
  // The rendezvous-server role: IHellos for the URLs `service` serves are
  // answered, those for the endpoints registered with it redirected and
  // forwarded. Null (the default) answers only IHellos for this endpoint's
  // peer id. Before or after Bind; not owned, must outlive the context or
  // be reset to null first.
  void setRendezvousService(RendezvousService* service);

  // "ip:port"; 0 or negative. On success LocalAddress() is "ip:port" of the
  // bound socket.
  int Bind(const char* address);
  const char* LocalAddress() const { return localAddress_; }
  // The endpoint's peer id as 64 lower-case hex characters ("" before Bind).
  std::string PeerId() const;

  // Starts a handshake with `address` for the endpoint discriminator `epd`
  // (an "rtmfp://" URL or a 32-byte peer id). The tag (up to *tagLength
  // bytes) is written to `tag`; *tagLength becomes the count written.
  int Connect(const char* address, const uint8_t* epd, size_t epdLength, onSessionEvent callback,
              void* user, uint8_t* tag, size_t* tagLength);
  int CancelConnect(const uint8_t* tag, size_t tagLength);

  // Closes every session and the socket. Never call it from inside one of
  // the context's own callbacks.
  void Close();

  // The implementation, for the stack's own tests and tools.
  ContextImpl* Impl() const { return impl_; }

 private:
  ContextImpl* impl_;
  char localAddress_[64] = {0};
};

}  // namespace rtmfp
