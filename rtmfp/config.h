// What the owner of an RTMFP endpoint decides for it: handed to the context
// before Bind. The stack reads no other settings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rtmfp {

constexpr size_t kDefaultKeySize = 16;

// The four numbers of the RHello limits: per destination host and for all
// destinations together, each a rate a second and a burst; a rate of 0
// turns that limit off.
struct RHelloLimits {
  uint32_t address_rate = 0;
  uint32_t address_burst = 0;
  uint32_t total_rate = 0;
  uint32_t total_burst = 0;
};

struct ContextConfig {
  // The AES-128 key of every packet before a session has keys of its own
  // (the handshake and the keying packets, RFC 7016 §2.2.3; the Flash
  // profile's default session key, RFC 7425 §4.6). All zero: not set, and
  // Bind refuses.
  std::array<uint8_t, kDefaultKeySize> default_key{};
  RHelloLimits rhello_limits;
  // How many sessions that remote endpoints open (this endpoint the
  // responder) may be open at once. 0: initiator only; the handshake then
  // answers no IHello, Forwarded IHello or IIKeying and keeps nothing for
  // them. At the cap, new ones are refused the same way until one closes.
  uint32_t accept_sessions = 0;
};

// 32 hex digits (either case) to a key; false for anything else.
bool parse_key_hex(std::string_view hex, std::array<uint8_t, kDefaultKeySize>* key);

}  // namespace rtmfp
