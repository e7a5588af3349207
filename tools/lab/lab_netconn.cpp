/*
 * Plays the server's part of the NetConnection dialogue over RTMFP sessions that clients open.
 * Session events add and remove entries in clients_, the flow callback pairs a client's incoming
 * flow with an answering one, and each message on it is decoded, passed to the handler and then
 * answered through send. The static callbacks get the object back from their user pointer, so it
 * must outlive its registration with the context. Handlers may close a session from inside a call,
 * so the code looks the id up again after a handler returns and before it answers. Outgoing
 * messages share one buffer_, which ties all of this to a single thread.
 */
#include "tools/lab/lab_netconn.h"

#include <cstring>
#include <string>

#include "netconn/netstream_message.h"
#include "rtmfp/src/binary.h"
#include "rtmfp/src/options.h"
#include "rtmfp/src/session_impl.h"
#include "rtmfp/src/util.h"
#include "sdk/platform.h"

namespace lab {

namespace {

namespace ns = rtmfp::netstream;

// The per-flow metadata option (type 0) of a NetConnection flow.
constexpr uint8_t kNetConnectionMetadata[] = {0x54, 0x43, 0x04, 0x00};
// setPeerInfo from one client lists at most this many addresses (clients
// of this system send at most 10); the rest are dropped.
constexpr size_t kMaxAddresses = 32;

// A null pointer gives an empty string whatever the length says.
std::string text(const uint8_t* bytes, size_t length) {
  return bytes ? std::string(reinterpret_cast<const char*>(bytes), length) : std::string();
}

// True only when option type 0 is present and its value equals the four metadata bytes exactly; a
// longer value with the same start is refused.
bool is_net_connection_flow(const uint8_t* options, size_t length) {
  rtmfp::protocol::Bytes value;
  if (!rtmfp::find_option(rtmfp::protocol::Bytes(options, length), 0, &value)) return false;
  return value.size() == sizeof kNetConnectionMetadata &&
         std::memcmp(value.data(), kNetConnectionMetadata, sizeof kNetConnectionMetadata) == 0;
}

// One shared instance stands in for a null handler, so handler_ can be called without a null test.
NetConnFarSide::Handler& default_handler() {
  static NetConnFarSide::Handler handler;
  return handler;
}

}  // namespace

void NetConnFarSide::Handler::on_connect(rtmfp::Session) {}
void NetConnFarSide::Handler::on_peer_info(rtmfp::Session, const std::vector<std::string>&) {}
bool NetConnFarSide::Handler::on_play(rtmfp::Session, const std::string&) { return true; }
void NetConnFarSide::Handler::on_bytes(rtmfp::Session, const uint8_t*, size_t) {}
void NetConnFarSide::Handler::on_closed(rtmfp::Session) {}

NetConnFarSide::NetConnFarSide(rtmfp::Context* context, Handler* handler)
    : context_(context), handler_(handler ? handler : &default_handler()), buffer_(ns::kOnRecvBytesBufferSize) {}

NetConnFarSide::~NetConnFarSide() {
  // A context that was closed already took its sessions with it.
  if (!context_ || !context_->impl()) return;
  // Unregistering comes first, so that closing the sessions below raises no session event into an
  // object that is being destroyed.
  context_->set_passive_session_callback(nullptr, nullptr);
  std::map<uint32_t, Client> clients;
  // clients_ is emptied before any close, so a callback that runs during the loop finds no client.
  // The handler gets no on_closed for these sessions.
  clients.swap(clients_);
  for (auto& [id, client] : clients) client.session.close();
}

int NetConnFarSide::start() {
  context_->set_passive_session_callback(&NetConnFarSide::on_session_event, this);
  return 0;
}

int NetConnFarSide::on_session_event(rtmfp::Session session, int event, void* user) {
  auto* self = static_cast<NetConnFarSide*>(user);
  uint32_t id = session.id();
  switch (event) {
    case rtmfp::kSessionEventCreated:
      self->clients_[id] = Client{session, {}, {}};
      return 0;
    case rtmfp::kSessionEventEstablished:
      // Adds the client only if its creation was not recorded; an existing entry keeps its flows.
      if (!self->clients_.count(id)) self->clients_[id] = Client{session, {}, {}};
      session.set_recv_flow_callback(&NetConnFarSide::on_create_recv_flow, self);
      return 0;
    case rtmfp::kSessionEventPeerClosed:
    case rtmfp::kSessionEventIdleTimeout:
    case rtmfp::kSessionEventFlowException:
      RTMFP_INFO("netconn far side: session %u ended, event %d\n", id, event);
      // A tracked client goes through end_client, which also tells the handler. An untracked
      // session is just closed.
      if (self->clients_.count(id)) {
        self->end_client(id);
      } else {
        session.close();
      }
      return 0;
    default:
      return 0;
  }
}

rtmfp::RecvFlowHandle NetConnFarSide::on_create_recv_flow(uint32_t session_id, uint32_t flow_id,
                                                       const uint8_t* options, size_t options_length,
                                                       void* user) {
  auto* self = static_cast<NetConnFarSide*>(user);
  auto it = self->clients_.find(session_id);
  if (it == self->clients_.end()) return {};
  Client& client = it->second;
  // One NetConnection flow per client: a second is refused while the first is valid. The id limit
  // is there because create_send_flow takes an int32_t below, and 0x80000000 would turn negative.
  if (!is_net_connection_flow(options, options_length) || client.net_connection.valid() || flow_id > 0x7FFFFFFFu) {
    RTMFP_WARN("netconn far side: session %u, flow %u refused, options:%s\n", session_id, flow_id,
               rtmfp::hex_string(options, static_cast<long>(options_length)));
    return {};
  }
  rtmfp::RecvFlowHandle flow = client.session.create_recv_flow(flow_id);
  if (!flow.valid()) return {};
  flow.set_callback(&NetConnFarSide::on_flow_message, self);
  client.net_connection = flow;
  // Associated with the client's flow: the Return Flow Association option.
  client.answer = client.session.create_send_flow(static_cast<int32_t>(flow_id), {});
  // The incoming flow is accepted even so: messages still reach the handler, but send and
  // send_bytes return -1 for this client.
  if (!client.answer.valid()) RTMFP_WARN("netconn far side: session %u, no answering flow\n", session_id);
  return flow;
}

int NetConnFarSide::on_flow_message(rtmfp::RecvFlowHandle flow, const uint8_t* data, size_t length,
                                  void* user) {
  return static_cast<NetConnFarSide*>(user)->handle_message(flow.session_id, data, length);
}

int NetConnFarSide::handle_message(uint32_t session_id, const uint8_t* data, size_t length) {
  auto it = clients_.find(session_id);
  if (it == clients_.end()) return 0;
  // A copy, because a handler that closes the session erases the map entry and leaves `it`
  // dangling.
  rtmfp::Session session = it->second.session;
  ns::Message m;
  if (ns::decode_message(data, length, &m) != 0) {
    RTMFP_WARN("netconn far side: session %u, bad message dropped: %s\n", session_id,
               rtmfp::hex_string(data, static_cast<long>(length)));
    return 0;
  }
  const rtmfp::amf::AmfValue& p = m.parameter;
  if (m.is("connect")) {
    handler_->on_connect(session);
    if (!clients_.count(session_id)) return 0;
    // Encoded only after the handler has returned: a handler may call send_bytes, which overwrites
    // the same buffer_.
    int n = ns::encode_result(buffer_.data(), buffer_.size(), m.transaction_id, "NetConnection.Connect.Success",
                             "Connection succeeded.");
    send(session_id, buffer_.data(), n);
  } else if (m.is("setPeerInfo")) {
    on_peer_info_message(session_id, m);
  } else if (m.is("play")) {
    std::string stream = p.type == rtmfp::amf::kAmfString ? text(p.bytes, p.length) : std::string();
    // Besides a refusal by the handler, a client it closed during the call also gets no answer.
    if (!handler_->on_play(session, stream) || !clients_.count(session_id)) return 0;
    int n = ns::encode_on_status(buffer_.data(), buffer_.size(), "NetStream.Play.Reset", "reset");
    // Start follows only if Reset was written, so a client never gets Start alone from here.
    if (send(session_id, buffer_.data(), n) != 0) return 0;
    n = ns::encode_on_status(buffer_.data(), buffer_.size(), "NetStream.Play.Start", "playing");
    send(session_id, buffer_.data(), n);
  } else if (m.is("onRecvBytes")) {
    // The payload may come as an AMF byte value or as a string; both carry a pointer and a length.
    // Empty payloads never reach the handler.
    if ((p.type != rtmfp::amf::kAmfAvmplus && p.type != rtmfp::amf::kAmfString) || p.length == 0) {
      RTMFP_WARN("netconn far side: session %u, onRecvBytes without bytes (type %d) dropped\n", session_id, p.type);
      return 0;
    }
    handler_->on_bytes(session, p.bytes, p.length);
  } else {
    RTMFP_INFO("netconn far side: session %u, command %s ignored\n", session_id, text(m.name, m.name_length).c_str());
  }
  return 0;
}

void NetConnFarSide::on_peer_info_message(uint32_t session_id, const ns::Message& m) {
  std::vector<std::string> addresses;
  // The decoded message holds the first address as its parameter; the others are still encoded in
  // m.rest and are read one by one below.
  if (m.parameter.type == rtmfp::amf::kAmfString) addresses.push_back(text(m.parameter.bytes, m.parameter.length));
  rtmfp::binary::BinaryReader r(m.rest, m.rest_length);
  while (r.available() > 0) {
    // Tested before each read, so exactly 32 addresses pass silently and the warning comes only
    // when more data follows.
    if (addresses.size() == kMaxAddresses) {
      RTMFP_WARN("netconn far side: session %u, setPeerInfo beyond %zu addresses, the rest dropped\n", session_id,
                 kMaxAddresses);
      break;
    }
    rtmfp::amf::AmfValue v;
    rtmfp::amf::read_value(r, &v, false);
    // The addresses read before the bad value are kept and still go to the handler.
    if (r.error() != rtmfp::binary::kIoOk) {
      RTMFP_WARN("netconn far side: session %u, setPeerInfo with a bad value, the rest dropped\n", session_id);
      break;
    }
    // Values of other types are read past and skipped without ending the list.
    if (v.type == rtmfp::amf::kAmfString) addresses.push_back(text(v.bytes, v.length));
    rtmfp::amf::reset_value(&v);
  }
  auto it = clients_.find(session_id);
  if (it == clients_.end()) return;
  handler_->on_peer_info(it->second.session, addresses);
  // The handler may have closed the session; then no keep-alive message goes out.
  if (!clients_.count(session_id)) return;
  const rtmfp::SessionTiming& t = rtmfp::session_timing();
  int n = ns::encode_keep_alive(buffer_.data(), buffer_.size(), static_cast<uint32_t>(t.server_keep_alive_ms),
                              static_cast<uint32_t>(t.client_keep_alive_ms));
  send(session_id, buffer_.data(), n);
}

int NetConnFarSide::send(uint32_t session_id, const uint8_t* data, int length) {
  auto it = clients_.find(session_id);
  // A negative length is a failed encode: callers pass the encoder's result straight in and leave
  // the test to this line.
  if (it == clients_.end() || length < 0 || !it->second.answer.valid()) return -1;
  int rc = it->second.answer.write(data, static_cast<size_t>(length));
  if (rc != 0) RTMFP_WARN("netconn far side: session %u, send failed: %d\n", session_id, rc);
  return rc;
}

int NetConnFarSide::send_bytes(uint32_t session_id, const uint8_t* data, size_t length) {
  auto it = clients_.find(session_id);
  // The length is tested before encoding, since buffer_ has a fixed size set in the constructor.
  if (it == clients_.end() || !it->second.answer.valid() || length > ns::kMaxRecvBytesPayload) return -1;
  int n = ns::encode_on_recv_bytes(buffer_.data(), buffer_.size(), data, length);
  if (n < 0) return -1;
  return it->second.answer.write(buffer_.data(), static_cast<size_t>(n));
}

void NetConnFarSide::close_session(uint32_t session_id) { end_client(session_id); }

void NetConnFarSide::end_client(uint32_t session_id) {
  auto it = clients_.find(session_id);
  if (it == clients_.end()) return;
  rtmfp::Session session = it->second.session;
  // Erased before the handler and close() run, so a close_session from inside on_closed finds
  // nothing and on_closed is called once. For the same reason send_bytes returns -1 during that
  // call.
  clients_.erase(it);
  handler_->on_closed(session);
  session.close();
}

std::string remote_address_text(rtmfp::Session session) {
  uint32_t ip = 0;
  uint16_t port = 0;
  session.remote_address(&ip, &port);
  return lumora::platform::ipv4_text(ip) + ":" + std::to_string(port);
}

}  // namespace lab
