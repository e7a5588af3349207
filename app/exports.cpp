// The library's public surface: four functions, everything else is hidden.
#include "lumora/lumora.h"

#include "app/sdk_context.h"
#include "sdk/traffic_counters.h"

namespace Lumora {

void init() { lumora::sdk_init(); }

void release() { lumora::sdk_release(); }

int playurl_rewrite(const char* url, char* out, unsigned int out_size) {
  return lumora::sdk_playurl_rewrite(url, out, out_size);
}

void get_flux(unsigned long long& cdn_bytes, unsigned long long& p2p_bytes) {
  cdn_bytes = lumora::traffic_cdn_bytes.load();
  p2p_bytes = lumora::traffic_p2p_bytes.load();
}

}  // namespace Lumora
