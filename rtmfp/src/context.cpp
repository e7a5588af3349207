/*
 * Forwards the public calls to one ContextImpl, owned from construction until close. Connecting,
 * cancelling, the peer id, the passive-session callback and the rendezvous service go on to its
 * handshake. After close the pointer is null, and calls return -1, zero or an empty string, or do
 * nothing.
 */
#include "rtmfp/context.h"

#include <cstdio>

#include "rtmfp/src/context_impl.h"
#include "rtmfp/src/handshake.h"
#include "rtmfp/src/util.h"

namespace rtmfp {

Context::Context() : impl_(new ContextImpl) {}

Context::~Context() { close(); }

int Context::set_event_base(event_base* base) { return impl_ ? impl_->set_event_base(base) : -1; }
void Context::set_config(const ContextConfig& config) {
  if (impl_) impl_->set_config(config);
}

void Context::set_passive_session_callback(OnSessionEvent callback, void* user) {
  if (impl_) impl_->get_handshake()->set_passive_callback(callback, user);
}

void Context::set_rendezvous_service(RendezvousService* service) {
  if (impl_) impl_->get_handshake()->set_rendezvous_service(service);
}

int Context::bind(const char* address) {
  if (!impl_) return -1;
  int rc = impl_->bind(address);
  if (rc != 0) return rc;
  char ip[40] = {0};
  int port = 0;
  // Reads the address back from the socket, because a bind to port 0 leaves the choice to the
  // system. If that fails, the bind still counts as successful.
  if (impl_->get_connection()->local_address(ip, sizeof ip, &port) == 0)
    std::snprintf(local_address_, sizeof local_address_, "%s:%d", ip, port);
  return 0;
}

std::string Context::peer_id() const {
  // The connection exists only after a successful bind, so the id is empty before that.
  if (!impl_ || !impl_->get_connection()) return {};
  return hex_string(impl_->get_handshake()->peer_id(), crypto::kSha256Size);
}

uint64_t Context::bytes_received() const { return impl_ ? impl_->bytes_received() : 0; }

int Context::connect(const char* address, const uint8_t* epd, size_t epd_length, OnSessionEvent callback,
                     void* user, uint8_t* tag, size_t* tag_length) {
  if (!impl_) return -1;
  return impl_->get_handshake()->connect(address, epd, epd_length, callback, user, tag, tag_length);
}

int Context::cancel_connect(const uint8_t* tag, size_t tag_length) {
  if (!impl_) return -1;
  return impl_->get_handshake()->cancel_connect(tag, tag_length);
}

void Context::close() {
  if (!impl_) return;
  impl_->close();
  delete impl_;
  impl_ = nullptr;
}

}  // namespace rtmfp
