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
inline std::string message_name(const std::vector<uint8_t>& bytes) {
  netstream::Message m;
  if (netstream::decode_message(bytes.data(), bytes.size(), &m) != 0) return "";
  return std::string(reinterpret_cast<const char*>(m.name), m.name_length);
}

struct RawFarSide {
  Context* owner = nullptr;
  ContextImpl* context = nullptr;
  Session session;
  std::vector<int> events;
  int64_t client_flow = -1;  // the client's NetConnection flow
  std::vector<std::vector<uint8_t>> messages;
  SendFlowHandle answer_flow;
  // Called for each message after it is recorded.
  std::function<void(RawFarSide&, const netstream::Message&)> on_message;

  explicit RawFarSide(Context& c) : owner(&c), context(c.impl()) { c.set_passive_session_callback(&on_session, this); }
  RawFarSide(const RawFarSide&) = delete;
  RawFarSide& operator=(const RawFarSide&) = delete;
  // Nothing of the context may call back into a destroyed far side.
  ~RawFarSide() {
    owner->set_passive_session_callback(nullptr, nullptr);
    session.close();
  }

  int count(int event) const {
    int n = 0;
    for (int e : events) n += e == event;
    return n;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(message_name(m));
    return out;
  }
  // A send flow with `value` as its association (-1: none).
  SendFlowHandle open_flow(int32_t value) const { return session.create_send_flow(value, {}); }
  // One message on the flow associated with the client's flow.
  int answer(const uint8_t* data, int length) {
    if (length < 0) return -1;
    if (!answer_flow.valid()) answer_flow = open_flow(static_cast<int32_t>(client_flow));
    return answer_flow.write(data, static_cast<size_t>(length));
  }
  int answer_result(const char* code) {
    uint8_t area[netstream::kCommandAreaSize];
    return answer(area, netstream::encode_result(area, sizeof area, 1, code, "test"));
  }
  int answer_keep_alive() {
    uint8_t area[64];
    return answer(area, netstream::encode_keep_alive(area, sizeof area, 10000, 10000));
  }
  int answer_status(const char* code) {
    uint8_t area[netstream::kCommandAreaSize];
    return answer(area, netstream::encode_on_status(area, sizeof area, code, "test"));
  }

  static int on_session(Session s, int event, void* user) {
    auto* self = static_cast<RawFarSide*>(user);
    self->events.push_back(event);
    self->session = s;
    if (event == kSessionEventEstablished) s.set_recv_flow_callback(&accept, self);
    return 0;
  }
  static RecvFlowHandle accept(uint32_t session_id, uint32_t flow_id, const uint8_t*, size_t, void* user) {
    auto* self = static_cast<RawFarSide*>(user);
    RecvFlowHandle flow = Session(session_id, self->context).create_recv_flow(flow_id);
    flow.set_callback(&on_flow_message, self);
    self->client_flow = flow_id;
    return flow;
  }
  static int on_flow_message(RecvFlowHandle, const uint8_t* data, size_t length, void* user) {
    auto* self = static_cast<RawFarSide*>(user);
    self->messages.emplace_back(data, data + length);
    netstream::Message m;
    if (self->on_message && netstream::decode_message(data, length, &m) == 0) self->on_message(*self, m);
    return 0;
  }
};

// A Connector's states as entered, and what its data callback received.
struct ConnectorLog {
  std::vector<int> states;
  std::vector<std::vector<uint8_t>> payloads;
  int failures = 0;  // calls with no bytes

  void attach(Connector& c) {
    c.set_state_observer([this](int s) { states.push_back(s); });
    c.set_data_callback(&on_data, this);
  }
  static int on_data(const uint8_t* bytes, size_t length, void* user) {
    auto* self = static_cast<ConnectorLog*>(user);
    if (!bytes && length == 0) {
      ++self->failures;
    } else {
      self->payloads.emplace_back(bytes, bytes + length);
    }
    return 0;
  }
};

inline std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
  return v;
}

// The payload of a recorded "onRecvBytes" message (empty otherwise).
inline std::vector<uint8_t> recv_bytes_payload(const std::vector<uint8_t>& message) {
  netstream::Message m;
  if (netstream::decode_message(message.data(), message.size(), &m) != 0 || !m.is("onRecvBytes") ||
      m.parameter.type != amf::kAmfAvmplus) {
    return {};
  }
  return std::vector<uint8_t>(m.parameter.bytes, m.parameter.bytes + m.parameter.length);
}

}  // namespace rtmfp_test
