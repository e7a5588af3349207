/*
 * Implements the public handles as forwarders: a handle carries a context and ids, and its
 * operations look the session up again before they act. A session that is no longer in the
 * context's table therefore yields a plain failure value, such as -1, false or an empty handle.
 * Flow handles add a second lookup, from the session to its flow. The option parser
 * return_flow_association stands apart and needs no session.
 */
#include "rtmfp/session.h"

#include <cstring>

#include "rtmfp/src/binary.h"
#include "rtmfp/src/context_impl.h"
#include "rtmfp/src/options.h"
#include "rtmfp/src/protocol.h"
#include "rtmfp/src/session_impl.h"

namespace rtmfp {

namespace {

// A null context and id 0 both count as no session, so callers have a single null result to test.
SessionImpl* lookup(ContextImpl* context, uint32_t id) {
  return context && id != 0 ? context->find_session(id) : nullptr;
}

}  // namespace

int64_t server_keep_alive_ms() { return session_timing().server_keep_alive_ms; }
int64_t client_keep_alive_ms() { return session_timing().client_keep_alive_ms; }

bool Session::valid() const { return lookup(context_, id_) != nullptr; }

int Session::set_recv_flow_callback(OnCreateRecvFlow callback, void* user) const {
  SessionImpl* s = lookup(context_, id_);
  if (!s) return -1;
  s->set_recv_flow_callback(callback, user);
  return 0;
}

int Session::set_server_session(bool server) const {
  SessionImpl* s = lookup(context_, id_);
  if (!s) return -1;
  s->set_server_session(server);
  return 0;
}

int Session::set_ping_reply_callback(OnPingReply callback, void* user) const {
  SessionImpl* s = lookup(context_, id_);
  if (!s) return -1;
  s->set_ping_reply_callback(callback, user);
  return 0;
}

// A session that is still keying or already closed fails here, before a chunk is built.
int Session::ping() const {
  SessionImpl* s = lookup(context_, id_);
  if (!s || s->get_state() != SessionImpl::State::kEstablished) return -1;
  return s->send_ping(s->remote_address().c_str());
}

// Closing goes through the context, not the SessionImpl, so that the session also leaves the
// context's table.
int Session::close() const {
  if (!lookup(context_, id_)) return -1;
  context_->close_session(id_);
  return 0;
}

// Both pointers must be valid. The outputs are zeroed first, so an unknown session or an address
// text that does not parse leaves 0 and 0 behind with the -1.
int Session::remote_address(uint32_t* ip, uint16_t* port) const {
  *ip = 0;
  *port = 0;
  SessionImpl* s = lookup(context_, id_);
  protocol::Address address;
  if (!s || !protocol::parse_address(s->remote_address(), &address)) return -1;
  std::memcpy(ip, address.ip, 4);  // network order
  *port = address.port;
  return 0;
}

bool Session::remote_peer_id(uint8_t out[32]) const {
  SessionImpl* s = lookup(context_, id_);
  return s && s->remote_fingerprint(out);
}

SendFlowHandle Session::create_send_flow(int32_t value, std::span<const uint8_t> signature) const {
  SessionImpl* s = lookup(context_, id_);
  return s ? s->create_send_flow(value, signature) : SendFlowHandle{};
}

RecvFlowHandle Session::create_recv_flow(uint32_t flow_id) const {
  SessionImpl* s = lookup(context_, id_);
  return s ? s->create_recv_flow(flow_id) : RecvFlowHandle{};
}

// Writes *flow_id only on success; a missing option, a malformed VLU and a null list all give
// false.
bool return_flow_association(const uint8_t* options, size_t length, uint32_t* flow_id) {
  // RFC 7016 §2.3.11.1.2: option type 0x0a, the flow id as a VLU.
  constexpr uint64_t kReturnFlowAssociation = 0x0A;
  protocol::Bytes value;
  if (!options || !find_option(protocol::Bytes(options, length), kReturnFlowAssociation, &value)) return false;
  binary::BinaryReader r(value.data(), value.size());
  uint64_t v = r.read_vlu();
  // A VLU can exceed 32 bits. Without this bound 0x100000001 would be cut down to flow 1.
  if (r.error() != binary::kIoOk || v > 0xFFFFFFFFu) return false;
  *flow_id = static_cast<uint32_t>(v);
  return true;
}

// The handle's flow id is narrowed to the 32-bit table key only after valid() has accepted it.
int SendFlowHandle::write(const uint8_t* data, size_t length) const {
  SessionImpl* s = valid() ? lookup(context, session_id) : nullptr;
  SendFlow* flow = s ? s->find_send_flow(static_cast<uint32_t>(flow_id)) : nullptr;
  return flow ? flow->write(data, length) : -1;
}

int RecvFlowHandle::set_callback(RecvFlowMessageCallback callback, void* user) const {
  SessionImpl* s = valid() ? lookup(context, session_id) : nullptr;
  RecvFlow* flow = s ? s->find_recv_flow(static_cast<uint32_t>(flow_id)) : nullptr;
  if (!flow) return -1;
  flow->set_callback(callback, user);
  return 0;
}

int RecvFlowHandle::set_arrival_order(bool on) const {
  SessionImpl* s = valid() ? lookup(context, session_id) : nullptr;
  RecvFlow* flow = s ? s->find_recv_flow(static_cast<uint32_t>(flow_id)) : nullptr;
  if (!flow) return -1;
  flow->set_arrival_order(on);
  return 0;
}

}  // namespace rtmfp
