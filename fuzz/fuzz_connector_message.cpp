// The Connector's message callback on arbitrary messages. The Connector has
// no session (its context is never bound), so nothing it would answer ever
// leaves the process. The first byte picks the target (bit 0: a rendezvous
// server URL, else a peer id); the rest is a sequence of messages, each a
// 16-bit length and that many bytes, fed in order to one Connector. Bytes
// handed to the data callback must lie inside the message that carried them.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "netconn/connector.h"
#include "rtmfp/context.h"
#include "rtmfp/src/binary.h"

namespace {

struct Current {
  const uint8_t* begin = nullptr;
  size_t length = 0;
};

int on_data(const uint8_t* bytes, size_t length, void* user) {
  auto* message = static_cast<Current*>(user);
  if (!bytes || length == 0) abort();  // the failure signal never comes from a message
  if (bytes < message->begin || bytes + length > message->begin + message->length) abort();
  volatile uint8_t sink = 0;
  for (size_t i = 0; i < length; ++i) sink = sink ^ bytes[i];
  return 0;
}

int on_ready(void*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static rtmfp::Context* context = new rtmfp::Context;  // never bound: no socket, no timer
  if (size == 0) return 0;
  rtmfp::Connector c(context);
  Current current;
  c.set_data_callback(&on_data, &current);
  c.set_state_callback(&on_ready, nullptr);
  static const char kUrl[] = "rtmfp://127.0.0.1:1935/app";
  static const char kPeer[32] = {1, 2, 3};
  // Fails without a bound context, after taking the target.
  if (data[0] & 1) {
    c.connect("127.0.0.1:1", kUrl, sizeof kUrl - 1);
  } else {
    c.connect("127.0.0.1:1", kPeer, sizeof kPeer);
  }
  if (c.is_server() != ((data[0] & 1) != 0)) abort();

  lumora::BinaryReader r(data + 1, size - 1);
  while (r.available() >= 2) {
    uint16_t n = r.read16();
    const uint8_t* message = r.read_bytes(n);
    if (!message) break;
    // A copy of exactly the message's bytes, so that ASan sees any read past it.
    std::vector<uint8_t> copy(message, message + n);
    current.begin = copy.data();
    current.length = copy.size();
    c.on_message(copy.data(), copy.size());
  }
  c.close();
  return 0;
}
