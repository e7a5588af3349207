// Hand-made handshake packets for the RTMFP tests (an IHello in a session-0
// datagram, a Forwarded IHello for a given session) and a stack clock set
// to a chosen time.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "support/loopback_pair.h"
#include "support/rtmfp_config.h"

namespace rtmfp_test {

// A session-0 datagram with one IHello for the peer id `epd`.
inline std::vector<uint8_t> ihello_datagram(const std::vector<uint8_t>& epd, const std::vector<uint8_t>& tag) {
  uint8_t body[256];
  binary::BinaryWriter w(body, sizeof body);
  EXPECT_EQ(protocol::encode_ihello_chunk(w, protocol::kEpdPeerId, protocol::Bytes(epd), protocol::Bytes(tag)),
            0);
  return frame(packet(protocol::kHandshakeFlags, protocol::kChunkTypeIHello, body, w.position()),
               test_default_key(), 0);
}

// A datagram for local session `session_id` (0: the handshake), encrypted
// with `key`, holding one Forwarded IHello (RFC 7016 §2.3.3) for the peer
// id `epd` with the reply address `reply` ("a.b.c.d:port").
inline std::vector<uint8_t> fihello_datagram(const std::vector<uint8_t>& epd, const std::string& reply,
                                            const std::vector<uint8_t>& tag, const uint8_t* key,
                                            uint32_t session_id) {
  unsigned a = 0, b = 0, c = 0, d = 0, port = 0;
  EXPECT_EQ(std::sscanf(reply.c_str(), "%u.%u.%u.%u:%u", &a, &b, &c, &d, &port), 5) << reply;
  std::vector<uint8_t> body = {static_cast<uint8_t>(epd.size() + 2), static_cast<uint8_t>(epd.size() + 1),
                               protocol::kEpdPeerId};
  body.insert(body.end(), epd.begin(), epd.end());
  for (unsigned v : {1u, a, b, c, d, port >> 8, port & 0xFF}) body.push_back(static_cast<uint8_t>(v));
  body.insert(body.end(), tag.begin(), tag.end());
  // Flags 0x0A: timestamp, mode 2 (the server answered our connect).
  return frame(packet(0x0A, protocol::kChunkTypeFIHello, body.data(), body.size()), key, session_id);
}

// Sets the stack clock (now_us) to `target_us` at this moment; it runs on
// from there. Setting it again before each step keeps the real time spent
// by the test out of what the stack sees.
inline void set_clock_us(int64_t target_us) {
  set_clock_offset_us_for_test(0);
  set_clock_offset_us_for_test(target_us - now_us());
}

}  // namespace rtmfp_test
