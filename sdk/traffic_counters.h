// Process-wide stream byte counters returned by get_flux: bytes delivered
// from the CDN (orvo and HTTP FLV) and from peers. Added to at the close of
// each statistics period; read lock-free from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace lumora {

extern std::atomic<uint64_t> traffic_cdn_bytes;
extern std::atomic<uint64_t> traffic_p2p_bytes;

}  // namespace lumora
