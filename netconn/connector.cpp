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

std::string as_text(const uint8_t* bytes, size_t length) {
  return bytes ? std::string(reinterpret_cast<const char*>(bytes), length) : std::string();
}

// The local UDP port of a bound context ("ip:port"); 0 before Bind.
uint16_t local_port(const Context* context) {
  const char* address = context ? context->local_address() : nullptr;
  const char* colon = address ? std::strrchr(address, ':') : nullptr;
  if (!colon) return 0;
  long port = std::strtol(colon + 1, nullptr, 10);
  return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

// False when the parameter is not an object with at least one property;
// otherwise *matches tells whether its "code" is the string `expected`.
// Writes the log lines of the "_result" and "onStatus" branches.
bool status_code(const Message& m, const char* expected, bool* matches) {
  *matches = false;
  if (m.parameter.type != amf::kAmfObject || m.parameter.object.count < 1) return false;
  const amf::AmfValue* code = amf::find_property(m.parameter.object, "code");
  RTMFP_INFO("_result, type:%d\n", code->type);
  if (code->type != amf::kAmfString) return true;
  std::string text = as_text(code->bytes, code->length);
  RTMFP_INFO("_result, type:%d, code:%s\n", code->type, text.c_str());
  size_t n = std::strlen(expected);
  int cmp = code->length == n ? std::memcmp(code->bytes, expected, n) : 1;
  RTMFP_INFO("cmp:%d, len:%d\n", cmp, static_cast<int>(code->length));
  *matches = cmp == 0;
  return true;
}

}  // namespace

bool is_server_target(const char* target, size_t length) {
  return target && length > kSchemeLength && strncasecmp(target, kScheme, kSchemeLength) == 0;
}

