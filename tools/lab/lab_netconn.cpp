#include "tools/lab/lab_netconn.h"

#include <cstring>
#include <string>

#include "rtmfp/src/binary.h"
#include "rtmfp/src/handshake.h"
#include "netconn/netstream_message.h"
#include "rtmfp/src/session_impl.h"
#include "rtmfp/src/util.h"

namespace lab {

namespace {

namespace ns = rtmfp::netstream;

// The per-flow metadata option (type 0) of a NetConnection flow.
constexpr uint8_t kNetConnectionMetadata[] = {0x54, 0x43, 0x04, 0x00};
// setPeerInfo from one client lists at most this many addresses (clients
// of this system send at most 10); the rest are dropped.
constexpr size_t kMaxAddresses = 32;

std::string Text(const uint8_t* bytes, size_t length) {
  return bytes ? std::string(reinterpret_cast<const char*>(bytes), length) : std::string();
}

bool IsNetConnectionFlow(const uint8_t* options, size_t length) {
  rtmfp::protocol::Bytes value;
  if (!rtmfp::FindOption(rtmfp::protocol::Bytes(options, length), 0, &value)) return false;
  return value.size() == sizeof kNetConnectionMetadata &&
         std::memcmp(value.data(), kNetConnectionMetadata, sizeof kNetConnectionMetadata) == 0;
}

NetConnFarSide::Handler& DefaultHandler() {
  static NetConnFarSide::Handler handler;
  return handler;
}

}  // namespace

void NetConnFarSide::Handler::OnConnect(rtmfp::Session) {}
void NetConnFarSide::Handler::OnPeerInfo(rtmfp::Session, const std::vector<std::string>&) {}
bool NetConnFarSide::Handler::OnPlay(rtmfp::Session, const std::string&) { return true; }
void NetConnFarSide::Handler::OnBytes(rtmfp::Session, const uint8_t*, size_t) {}
void NetConnFarSide::Handler::OnClosed(rtmfp::Session) {}

NetConnFarSide::NetConnFarSide(rtmfp::Context* context, Handler* handler)
    : context_(context), handler_(handler ? handler : &DefaultHandler()), buffer_(ns::kOnRecvBytesBufferSize) {}

NetConnFarSide::~NetConnFarSide() {
  // A context that was closed already took its sessions with it.
  if (!context_ || !context_->Impl()) return;
  context_->setPassiveSessionCallback(nullptr, nullptr);
  std::map<uint32_t, Client> clients;
  clients.swap(clients_);
  for (auto& [id, client] : clients) client.session.Close();
}

int NetConnFarSide::Start() {
  context_->setPassiveSessionCallback(&NetConnFarSide::OnSessionEvent, this);
  return 0;
}

int NetConnFarSide::OnSessionEvent(rtmfp::Session session, int event, void* user) {
  auto* self = static_cast<NetConnFarSide*>(user);
  uint32_t id = session.Id();
  switch (event) {
    case rtmfp::SessionEvent_Created:
      self->clients_[id] = Client{session, {}, {}};
      return 0;
    case rtmfp::SessionEvent_Established:
      if (!self->clients_.count(id)) self->clients_[id] = Client{session, {}, {}};
      session.SetRecvFlowCallback(&NetConnFarSide::OnCreateRecvFlow, self);
      return 0;
    case rtmfp::SessionEvent_PeerClosed:
    case rtmfp::SessionEvent_IdleTimeout:
    case rtmfp::SessionEvent_FlowException:
      RTMFP_INFO("netconn far side: session %u ended, event %d\n", id, event);
      if (self->clients_.count(id)) {
        self->EndClient(id);
      } else {
        session.Close();
      }
      return 0;
    default:
      return 0;
  }
}

rtmfp::RecvFlowHandle NetConnFarSide::OnCreateRecvFlow(uint32_t sessionId, uint32_t flowId,
                                                       const uint8_t* options, size_t optionsLength,
                                                       void* user) {
  auto* self = static_cast<NetConnFarSide*>(user);
  auto it = self->clients_.find(sessionId);
  if (it == self->clients_.end()) return {};
  Client& client = it->second;
  if (!IsNetConnectionFlow(options, optionsLength) || client.netConnection.Valid() || flowId > 0x7FFFFFFFu) {
    RTMFP_WARN("netconn far side: session %u, flow %u refused, options:%s\n", sessionId, flowId,
               rtmfp::hexString(options, static_cast<long>(optionsLength)));
    return {};
  }
  rtmfp::RecvFlowHandle flow = client.session.CreateRecvFlow(flowId);
  if (!flow.Valid()) return {};
  flow.SetCallback(&NetConnFarSide::OnFlowMessage, self);
  client.netConnection = flow;
  // Associated with the client's flow: the Return Flow Association option.
  client.answer = client.session.CreateSendFlow(static_cast<int32_t>(flowId), {});
  if (!client.answer.Valid()) RTMFP_WARN("netconn far side: session %u, no answering flow\n", sessionId);
  return flow;
}

int NetConnFarSide::OnFlowMessage(rtmfp::RecvFlowHandle flow, const uint8_t* data, size_t length,
                                  void* user) {
  return static_cast<NetConnFarSide*>(user)->HandleMessage(flow.sessionId, data, length);
}

int NetConnFarSide::HandleMessage(uint32_t sessionId, const uint8_t* data, size_t length) {
  auto it = clients_.find(sessionId);
  if (it == clients_.end()) return 0;
  rtmfp::Session session = it->second.session;
  ns::Message m;
  if (ns::DecodeMessage(data, length, &m) != 0) {
    RTMFP_WARN("netconn far side: session %u, bad message dropped: %s\n", sessionId,
               rtmfp::hexString(data, static_cast<long>(length)));
    return 0;
  }
  const rtmfp::amf::AmfValue& p = m.parameter;
  if (m.Is("connect")) {
    handler_->OnConnect(session);
    if (!clients_.count(sessionId)) return 0;
    int n = ns::EncodeResult(buffer_.data(), buffer_.size(), m.transactionId, "NetConnection.Connect.Success",
                             "Connection succeeded.");
    Send(sessionId, buffer_.data(), n);
  } else if (m.Is("setPeerInfo")) {
    OnPeerInfoMessage(sessionId, m);
  } else if (m.Is("play")) {
    std::string stream = p.type == rtmfp::amf::AMF_STRING ? Text(p.bytes, p.length) : std::string();
    if (!handler_->OnPlay(session, stream) || !clients_.count(sessionId)) return 0;
    int n = ns::EncodeOnStatus(buffer_.data(), buffer_.size(), "NetStream.Play.Reset", "reset");
    if (Send(sessionId, buffer_.data(), n) != 0) return 0;
    n = ns::EncodeOnStatus(buffer_.data(), buffer_.size(), "NetStream.Play.Start", "playing");
    Send(sessionId, buffer_.data(), n);
  } else if (m.Is("onRecvBytes")) {
    if ((p.type != rtmfp::amf::AMF_AVMPLUS && p.type != rtmfp::amf::AMF_STRING) || p.length == 0) {
      RTMFP_WARN("netconn far side: session %u, onRecvBytes without bytes (type %d) dropped\n", sessionId, p.type);
      return 0;
    }
    handler_->OnBytes(session, p.bytes, p.length);
  } else {
    RTMFP_INFO("netconn far side: session %u, command %s ignored\n", sessionId, Text(m.name, m.nameLength).c_str());
  }
  return 0;
}

void NetConnFarSide::OnPeerInfoMessage(uint32_t sessionId, const ns::Message& m) {
  std::vector<std::string> addresses;
  if (m.parameter.type == rtmfp::amf::AMF_STRING) addresses.push_back(Text(m.parameter.bytes, m.parameter.length));
  rtmfp::binary::BinaryReader r(m.rest, m.restLength);
  while (r.available() > 0) {
    if (addresses.size() == kMaxAddresses) {
      RTMFP_WARN("netconn far side: session %u, setPeerInfo beyond %zu addresses, the rest dropped\n", sessionId,
                 kMaxAddresses);
      break;
    }
    rtmfp::amf::AmfValue v;
    rtmfp::amf::readValue(r, &v, false);
    if (r.error() != rtmfp::binary::E_NONE) {
      RTMFP_WARN("netconn far side: session %u, setPeerInfo with a bad value, the rest dropped\n", sessionId);
      break;
    }
    if (v.type == rtmfp::amf::AMF_STRING) addresses.push_back(Text(v.bytes, v.length));
    rtmfp::amf::resetValue(&v);
  }
  auto it = clients_.find(sessionId);
  if (it == clients_.end()) return;
  handler_->OnPeerInfo(it->second.session, addresses);
  if (!clients_.count(sessionId)) return;
  const rtmfp::SessionTiming& t = rtmfp::sessionTiming();
  int n = ns::EncodeKeepAlive(buffer_.data(), buffer_.size(), static_cast<uint32_t>(t.serverKeepAliveMs),
                              static_cast<uint32_t>(t.clientKeepAliveMs));
  Send(sessionId, buffer_.data(), n);
}

int NetConnFarSide::Send(uint32_t sessionId, const uint8_t* data, int length) {
  auto it = clients_.find(sessionId);
  if (it == clients_.end() || length < 0 || !it->second.answer.Valid()) return -1;
  int rc = it->second.answer.Write(data, static_cast<size_t>(length));
  if (rc != 0) RTMFP_WARN("netconn far side: session %u, send failed: %d\n", sessionId, rc);
  return rc;
}

int NetConnFarSide::SendBytes(uint32_t sessionId, const uint8_t* data, size_t length) {
  auto it = clients_.find(sessionId);
  if (it == clients_.end() || !it->second.answer.Valid() || length > ns::kMaxRecvBytesPayload) return -1;
  int n = ns::EncodeOnRecvBytes(buffer_.data(), buffer_.size(), data, length);
  if (n < 0) return -1;
  return it->second.answer.Write(buffer_.data(), static_cast<size_t>(n));
}

void NetConnFarSide::CloseSession(uint32_t sessionId) { EndClient(sessionId); }

void NetConnFarSide::EndClient(uint32_t sessionId) {
  auto it = clients_.find(sessionId);
  if (it == clients_.end()) return;
  rtmfp::Session session = it->second.session;
  clients_.erase(it);
  handler_->OnClosed(session);
  session.Close();
}

}  // namespace lab
