#include "rtmfp/context.h"

#include <cstdio>

#include "rtmfp/src/context_impl.h"
#include "rtmfp/src/handshake.h"
#include "rtmfp/src/util.h"

namespace rtmfp {

Context::Context() : impl_(new ContextImpl) {}

Context::~Context() { Close(); }

int Context::setEventBase(event_base* base) { return impl_ ? impl_->SetEventBase(base) : -1; }
void Context::setConfig(const ContextConfig& config) {
  if (impl_) impl_->SetConfig(config);
}

void Context::setPassiveSessionCallback(onSessionEvent callback, void* user) {
  if (impl_) impl_->GetHandshake()->SetPassiveCallback(callback, user);
}

void Context::setRendezvousService(RendezvousService* service) {
  if (impl_) impl_->GetHandshake()->SetRendezvousService(service);
}

int Context::Bind(const char* address) {
  if (!impl_) return -1;
  int rc = impl_->Bind(address);
  if (rc != 0) return rc;
  char ip[40] = {0};
  int port = 0;
  if (impl_->GetConnection()->LocalAddress(ip, sizeof ip, &port) == 0)
    std::snprintf(localAddress_, sizeof localAddress_, "%s:%d", ip, port);
  return 0;
}

std::string Context::PeerId() const {
  if (!impl_ || !impl_->GetConnection()) return {};
  return hexString(impl_->GetHandshake()->PeerId(), crypto::kSha256Size);
}

int Context::Connect(const char* address, const uint8_t* epd, size_t epdLength, onSessionEvent callback,
                     void* user, uint8_t* tag, size_t* tagLength) {
  if (!impl_) return -1;
  return impl_->GetHandshake()->Connect(address, epd, epdLength, callback, user, tag, tagLength);
}

int Context::CancelConnect(const uint8_t* tag, size_t tagLength) {
  if (!impl_) return -1;
  return impl_->GetHandshake()->CancelConnect(tag, tagLength);
}

void Context::Close() {
  if (!impl_) return;
  impl_->Close();
  delete impl_;
  impl_ = nullptr;
}

}  // namespace rtmfp
