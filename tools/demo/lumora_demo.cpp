// The demo host: loads liblumora.so like a player would, starts the SDK,
// rewrites a stream URL and shows the loopback URL and the traffic counters.
#include <lumora/lumora.h>

#include <cstdio>

namespace {

constexpr const char* kDefaultUrl = "http://live.lumora.test/live/demo.flv";

const char* describe(int rc) {
  switch (rc) {
    case 0: return "ok";
    case -1: return "the SDK is not running";
    case -2: return "URL too short";
    case -3: return "not an http:// URL";
    case -4: return "output buffer too small";
    default: return "unknown result";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* url = argc > 1 ? argv[1] : kDefaultUrl;
  Lumora::init();
  char local[2048];
  int rc = Lumora::playurl_rewrite(url, local, sizeof local);
  if (rc != 0) {
    fprintf(stderr, "playurl_rewrite(%s) failed: %d (%s)\n", url, rc, describe(rc));
    return 1;
  }
  unsigned long long cdn = 0, p2p = 0;
  Lumora::get_flux(cdn, p2p);
  printf("stream URL : %s\nplayer URL : %s\nCDN bytes  : %llu\nP2P bytes  : %llu\n", url, local,
         cdn, p2p);
  Lumora::release();
  return 0;
}
