// The library's public surface: the four C++ functions of lumora/lumora.h
// and the C functions of lumora/lumora_c.h; everything else is hidden.
#include <climits>
#include <cstring>

#include "app/sdk_context.h"
#include "lumora/lumora.h"
#include "lumora/lumora_c.h"
#include "lumora_version.h"
#include "sdk/traffic_counters.h"
#include "session/play_stats.h"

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

extern "C" {

void lumora_init(void) { lumora::sdk_init(); }

void lumora_release(void) { lumora::sdk_release(); }

int lumora_playurl_rewrite(const char* url, char* out, size_t out_size) {
  unsigned int size = out_size > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(out_size);
  return lumora::sdk_playurl_rewrite(url, out, size);
}

int lumora_get_flux(uint64_t* cdn_bytes, uint64_t* p2p_bytes) {
  if (!cdn_bytes || !p2p_bytes) return -1;
  *cdn_bytes = lumora::traffic_cdn_bytes.load();
  *p2p_bytes = lumora::traffic_p2p_bytes.load();
  return 0;
}

int lumora_get_stats(struct lumora_stats* stats, size_t size) {
  if (!stats) return -1;
  if (size < sizeof stats->size || stats->size != size) return -2;
  // Filled whole here, then the caller's part of it copied.
  lumora_stats all{};
  all.cdn_bytes = lumora::traffic_cdn_bytes.load();
  all.p2p_bytes = lumora::traffic_p2p_bytes.load();
  lumora::play_stats().copy(&all);
  const size_t n = size < sizeof all ? size : sizeof all;
  all.size = n;
  memcpy(stats, &all, n);
  return 0;
}

const char* lumora_version(void) { return LUMORA_VERSION_TEXT; }

}  // extern "C"
