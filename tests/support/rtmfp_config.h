// The RTMFP configuration the SDK's settings give, for the stack's tests:
// contexts are configured with it, and packets of session id 0 are opened
// with its default key.
#pragma once

#include <cstdint>

#include "rtmfp/config.h"
#include "session/p2p/rtmfp_config.h"

namespace rtmfp {

inline ContextConfig test_config() { return lumora::rtmfp_context_config(); }

inline const uint8_t* test_default_key() {
  static const ContextConfig kConfig = test_config();
  return kConfig.default_key.data();
}

}  // namespace rtmfp
