// The library's public surface: the four C++ functions of lumora/lumora.h
// and the C functions of lumora/lumora_c.h; everything else is hidden.
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/c_records.h"
#include "app/sdk_context.h"
#include "lumora/lumora.h"
#include "lumora/lumora_c.h"
#include "sdk/log.h"
#include "sdk/settings.h"
#include "sdk/traffic_counters.h"
#include "session/stats/play_stats.h"

using lumora::PlaySnapshot;
using lumora::to_c;

namespace {

// The log levels are the SDK's mask bits.
constexpr unsigned bit(int level) { return static_cast<unsigned>(level); }
// lumora_set_log_mask stores the host's bits untranslated, so a public level that differs from its
// internal bit must stop the build.
static_assert(bit(LUMORA_LOG_DEBUG) == lumora::kLogBitDebug && bit(LUMORA_LOG_STATE) == lumora::kLogBitState &&
              bit(LUMORA_LOG_ERROR) == lumora::kLogBitError && bit(LUMORA_LOG_DEBUG1) == lumora::kLogBitDebug1 &&
              bit(LUMORA_LOG_ALL) == lumora::kLogBitsAll);

}  // namespace

namespace Lumora {

// The start's result code is dropped here; lumora_init_ex returns it.
void init() { lumora::sdk_init(); }

void release() { lumora::sdk_release(); }

int playurl_rewrite(const char* url, char* out, unsigned int out_size) {
  return lumora::sdk_playurl_rewrite(url, out, out_size);
}

// The counters are loaded one after the other, so the pair is not a snapshot of a single instant.
void get_flux(unsigned long long& cdn_bytes, unsigned long long& p2p_bytes) {
  cdn_bytes = lumora::traffic_cdn_bytes.load();
  p2p_bytes = lumora::traffic_p2p_bytes.load();
}

}  // namespace Lumora

extern "C" {

void lumora_init(void) { lumora::sdk_init(); }

void lumora_release(void) { lumora::sdk_release(); }

int lumora_playurl_rewrite(const char* url, char* out, size_t out_size) {
  // Where size_t is 64 bits wide, a plain cast would turn 0x100000010 into 16 and refuse a URL
  // that fits. Clamping only understates the room.
  unsigned int size = out_size > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(out_size);
  return lumora::sdk_playurl_rewrite(url, out, size);
}

int lumora_init_ex(void) { return lumora::sdk_init(); }

int lumora_get_flux(uint64_t* cdn_bytes, uint64_t* p2p_bytes) {
  // Both pointers are checked before either is written, so a refused call changes neither output.
  if (!cdn_bytes || !p2p_bytes) return LUMORA_ERR_INVALID_ARGUMENT;
  *cdn_bytes = lumora::traffic_cdn_bytes.load();
  *p2p_bytes = lumora::traffic_p2p_bytes.load();
  return 0;
}

int lumora_get_stats(struct lumora_stats* stats, size_t size) {
  // The order matters: stats->size may be read only once `size` shows that the caller's memory can
  // hold that member. The two must then agree, so the caller sets stats->size before calling.
  if (!stats || size < sizeof stats->size || stats->size != size) return LUMORA_ERR_INVALID_ARGUMENT;
  // Filled whole here, then the caller's part of it copied.
  lumora_stats all{};
  all.cdn_bytes = lumora::traffic_cdn_bytes.load();
  all.p2p_bytes = lumora::traffic_p2p_bytes.load();
  std::vector<PlaySnapshot> plays, ended;
  // plays_alive is copy's own result, while play_count is the number of records handed over;
  // readers of the arrays go by the latter.
  all.plays_alive = static_cast<uint32_t>(lumora::play_stats().copy(&plays, &ended));
  all.play_count = static_cast<uint32_t>(plays.size());
  // The same index in plays and delivery describes the same play, and likewise for the two ended
  // arrays below.
  for (size_t i = 0; i < plays.size(); ++i) {
    to_c(plays[i], &all.plays[i]);
    to_c(plays[i], &all.delivery[i]);
  }
  all.ended_count = static_cast<uint32_t>(ended.size());
  for (size_t i = 0; i < ended.size(); ++i) {
    to_c(ended[i], &all.ended[i]);
    to_c(ended[i], &all.ended_delivery[i]);
  }
  // Lets host and library disagree on the struct's length. If the library's were 1000 bytes, a
  // caller passing 800 would get the first 800, and one passing 1200 would get 1000 with its last
  // 200 untouched. The size written back tells how many bytes were filled.
  const size_t n = size < sizeof all ? size : sizeof all;
  all.size = n;
  memcpy(stats, &all, n);
  return 0;
}

const char* lumora_version(void) { return LUMORA_VERSION_STRING; }

const char* lumora_strerror(int code) {
  switch (code) {
    case LUMORA_OK: return "ok";
    case LUMORA_ERR_NOT_RUNNING: return "not running";
    case LUMORA_ERR_URL_TOO_SHORT: return "url too short";
    case LUMORA_ERR_NOT_HTTP: return "not an http url";
    case LUMORA_ERR_NO_ROOM: return "no room for the result";
    case LUMORA_ERR_INVALID_ARGUMENT: return "invalid argument";
    case LUMORA_ERR_UNKNOWN_OPTION: return "unknown option";
    case LUMORA_ERR_BAD_VALUE: return "bad option value";
    case LUMORA_ERR_TOO_LATE: return "option cannot change once started";
    case LUMORA_ERR_NO_PORT: return "no free loopback port";
    case LUMORA_ERR_SOCKET: return "listening socket failed";
    case LUMORA_ERR_THREAD: return "worker thread failed";
    case LUMORA_ERR_NO_MEMORY: return "out of memory";
    case LUMORA_ERR_IN_CALLBACK: return "not allowed inside a callback";
    default: break;
  }
  // A code not listed still gets a string, so the result is never null. The strings are literals,
  // which the caller must not free.
  return "unknown result";
}

int lumora_set_log_callback(lumora_log_fn fn, void* user) {
  return lumora::log_set_sink(fn, user) ? LUMORA_OK : LUMORA_ERR_IN_CALLBACK;
}

int lumora_set_log_mask(unsigned int mask) {
  // One unknown bit refuses the whole mask and leaves the current one in force; 0 is accepted.
  if (mask & ~static_cast<unsigned>(LUMORA_LOG_ALL)) return LUMORA_ERR_BAD_VALUE;
  lumora::log_mask = mask;
  return LUMORA_OK;
}

unsigned int lumora_get_log_mask(void) { return lumora::log_mask.load(); }

int lumora_set_option(const char* name, const char* value) { return lumora::sdk_set_option(name, value); }

int lumora_get_option(const char* name, char* out, size_t out_size) {
  if (!name || !out) return LUMORA_ERR_INVALID_ARGUMENT;
  std::string value;
  if (lumora::get_option(name, &value) != lumora::OptionStatus::kOk) return LUMORA_ERR_UNKNOWN_OPTION;
  // The extra one is the terminating NUL: a value of 4 characters needs an out_size of 5. A short
  // buffer gets an empty string instead of a cut value, and with an out_size of 0 not even that
  // byte may be written.
  if (value.size() + 1 > out_size) {
    if (out_size > 0) out[0] = '\0';
    return LUMORA_ERR_NO_ROOM;
  }
  memcpy(out, value.c_str(), value.size() + 1);
  return LUMORA_OK;
}

}  // extern "C"
