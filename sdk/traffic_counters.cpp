/*
 * Defines the two shared byte totals, each starting at zero.
 */
#include "sdk/traffic_counters.h"

namespace lumora {

std::atomic<uint64_t> traffic_cdn_bytes{0};
std::atomic<uint64_t> traffic_p2p_bytes{0};

}  // namespace lumora
