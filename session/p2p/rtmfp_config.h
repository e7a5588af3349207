// The RTMFP endpoint's configuration as the SDK's settings give it: the
// default key and the RHello limits; initiator only (accepts no session).
#pragma once

#include "rtmfp/config.h"

namespace lumora {

// From the current settings. A default key that is not 32 hex digits is
// logged and left unset, so the endpoint refuses to bind.
rtmfp::ContextConfig rtmfp_context_config();

}  // namespace lumora
