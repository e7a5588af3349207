// The library's public surface: the four C++ functions of lumora/lumora.h
// and the C functions of lumora/lumora_c.h; everything else is hidden.
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/sdk_context.h"
#include "lumora/lumora.h"
#include "lumora/lumora_c.h"
#include "sdk/log.h"
#include "sdk/settings.h"
#include "sdk/traffic_counters.h"
#include "session/stats/play_stats.h"

namespace {

using lumora::PlaySnapshot;

int32_t phase_code(lumora::PlayPhase phase) {
  switch (phase) {
    case lumora::PlayPhase::kNone: return LUMORA_PHASE_NONE;
    case lumora::PlayPhase::kSingle: return LUMORA_PHASE_SINGLE;
    case lumora::PlayPhase::kMultiTest: return LUMORA_PHASE_MULTI_TEST;
    case lumora::PlayPhase::kMulti: return LUMORA_PHASE_MULTI;
    case lumora::PlayPhase::kFlv: return LUMORA_PHASE_FLV;
  }
  return LUMORA_PHASE_NONE;
}

int32_t source_code(lumora::StreamSource source) {
  switch (source) {
    case lumora::StreamSource::kNone: return LUMORA_SOURCE_NONE;
    case lumora::StreamSource::kEdge: return LUMORA_SOURCE_EDGE;
    case lumora::StreamSource::kOrigin: return LUMORA_SOURCE_ORIGIN;
    case lumora::StreamSource::kPeers: return LUMORA_SOURCE_PEERS;
  }
  return LUMORA_SOURCE_NONE;
}

int32_t error_code(lumora::SourceFailure failure) {
  switch (failure) {
    case lumora::SourceFailure::kNone: return LUMORA_ERROR_NONE;
    case lumora::SourceFailure::kEdge: return LUMORA_ERROR_EDGE;
    case lumora::SourceFailure::kPeers: return LUMORA_ERROR_PEERS;
  }
  return LUMORA_ERROR_NONE;
}

void to_c(const PlaySnapshot& s, lumora_play_stats* out) {
  out->id = s.id;
  snprintf(out->url, sizeof out->url, "%s", s.url.c_str());
  out->phase = phase_code(s.phase);
  out->source = source_code(s.source);
  out->cdn_bytes = s.cdn_bytes;
  out->p2p_bytes = s.p2p_bytes;
  out->waste_bytes = s.waste_bytes;
  out->player_bytes = s.player_bytes;
  out->peers_in_test = s.peers_in_test;
  out->peers_in_use = s.peers_in_use;
  out->redundancy = s.redundancy;
  out->errors = s.errors;
  out->fps = s.fps;
  out->last_error = error_code(s.last_error);
  out->reserved = 0;
  out->last_error_ms = s.last_error_ms;
  out->age_ms = s.age_ms;
}

void to_c(const PlaySnapshot& s, lumora_play_delivery* out) {
  out->id = s.id;
  out->longest_gap_ms = static_cast<uint32_t>(s.longest_gap_ms);
  out->gaps_over_500ms = s.gaps_over_500ms;
  out->peer_useful_bytes = s.peer_useful_bytes;
  out->peer_duplicate_bytes = s.peer_duplicate_bytes;
  out->peer_late_bytes = s.peer_late_bytes;
  out->peer_test_bytes = s.peer_test_bytes;
  out->peer_overhead_bytes = s.peer_overhead_bytes;
  out->rescue_bytes = s.rescue_bytes;
}

static_assert(lumora::PlayStatsRegistry::kMaxCopied == LUMORA_STATS_MAX_PLAYS);
// The log levels are the SDK's mask bits.
constexpr unsigned bit(int level) { return static_cast<unsigned>(level); }
static_assert(bit(LUMORA_LOG_DEBUG) == lumora::kLogBitDebug && bit(LUMORA_LOG_STATE) == lumora::kLogBitState &&
              bit(LUMORA_LOG_ERROR) == lumora::kLogBitError && bit(LUMORA_LOG_DEBUG1) == lumora::kLogBitDebug1 &&
              bit(LUMORA_LOG_ALL) == lumora::kLogBitsAll);

}  // namespace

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

int lumora_init_ex(void) { return lumora::sdk_init(); }

int lumora_get_flux(uint64_t* cdn_bytes, uint64_t* p2p_bytes) {
  if (!cdn_bytes || !p2p_bytes) return LUMORA_ERR_INVALID_ARGUMENT;
  *cdn_bytes = lumora::traffic_cdn_bytes.load();
  *p2p_bytes = lumora::traffic_p2p_bytes.load();
  return 0;
}

int lumora_get_stats(struct lumora_stats* stats, size_t size) {
  if (!stats || size < sizeof stats->size || stats->size != size) return LUMORA_ERR_INVALID_ARGUMENT;
  // Filled whole here, then the caller's part of it copied.
  lumora_stats all{};
  all.cdn_bytes = lumora::traffic_cdn_bytes.load();
  all.p2p_bytes = lumora::traffic_p2p_bytes.load();
  std::vector<PlaySnapshot> plays;
  all.plays_alive = static_cast<uint32_t>(lumora::play_stats().copy(&plays));
  all.play_count = static_cast<uint32_t>(plays.size());
  for (size_t i = 0; i < plays.size(); ++i) {
    to_c(plays[i], &all.plays[i]);
    to_c(plays[i], &all.delivery[i]);
  }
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
  return "unknown result";
}

int lumora_set_log_callback(lumora_log_fn fn, void* user) {
  return lumora::log_set_sink(fn, user) ? LUMORA_OK : LUMORA_ERR_IN_CALLBACK;
}

int lumora_set_log_mask(unsigned int mask) {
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
  if (value.size() + 1 > out_size) {
    if (out_size > 0) out[0] = '\0';
    return LUMORA_ERR_NO_ROOM;
  }
  memcpy(out, value.c_str(), value.size() + 1);
  return LUMORA_OK;
}

}  // extern "C"