const char* connector_state_name(int state) {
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
      send_buffer_(new uint8_t[netstream::kOnRecvBytesBufferSize]),
      send_buffer_size_(netstream::kOnRecvBytesBufferSize) {}

Connector::~Connector() {
  // Nothing of the stack may call back into a destroyed object.
  if (!closed_) {
    if (!tag_.empty() && context_) {
      context_->cancel_connect(reinterpret_cast<const uint8_t*>(tag_.data()), tag_.size());
    }
    close_session(false);
  }
}

void Connector::set_state_callback(StateCallback callback, void* user) {
  state_callback_ = callback;
  state_user_ = user;
}

void Connector::set_data_callback(DataCallback callback, void* user) {
  data_callback_ = callback;
  data_user_ = user;
}

int Connector::connect(const char* address, const char* target, size_t target_length) {
  if (state_ != kConstructed || closed_ || !context_ || !target) return -1;
  target_.assign(target, target_length);
  is_server_ = is_server_target(target, target_length);
  uint8_t tag[32];
  size_t tag_length = sizeof tag;
  int rc = context_->connect(address, reinterpret_cast<const uint8_t*>(target_.data()), target_.size(),
                             &Connector::on_session_event, this, tag, &tag_length);
  if (rc == 0) tag_.assign(reinterpret_cast<const char*>(tag), tag_length);
  return rc;
}

int Connector::deliver_on_arrival() { return recv_flow_.valid() ? recv_flow_.set_arrival_order(true) : -1; }

int Connector::send_bytes(const uint8_t* bytes, size_t length) {
  if (length > netstream::kMaxRecvBytesPayload || !send_buffer_) return -1;
  int n = netstream::encode_on_recv_bytes(send_buffer_.get(), send_buffer_size_, bytes, length);
  if (n < 0) {
    RTMFP_ERROR("onplay encoder faild, error:%d, length:%u\n", n, static_cast<unsigned>(length));
    return -1;
  }
  int rc = send_flow_.write(send_buffer_.get(), static_cast<size_t>(n));
  if (rc != 0) {
    RTMFP_ERROR("send data faild, ret:%d\n", rc);
    return rc;
  }
  return 0;
}

void Connector::close() {
  if (closed_) return;
  if (!tag_.empty() && context_) {
    context_->cancel_connect(reinterpret_cast<const uint8_t*>(tag_.data()), tag_.size());
  }
  tag_.clear();
  send_buffer_.reset();
  send_buffer_size_ = 0;
  closed_ = true;
  close_session(true);
  context_ = nullptr;  // nothing of the context is touched from now on
}

void Connector::close_session(bool log_missing) {
  if (!has_session_) {
    if (log_missing) RTMFP_ERROR("error session id\n");
    return;
  }
  Session session = session_;
  has_session_ = false;
  session_ = Session();
  send_flow_ = SendFlowHandle();
  recv_flow_ = RecvFlowHandle();
  session.close();
}

void Connector::remote_address(uint32_t* ip, uint16_t* port) const {
  *ip = 0;
  *port = 0;
  if (has_session_) session_.remote_address(ip, port);
}

void Connector::set_state(int state) {
  state_ = state;
  if (observer_) observer_(state);
}

// ---------------------------------------------------------------- session

int Connector::on_session_event(Session session, int event, void* user) {
  return static_cast<Connector*>(user)->handle_session(session, event);
}

int Connector::handle_session(Session session, int event) {
  RTMFP_INFO("in NetStream::onConnectSession, status:%d\n", event);
  uint32_t id = session.id();
  switch (event) {
    case kSessionEventCreated:
      session_ = session;
      has_session_ = true;
      session.set_server_session(is_server_);
      set_state(kSessionCreated);
      RTMFP_INFO("in Connector::onConnectSession, new session id:%d\n", static_cast<int>(id));
      return 0;
    case kSessionEventEstablished:
      RTMFP_INFO("in Connector::onConnectSession, new session finished id:%d\n", static_cast<int>(id));
      set_state(kSessionEstablished);
      session_ = session;
      has_session_ = true;
      session.set_server_session(is_server_);
      session.set_recv_flow_callback(&Connector::on_create_recv_flow, this);
      send_flow_ = session.create_send_flow(-1, netstream::kNetConnectionSignature);
      if (send_connect() != 0) {
        close();
        return -1;
      }
      set_state(kConnectSent);
      return 0;
    case kSessionEventHandshakeFailed: {
      RTMFP_INFO("in MonaConnector::onConnectSession, SessionStatus_CreateTimeout id:%d\n", static_cast<int>(id));
      // The handshake is over: its tag names nothing any more.
      tag_.clear();
      set_state(kHandshakeTimedOut);
      return report_failure();
    }
    case kSessionEventPeerClosed:
    case kSessionEventIdleTimeout:
    case kSessionEventFlowException: {
      set_state(kSessionClosed);
      int rc = report_failure();
      RTMFP_INFO("in Connector::onConnectSession, new session close or no data id:%d, status:%d\n",
                 static_cast<int>(id), event);
      return rc;
    }
    default:
      return 0;
  }
}

int Connector::report_failure() {
  if (failure_reported_) return 0;
  failure_reported_ = true;
  if (data_callback_) {
    int rc = data_callback_(nullptr, 0, data_user_);
    return rc < 0 ? rc : 0;
  }
  close();
  return 0;
}

// ---------------------------------------------------------------- flows

RecvFlowHandle Connector::on_create_recv_flow(uint32_t session_id, uint32_t flow_id, const uint8_t* options,
                                           size_t options_length, void* user) {
  auto* self = static_cast<Connector*>(user);
  if (!self->has_session_ || self->session_.id() != session_id) return RecvFlowHandle{};
  return self->accept_flow(flow_id, options, options_length);
}

RecvFlowHandle Connector::accept_flow(uint32_t flow_id, const uint8_t* options, size_t options_length) {
  int64_t ref = 0;
  uint32_t answered = 0;
  if (return_flow_association(options, options_length, &answered)) ref = answered;
  RTMFP_INFO("client::OnCreateRecvFlow, remote send flow id:%d, ref_flow_id:%d, options:%s\n",
             static_cast<int>(flow_id), static_cast<int>(ref),
             hex_string(options, static_cast<long>(options_length)));
  if (!send_flow_.valid() || ref != send_flow_.flow_id) return RecvFlowHandle{};
  RecvFlowHandle flow = session_.create_recv_flow(flow_id);
  if (!flow.valid()) return RecvFlowHandle{};
  flow.set_callback(&Connector::on_flow_message, this);
  recv_flow_ = flow;
  RTMFP_INFO("client::OnCreateRecvFlow, recv flow id:%d, send flow id:%d\n", static_cast<int>(flow.flow_id),
             static_cast<int>(send_flow_.flow_id));
  return flow;
}

int Connector::on_flow_message(RecvFlowHandle, const uint8_t* data, size_t length, void* user) {
  return static_cast<Connector*>(user)->on_message(data, length);
}

int Connector::send_command(const uint8_t* data, int length) {
  if (length < 0) return -1;
  return send_flow_.write(data, static_cast<size_t>(length));
}

// ---------------------------------------------------------------- sending

int Connector::send_connect() {
  uint8_t area[netstream::kCommandAreaSize];
  // A peer id is binary: the command object carries it as hex text.
  std::string tc_url = is_server_ ? target_ : hex_string(target_.data(), static_cast<long>(target_.size()));
  int n = netstream::encode_connect(area, sizeof area, tc_url.c_str(), swf_host_.c_str());
  if (n < 0) {
    RTMFP_ERROR("connect encoder start faild\n");
    return -1;
  }
  if (send_command(area, n) != 0) {
    RTMFP_ERROR("send connect faild\n");
    return -1;
  }
  return 0;
}

int Connector::set_peer_info() {
  RTMFP_INFO("in setpeerinfo\n");
  uint16_t port = local_port(context_);
  std::vector<std::string> addresses = netstream::peer_info_addresses(
      lumora::platform::interface_ipv4_addresses(netstream::kMaxPeerInfoAddresses), port);
  if (addresses.empty()) {
    RTMFP_ERROR("get ip interface faild\n");
    return -1;
  }
  for (const std::string& a : addresses) RTMFP_INFO("ip_port:%s\n", a.c_str());
  uint8_t area[netstream::kCommandAreaSize];
  int n = netstream::encode_set_peer_info(area, sizeof area, addresses);
  if (n < 0) {
    RTMFP_ERROR("setpeerinfo encoder faild\n");
    return -1;
  }
  if (send_command(area, n) != 0) {
    RTMFP_ERROR("send setpeerinfo faild\n");
    return -1;
  }
  return 0;
}

int Connector::send_play() {
  uint8_t area[netstream::kCommandAreaSize];
  int n = netstream::encode_play(area, sizeof area, kPlayStream);
  if (n < 0 || send_command(area, n) != 0) {
    RTMFP_ERROR("send play faild\n");
    return -1;
  }
  play_sent_ = true;
  set_state(kPlaySent);
  return 0;
}

int Connector::on_play() {
  uint8_t area[netstream::kCommandAreaSize];
  int n = netstream::encode_on_status(area, sizeof area, "NetStream.Play.Reset", "reset");
  if (n < 0) {
    RTMFP_ERROR("onplay encoder faild\n");
    return -1;
  }
  if (send_command(area, n) != 0) {
    RTMFP_ERROR("send onstatus faild\n");
    return -1;
  }
  RTMFP_DEBUG("onPlay:send onstatus\n");
  n = netstream::encode_on_status(area, sizeof area, kPlayStart, "playing");
  if (n < 0) {
    RTMFP_ERROR("onplay encoder start faild\n");
    return -1;
  }
  int rc = send_command(area, n);
  if (rc != 0) {
    RTMFP_ERROR("send onstatus faild\n");
    return -1;
  }
  RTMFP_INFO("onPlay:send onstatus1\n");
  return rc;
}

int Connector::on_publish(const Message& m) {
  std::string stream = m.parameter.type == amf::kAmfString ? as_text(m.parameter.bytes, m.parameter.length) : "";
  char description[1024];
  std::snprintf(description, sizeof description, "%s is now published", stream.c_str());
  uint8_t area[netstream::kCommandAreaSize];
  int n = netstream::encode_on_status(area, sizeof area, "NetStream.Publish.Start", description);
  if (n < 0) {
    RTMFP_ERROR("onpublish encoder faild\n");
    return -1;
  }
  if (send_command(area, n) != 0) {
    RTMFP_ERROR("send onpublish faild\n");
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- receiving

int Connector::on_message(const uint8_t* data, size_t length) {
  Message m;
  if (netstream::decode_message(data, length, &m) != 0) {
    RTMFP_WARN("onconnectrecv decode failed, data:%s\n", hex_string(data, static_cast<long>(length)));
    return -1;
  }
  std::string name = as_text(m.name, m.name_length);
  RTMFP_DEBUG("decode cmd: %s\n", name.c_str());
  if (m.is("play") || m.is("publish")) {
    if (status_answers_ >= kMaxStatusAnswers) {
      RTMFP_WARN("%s request beyond %d answers, dropped\n", name.c_str(), kMaxStatusAnswers);
      return 0;
    }
    ++status_answers_;
    return m.is("play") ? on_play() : on_publish(m);
  }
  if (m.is("_result")) return on_result(m);
  if (m.is("onRecvBytes")) return on_recv_bytes(m);
  if (m.is("setPeerInfoResp")) return on_peer_info_resp();
  if (m.is("onStatus")) return on_status(m);
  RTMFP_INFO("unkown cmd: %s\n", name.c_str());
  return -1;
}

int Connector::on_result(const Message& m) {
  // Only the answer to "connect" moves the dialogue; a later one would make
  // this end send "setPeerInfo" again.
  if (peer_info_sent_ || (state_ != kConnectSent && state_ != kResultReceived)) {
    RTMFP_WARN("_result in state %d, dropped\n", state_);
    return 0;
  }
  set_state(kResultReceived);
  bool success = false;
  if (!status_code(m, kConnectSuccess, &success)) return -1;
  if (!success) return 0;
  int rc = set_peer_info();
  if (rc != 0) return rc;
  peer_info_sent_ = true;
  set_state(kPeerInfoSent);
  return after_peer_info();
}

// A 0x04 message that came before "setPeerInfo" went out is answered now.
int Connector::after_peer_info() {
  if (!peer_info_resp_seen_) return 0;
  peer_info_resp_seen_ = false;
  return on_peer_info_resp();
}

int Connector::on_peer_info_resp() {
  if (state_ < kConnectSent || state_ == kHandshakeTimedOut || state_ == kReady || play_sent_) {
    RTMFP_INFO("setPeerInfoResp in state %d, ignored\n", state_);
    return 0;
  }
  if (!peer_info_sent_) {
    peer_info_resp_seen_ = true;
    return 0;
  }
  if (is_server_) return enter_ready();
  return send_play();
}

int Connector::on_status(const Message& m) {
  bool playing = false;
  if (!status_code(m, kPlayStart, &playing)) return -1;
  if (!playing) return 0;
  if (state_ != kPlaySent) {
    RTMFP_INFO("NetStream.Play.Start in state %d, ignored\n", state_);
    return 0;
  }
  return enter_ready();
}

int Connector::on_recv_bytes(const Message& m) {
  const amf::AmfValue& p = m.parameter;
  if (p.type == amf::kAmfString) {
    RTMFP_DEBUG("onRecvBytes command, in AMF_STRING, str:%s\n", as_text(p.bytes, p.length).c_str());
  } else if (p.type == amf::kAmfAvmplus) {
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
  if (!data_callback_) return 0;
  return data_callback_(p.bytes, p.length, data_user_);
}

int Connector::enter_ready() {
  set_state(kReady);
  if (!state_callback_) return 0;
  int rc = state_callback_(state_user_);
  return rc < 0 ? rc : 0;
}

}  // namespace rtmfp
