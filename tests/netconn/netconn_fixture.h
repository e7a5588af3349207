// Test pieces for the NetConnection client: a hand-driven far side on a raw
// context (it records what the client sends on its NetConnection flow,
// opens flows with any association and writes any message), and a recorder
// of a Connector's states and data callback.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/loopback_pair.h"
#include "netconn/connector.h"
#include "netconn/netstream_message.h"

namespace rtmfp_test {

// Name of one recorded message ("" when it does not decode).
inline std::string MessageName(const std::vector<uint8_t>& bytes) {
  netstream::Message m;
  if (netstream::DecodeMessage(bytes.data(), bytes.size(), &m) != 0) return "";
  return std::string(reinterpret_cast<const char*>(m.name), m.nameLength);
}

struct RawFarSide {
  Context* owner = nullptr;
  ContextImpl* context = nullptr;
  Session session;
  std::vector<int> events;
  int64_t clientFlow = -1;  // the client's NetConnection flow
  std::vector<std::vector<uint8_t>> messages;
  SendFlowHandle answer;
  // Called for each message after it is recorded.
  std::function<void(RawFarSide&, const netstream::Message&)> onMessage;

  explicit RawFarSide(Context& c) : owner(&c), context(c.Impl()) { c.setPassiveSessionCallback(&OnSession, this); }
  RawFarSide(const RawFarSide&) = delete;
  RawFarSide& operator=(const RawFarSide&) = delete;
  // Nothing of the context may call back into a destroyed far side.
  ~RawFarSide() {
    owner->setPassiveSessionCallback(nullptr, nullptr);
    session.Close();
  }

  int count(int event) const {
    int n = 0;
    for (int e : events) n += e == event;
    return n;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(MessageName(m));
    return out;
  }
  // A send flow with `value` as its association (-1: none).
  SendFlowHandle OpenFlow(int32_t value) const { return session.CreateSendFlow(value, {}); }
  // One message on the flow associated with the client's flow.
  int Answer(const uint8_t* data, int length) {
    if (length < 0) return -1;
    if (!answer.Valid()) answer = OpenFlow(static_cast<int32_t>(clientFlow));
    return answer.Write(data, static_cast<size_t>(length));
  }
  int AnswerResult(const char* code) {
    uint8_t area[netstream::kCommandAreaSize];
    return Answer(area, netstream::EncodeResult(area, sizeof area, 1, code, "test"));
  }
  int AnswerKeepAlive() {
    uint8_t area[64];
    return Answer(area, netstream::EncodeKeepAlive(area, sizeof area, 10000, 10000));
  }
  int AnswerStatus(const char* code) {
    uint8_t area[netstream::kCommandAreaSize];
    return Answer(area, netstream::EncodeOnStatus(area, sizeof area, code, "test"));
  }

  static int OnSession(Session s, int event, void* user) {
    auto* self = static_cast<RawFarSide*>(user);
    self->events.push_back(event);
    self->session = s;
    if (event == SessionEvent_Established) s.SetRecvFlowCallback(&Accept, self);
    return 0;
  }
  static RecvFlowHandle Accept(uint32_t sessionId, uint32_t flowId, const uint8_t*, size_t, void* user) {
    auto* self = static_cast<RawFarSide*>(user);
    RecvFlowHandle flow = Session(sessionId, self->context).CreateRecvFlow(flowId);
    flow.SetCallback(&OnFlowMessage, self);
    self->clientFlow = flowId;
    return flow;
  }
  static int OnFlowMessage(RecvFlowHandle, const uint8_t* data, size_t length, void* user) {
    auto* self = static_cast<RawFarSide*>(user);
    self->messages.emplace_back(data, data + length);
    netstream::Message m;
    if (self->onMessage && netstream::DecodeMessage(data, length, &m) == 0) self->onMessage(*self, m);
    return 0;
  }
};

// A Connector's states as entered, and what its data callback received.
struct ConnectorLog {
  std::vector<int> states;
  std::vector<std::vector<uint8_t>> payloads;
  int failures = 0;  // calls with no bytes

  void Attach(Connector& c) {
    c.setStateObserver([this](int s) { states.push_back(s); });
    c.setDataCallback(&OnData, this);
  }
  static int OnData(const uint8_t* bytes, size_t length, void* user) {
    auto* self = static_cast<ConnectorLog*>(user);
    if (!bytes && length == 0) {
      ++self->failures;
    } else {
      self->payloads.emplace_back(bytes, bytes + length);
    }
    return 0;
  }
};

inline std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
  return v;
}

// The payload of a recorded "onRecvBytes" message (empty otherwise).
inline std::vector<uint8_t> RecvBytesPayload(const std::vector<uint8_t>& message) {
  netstream::Message m;
  if (netstream::DecodeMessage(message.data(), message.size(), &m) != 0 || !m.Is("onRecvBytes") ||
      m.parameter.type != amf::AMF_AVMPLUS) {
    return {};
  }
  return std::vector<uint8_t>(m.parameter.bytes, m.parameter.bytes + m.parameter.length);
}

}  // namespace rtmfp_test
