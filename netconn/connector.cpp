#include "netconn/connector.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "netconn/netstream_message.h"
#include "rtmfp/log.h"
#include "sdk/byte_io.h"
#include "sdk/platform.h"

namespace rtmfp {

namespace {

using netstream::Message;

constexpr char kScheme[] = "rtmfp://";
constexpr size_t kSchemeLength = sizeof kScheme - 1;
constexpr char kConnectSuccess[] = "NetConnection.Connect.Success";
constexpr char kPlayStart[] = "NetStream.Play.Start";
constexpr char kPlayStream[] = "samples";
// A far side asks for "play" or "publish" once per connection; a few more
// answers are allowed, then such requests are dropped so that a peer cannot
// make this end send without bound.
constexpr int kMaxStatusAnswers = 4;

std::string Text(const uint8_t* bytes, size_t length) {
  return bytes ? std::string(reinterpret_cast<const char*>(bytes), length) : std::string();
}

// The local UDP port of a bound context ("ip:port"); 0 before Bind.
uint16_t LocalPort(const Context* context) {
  const char* address = context ? context->LocalAddress() : nullptr;
  const char* colon = address ? std::strrchr(address, ':') : nullptr;
  if (!colon) return 0;
  long port = std::strtol(colon + 1, nullptr, 10);
  return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

// False when the parameter is not an object with at least one property;
// otherwise *matches tells whether its "code" is the string `expected`.
// Writes the log lines of the "_result" and "onStatus" branches.
bool StatusCode(const Message& m, const char* expected, bool* matches) {
  *matches = false;
  if (m.parameter.type != amf::AMF_OBJECT || m.parameter.object.count < 1) return false;
  const amf::AmfValue* code = amf::findProperty(m.parameter.object, "code");
  RTMFP_INFO("_result, type:%d\n", code->type);
  if (code->type != amf::AMF_STRING) return true;
  std::string text = Text(code->bytes, code->length);
  RTMFP_INFO("_result, type:%d, code:%s\n", code->type, text.c_str());
  size_t n = std::strlen(expected);
  int cmp = code->length == n ? std::memcmp(code->bytes, expected, n) : 1;
  RTMFP_INFO("cmp:%d, len:%d\n", cmp, static_cast<int>(code->length));
  *matches = cmp == 0;
  return true;
}

}  // namespace

bool IsServerTarget(const char* target, size_t length) {
  return target && length > kSchemeLength && strncasecmp(target, kScheme, kSchemeLength) == 0;
}

const char* ConnectorStateName(int state) {
  switch (state) {
    case Connector::kConstructed: return "constructed";
    case Connector::kSessionCreated: return "session created";
    case Connector::kSessionEstablished: return "session established";
    case Connector::kSessionClosed: return "session closed or failed";
    case Connector::kConnectSent: return "connect sent";
    case Connector::kResultReceived: return "_result received";
    case Connector::kPeerInfoSent: return "setPeerInfo sent";
    case Connector::kHandshakeTimedOut: return "handshake timed out";
    case Connector::kPlaySent: return "play sent";
    case Connector::kReady: return "ready";
    default: return "unknown";
  }
}

Connector::Connector(Context* context)
    : NetStreamBase(context),
      sendBuffer_(new uint8_t[netstream::kOnRecvBytesBufferSize]),
      sendBufferSize_(netstream::kOnRecvBytesBufferSize) {}

Connector::~Connector() {
  // Nothing of the stack may call back into a destroyed object.
  if (!closed_) {
    if (!tag_.empty() && context_) {
      context_->CancelConnect(reinterpret_cast<const uint8_t*>(tag_.data()), tag_.size());
    }
    closeSession(false);
  }
}

void Connector::setStateCallback(StateCallback callback, void* user) {
  stateCallback_ = callback;
  stateUser_ = user;
}

void Connector::setDataCallback(DataCallback callback, void* user) {
  dataCallback_ = callback;
  dataUser_ = user;
}

int Connector::connect(const char* address, const char* target, size_t targetLength) {
  if (state_ != kConstructed || closed_ || !context_ || !target) return -1;
  target_.assign(target, targetLength);
  isServer_ = IsServerTarget(target, targetLength);
  uint8_t tag[32];
  size_t tagLength = sizeof tag;
  int rc = context_->Connect(address, reinterpret_cast<const uint8_t*>(target_.data()), target_.size(),
                             &Connector::onSessionEvent, this, tag, &tagLength);
  if (rc == 0) tag_.assign(reinterpret_cast<const char*>(tag), tagLength);
  return rc;
}

int Connector::sendBytes(const uint8_t* bytes, size_t length) {
  if (length > netstream::kMaxRecvBytesPayload || !sendBuffer_) return -1;
  int n = netstream::EncodeOnRecvBytes(sendBuffer_.get(), sendBufferSize_, bytes, length);
  if (n < 0) {
    RTMFP_ERROR("onplay encoder faild, error:%d, length:%u\n", n, static_cast<unsigned>(length));
    return -1;
  }
  int rc = sendFlow_.Write(sendBuffer_.get(), static_cast<size_t>(n));
  if (rc != 0) {
    RTMFP_ERROR("send data faild, ret:%d\n", rc);
    return rc;
  }
  return 0;
}

void Connector::close() {
  if (!tag_.empty() && context_) {
    context_->CancelConnect(reinterpret_cast<const uint8_t*>(tag_.data()), tag_.size());
  }
  tag_.clear();
  sendBuffer_.reset();
  sendBufferSize_ = 0;
  closed_ = true;
  closeSession(true);
}

void Connector::closeSession(bool logMissing) {
  if (!hasSession_) {
    if (logMissing) RTMFP_ERROR("error session id\n");
    return;
  }
  Session session = session_;
  hasSession_ = false;
  session_ = Session();
  sendFlow_ = SendFlowHandle();
  recvFlow_ = RecvFlowHandle();
  session.Close();
}

void Connector::remoteAddress(uint32_t* ip, uint16_t* port) const {
  *ip = 0;
  *port = 0;
  if (hasSession_) session_.RemoteAddress(ip, port);
}

void Connector::setState(int state) {
  state_ = state;
  if (observer_) observer_(state);
}

// ---------------------------------------------------------------- session

int Connector::onSessionEvent(Session session, int event, void* user) {
  return static_cast<Connector*>(user)->handleSession(session, event);
}

int Connector::handleSession(Session session, int event) {
  RTMFP_INFO("in NetStream::onConnectSession, status:%d\n", event);
  uint32_t id = session.Id();
  switch (event) {
    case SessionEvent_Created:
      session_ = session;
      hasSession_ = true;
      session.SetServerSession(isServer_);
      setState(kSessionCreated);
      RTMFP_INFO("in Connector::onConnectSession, new session id:%d\n", static_cast<int>(id));
      return 0;
    case SessionEvent_Established:
      RTMFP_INFO("in Connector::onConnectSession, new session finished id:%d\n", static_cast<int>(id));
      setState(kSessionEstablished);
      session_ = session;
      hasSession_ = true;
      session.SetServerSession(isServer_);
      session.SetRecvFlowCallback(&Connector::onCreateRecvFlow, this);
      sendFlow_ = session.CreateSendFlow(-1, netstream::kNetConnectionSignature);
      if (sendConnect() != 0) {
        close();
        return -1;
      }
      setState(kConnectSent);
      return 0;
    case SessionEvent_HandshakeFailed: {
      RTMFP_INFO("in MonaConnector::onConnectSession, SessionStatus_CreateTimeout id:%d\n", static_cast<int>(id));
      // The handshake is over: its tag names nothing any more.
      tag_.clear();
      setState(kHandshakeTimedOut);
      return reportFailure();
    }
    case SessionEvent_PeerClosed:
    case SessionEvent_IdleTimeout:
    case SessionEvent_FlowException: {
      setState(kSessionClosed);
      int rc = reportFailure();
      // Locals only: the owner may have deleted this object.
      RTMFP_INFO("in Connector::onConnectSession, new session close or no data id:%d, status:%d\n",
                 static_cast<int>(id), event);
      return rc;
    }
    default:
      return 0;
  }
}

int Connector::reportFailure() {
  if (failureReported_) return 0;
  failureReported_ = true;
  if (dataCallback_) {
    int rc = dataCallback_(nullptr, 0, dataUser_);
    return rc < 0 ? rc : 0;
  }
  close();
  return 0;
}

// ---------------------------------------------------------------- flows

RecvFlowHandle Connector::onCreateRecvFlow(uint32_t sessionId, uint32_t flowId, const uint8_t* options,
                                           size_t optionsLength, void* user) {
  auto* self = static_cast<Connector*>(user);
  if (!self->hasSession_ || self->session_.Id() != sessionId) return RecvFlowHandle{};
  return self->acceptFlow(flowId, options, optionsLength);
}

RecvFlowHandle Connector::acceptFlow(uint32_t flowId, const uint8_t* options, size_t optionsLength) {
  int64_t ref = 0;
  uint32_t answered = 0;
  if (ReturnFlowAssociation(options, optionsLength, &answered)) ref = answered;
  RTMFP_INFO("client::OnCreateRecvFlow, remote send flow id:%d, ref_flow_id:%d, options:%s\n",
             static_cast<int>(flowId), static_cast<int>(ref),
             hexString(options, static_cast<long>(optionsLength)));
  if (!sendFlow_.Valid() || ref != sendFlow_.flowId) return RecvFlowHandle{};
  RecvFlowHandle flow = session_.CreateRecvFlow(flowId);
  if (!flow.Valid()) return RecvFlowHandle{};
  flow.SetCallback(&Connector::onFlowMessage, this);
  recvFlow_ = flow;
  RTMFP_INFO("client::OnCreateRecvFlow, recv flow id:%d, send flow id:%d\n", static_cast<int>(flow.flowId),
             static_cast<int>(sendFlow_.flowId));
  return flow;
}

int Connector::onFlowMessage(RecvFlowHandle, const uint8_t* data, size_t length, void* user) {
  return static_cast<Connector*>(user)->onMessage(data, length);
}

int Connector::sendCommand(const uint8_t* data, int length) {
  if (length < 0) return -1;
  return sendFlow_.Write(data, static_cast<size_t>(length));
}

// ---------------------------------------------------------------- sending

int Connector::sendConnect() {
  uint8_t area[netstream::kCommandAreaSize];
  // A peer id is binary: the command object carries it as hex text.
  std::string tcUrl = isServer_ ? target_ : hexString(target_.data(), static_cast<long>(target_.size()));
  int n = netstream::EncodeConnect(area, sizeof area, tcUrl.c_str(), swfHost_.c_str());
  if (n < 0) {
    RTMFP_ERROR("connect encoder start faild\n");
    return -1;
  }
  if (sendCommand(area, n) != 0) {
    RTMFP_ERROR("send connect faild\n");
    return -1;
  }
  return 0;
}

int Connector::setPeerInfo() {
  RTMFP_INFO("in setpeerinfo\n");
  uint16_t port = LocalPort(context_);
  std::vector<std::string> addresses = netstream::PeerInfoAddresses(
      lumora::platform::interface_ipv4_addresses(netstream::kMaxPeerInfoAddresses), port);
  if (addresses.empty()) {
    RTMFP_ERROR("get ip interface faild\n");
    return -1;
  }
  for (const std::string& a : addresses) RTMFP_INFO("ip_port:%s\n", a.c_str());
  uint8_t area[netstream::kCommandAreaSize];
  int n = netstream::EncodeSetPeerInfo(area, sizeof area, addresses);
  if (n < 0) {
    RTMFP_ERROR("setpeerinfo encoder faild\n");
    return -1;
  }
  if (sendCommand(area, n) != 0) {
    RTMFP_ERROR("send setpeerinfo faild\n");
    return -1;
  }
  return 0;
}

int Connector::sendPlay() {
  uint8_t area[netstream::kCommandAreaSize];
  int n = netstream::EncodePlay(area, sizeof area, kPlayStream);
  if (n < 0 || sendCommand(area, n) != 0) {
    RTMFP_ERROR("send play faild\n");
    return -1;
  }
  playSent_ = true;
  setState(kPlaySent);
  return 0;
}

int Connector::onPlay() {
  uint8_t area[netstream::kCommandAreaSize];
  int n = netstream::EncodeOnStatus(area, sizeof area, "NetStream.Play.Reset", "reset");
  if (n < 0) {
    RTMFP_ERROR("onplay encoder faild\n");
    return -1;
  }
  if (sendCommand(area, n) != 0) {
    RTMFP_ERROR("send onstatus faild\n");
    return -1;
  }
  RTMFP_DEBUG("onPlay:send onstatus\n");
  n = netstream::EncodeOnStatus(area, sizeof area, kPlayStart, "playing");
  if (n < 0) {
    RTMFP_ERROR("onplay encoder start faild\n");
    return -1;
  }
  int rc = sendCommand(area, n);
  if (rc != 0) {
    RTMFP_ERROR("send onstatus faild\n");
    return -1;
  }
  RTMFP_INFO("onPlay:send onstatus1\n");
  return rc;
}

int Connector::onPublish(const Message& m) {
  std::string stream = m.parameter.type == amf::AMF_STRING ? Text(m.parameter.bytes, m.parameter.length) : "";
  char description[1024];
  std::snprintf(description, sizeof description, "%s is now published", stream.c_str());
  uint8_t area[netstream::kCommandAreaSize];
  int n = netstream::EncodeOnStatus(area, sizeof area, "NetStream.Publish.Start", description);
  if (n < 0) {
    RTMFP_ERROR("onpublish encoder faild\n");
    return -1;
  }
  if (sendCommand(area, n) != 0) {
    RTMFP_ERROR("send onpublish faild\n");
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- receiving

int Connector::onMessage(const uint8_t* data, size_t length) {
  Message m;
  if (netstream::DecodeMessage(data, length, &m) != 0) {
    RTMFP_WARN("onconnectrecv decode failed, data:%s\n", hexString(data, static_cast<long>(length)));
    return -1;
  }
  std::string name = Text(m.name, m.nameLength);
  RTMFP_DEBUG("decode cmd: %s\n", name.c_str());
  if (m.Is("play") || m.Is("publish")) {
    if (statusAnswers_ >= kMaxStatusAnswers) {
      RTMFP_WARN("%s request beyond %d answers, dropped\n", name.c_str(), kMaxStatusAnswers);
      return 0;
    }
    ++statusAnswers_;
    return m.Is("play") ? onPlay() : onPublish(m);
  }
  if (m.Is("_result")) return onResult(m);
  if (m.Is("onRecvBytes")) return onRecvBytes(m);
  if (m.Is("setPeerInfoResp")) return onPeerInfoResp();
  if (m.Is("onStatus")) return onStatus(m);
  RTMFP_INFO("unkown cmd: %s\n", name.c_str());
  return -1;
}

int Connector::onResult(const Message& m) {
  // Only the answer to "connect" moves the dialogue; a later one would make
  // this end send "setPeerInfo" again.
  if (peerInfoSent_ || (state_ != kConnectSent && state_ != kResultReceived)) {
    RTMFP_WARN("_result in state %d, dropped\n", state_);
    return 0;
  }
  setState(kResultReceived);
  bool success = false;
  if (!StatusCode(m, kConnectSuccess, &success)) return -1;
  if (!success) return 0;
  int rc = setPeerInfo();
  if (rc != 0) return rc;
  peerInfoSent_ = true;
  setState(kPeerInfoSent);
  return afterPeerInfo();
}

// A 0x04 message that came before "setPeerInfo" went out is answered now.
int Connector::afterPeerInfo() {
  if (!peerInfoRespSeen_) return 0;
  peerInfoRespSeen_ = false;
  return onPeerInfoResp();
}

int Connector::onPeerInfoResp() {
  if (state_ < kConnectSent || state_ == kHandshakeTimedOut || state_ == kReady || playSent_) {
    RTMFP_INFO("setPeerInfoResp in state %d, ignored\n", state_);
    return 0;
  }
  if (!peerInfoSent_) {
    peerInfoRespSeen_ = true;
    return 0;
  }
  if (isServer_) return enterReady();
  return sendPlay();
}

int Connector::onStatus(const Message& m) {
  bool playing = false;
  if (!StatusCode(m, kPlayStart, &playing)) return -1;
  if (!playing) return 0;
  if (state_ != kPlaySent) {
    RTMFP_INFO("NetStream.Play.Start in state %d, ignored\n", state_);
    return 0;
  }
  return enterReady();
}

int Connector::onRecvBytes(const Message& m) {
  const amf::AmfValue& p = m.parameter;
  if (p.type == amf::AMF_STRING) {
    RTMFP_DEBUG("onRecvBytes command, in AMF_STRING, str:%s\n", Text(p.bytes, p.length).c_str());
  } else if (p.type == amf::AMF_AVMPLUS) {
    RTMFP_DEBUG("onRecvBytes command, in AMF_AVMPLUS, bytes length:%d\n", static_cast<int>(p.length));
  } else {
    RTMFP_WARN("onRecvBytes with a parameter of type %d, dropped\n", p.type);
    return 0;
  }
  // No bytes is what the data callback hears when the connection failed.
  if (p.length == 0 || !p.bytes) {
    RTMFP_WARN("onRecvBytes without bytes, dropped\n");
    return 0;
  }
  if (!dataCallback_) return 0;
  return dataCallback_(p.bytes, p.length, dataUser_);
}

int Connector::enterReady() {
  setState(kReady);
  if (!stateCallback_) return 0;
  int rc = stateCallback_(stateUser_);
  return rc < 0 ? rc : 0;
}

}  // namespace rtmfp
