#include "rtmfp/session.h"

#include <cstring>

#include "rtmfp/src/binary.h"
#include "rtmfp/src/context_impl.h"
#include "rtmfp/src/handshake.h"
#include "rtmfp/src/protocol.h"
#include "rtmfp/src/session_impl.h"

namespace rtmfp {

namespace {

SessionImpl* Lookup(ContextImpl* context, uint32_t id) {
  return context && id != 0 ? context->FindSession(id) : nullptr;
}

}  // namespace

int64_t ServerKeepAliveMs() { return sessionTiming().serverKeepAliveMs; }
int64_t ClientKeepAliveMs() { return sessionTiming().clientKeepAliveMs; }

bool Session::Valid() const { return Lookup(context_, id_) != nullptr; }

int Session::SetRecvFlowCallback(onCreateRecvFlow callback, void* user) const {
  SessionImpl* s = Lookup(context_, id_);
  if (!s) return -1;
  s->SetRecvFlowCallback(callback, user);
  return 0;
}

int Session::SetServerSession(bool server) const {
  SessionImpl* s = Lookup(context_, id_);
  if (!s) return -1;
  s->SetServerSession(server);
  return 0;
}

int Session::SetPingReplyCallback(onPingReply callback, void* user) const {
  SessionImpl* s = Lookup(context_, id_);
  if (!s) return -1;
  s->SetPingReplyCallback(callback, user);
  return 0;
}

int Session::Ping() const {
  SessionImpl* s = Lookup(context_, id_);
  if (!s || s->GetState() != SessionImpl::State::kEstablished) return -1;
  return s->SendPing(s->RemoteAddress().c_str());
}

int Session::Close() const {
  if (!Lookup(context_, id_)) return -1;
  context_->CloseSession(id_);
  return 0;
}

int Session::RemoteAddress(uint32_t* ip, uint16_t* port) const {
  *ip = 0;
  *port = 0;
  SessionImpl* s = Lookup(context_, id_);
  protocol::Address address;
  if (!s || !protocol::ParseAddress(s->RemoteAddress(), &address)) return -1;
  std::memcpy(ip, address.ip, 4);  // network order
  *port = address.port;
  return 0;
}

bool Session::RemotePeerId(uint8_t out[32]) const {
  SessionImpl* s = Lookup(context_, id_);
  return s && s->RemoteFingerprint(out);
}

SendFlowHandle Session::CreateSendFlow(int32_t value, std::span<const uint8_t> signature) const {
  SessionImpl* s = Lookup(context_, id_);
  return s ? s->CreateSendFlow(value, signature) : SendFlowHandle{};
}

RecvFlowHandle Session::CreateRecvFlow(uint32_t flowId) const {
  SessionImpl* s = Lookup(context_, id_);
  return s ? s->CreateRecvFlow(flowId) : RecvFlowHandle{};
}

bool ReturnFlowAssociation(const uint8_t* options, size_t length, uint32_t* flowId) {
  // RFC 7016 §2.3.11.1.2: option type 0x0a, the flow id as a VLU.
  constexpr uint64_t kReturnFlowAssociation = 0x0A;
  protocol::Bytes value;
  if (!options || !FindOption(protocol::Bytes(options, length), kReturnFlowAssociation, &value)) return false;
  binary::BinaryReader r(value.data(), value.size());
  uint64_t v = r.readVLU();
  if (r.error() != binary::E_NONE || v > 0xFFFFFFFFu) return false;
  *flowId = static_cast<uint32_t>(v);
  return true;
}

int SendFlowHandle::Write(const uint8_t* data, size_t length) const {
  SessionImpl* s = Valid() ? Lookup(context, sessionId) : nullptr;
  SendFlow* flow = s ? s->FindSendFlow(static_cast<uint32_t>(flowId)) : nullptr;
  return flow ? flow->Write(data, length) : -1;
}

int RecvFlowHandle::SetCallback(RecvFlowMessageCallback callback, void* user) const {
  SessionImpl* s = Valid() ? Lookup(context, sessionId) : nullptr;
  RecvFlow* flow = s ? s->FindRecvFlow(static_cast<uint32_t>(flowId)) : nullptr;
  if (!flow) return -1;
  flow->SetCallback(callback, user);
  return 0;
}

}  // namespace rtmfp
