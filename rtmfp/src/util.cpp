/*
 * Supplies the stack's clocks, hex dumps and log lines. The protocol clocks all derive from
 * now_us, so the two test settings move them together, while wall_clock reads the platform
 * directly. A log line passes the level filter first, then gets a timestamped prefix and the
 * caller's message in one bounded stack buffer, and goes to the SDK's log; failed invariants take
 * the same path at error level.
 */
#include "rtmfp/src/util.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "sdk/log.h"
#include "sdk/platform.h"

namespace rtmfp {

namespace {

std::atomic<int64_t> clock_offset_us{0};
std::atomic<int64_t> frozen_clock_us{0};

constexpr long kHexWholeBytes = 3072;
constexpr long kHexCutBytes = 3071;
constexpr size_t kLogLineBuffer = 10240;
constexpr size_t kLogLineMax = 10238;  // characters, without the terminator

// Returns snprintf's result: the length the whole prefix needs, which may exceed what was written,
// or a negative value on error. The caller must check it before using it as an offset.
int format_prefix(char* out, size_t size, LogLevel level, const char* time_text, int usec,
                 const char* file, int line) {
  switch (level) {
    case LogLevel::kDebug:
      return snprintf(out, size, "DEBUG [%s.%06d] [%s:%d]:", time_text, usec, file, line);
    case LogLevel::kInfo:
      return snprintf(out, size, "INFO [%s.%06d] [%s:%d]:", time_text, usec, file, line);
    case LogLevel::kWarn:
      return snprintf(out, size, "WARN [%s.%06d] [%s:%d]:", time_text, usec, file, line);
    case LogLevel::kError:
      break;
  }
  return snprintf(out, size, "ERROR [%s.%06d] [%s:%d]:", time_text, usec, file, line);
}

}  // namespace

int64_t now_us() {
  int64_t frozen = frozen_clock_us.load();
  return (frozen != 0 ? frozen : lumora::platform::wall_clock_us()) + clock_offset_us.load();
}

int64_t now_ms() { return now_us() / 1000; }

// The cast keeps the low 16 bits, so the value wraps every 65536 ticks, 262144 ms: tick 65537
// reads as 1. Differences must be taken modulo 65536.
uint16_t now_ts4m() { return static_cast<uint16_t>(now_ms() / 4); }

int64_t elapsed_ms(int64_t since_ms) { return now_ms() - since_ms; }

void wall_clock(int64_t* seconds, int32_t* microseconds) {
  int64_t us = lumora::platform::wall_clock_us();
  *seconds = us / 1000000;
  *microseconds = static_cast<int32_t>(us % 1000000);
}

void set_clock_offset_us_for_test(int64_t offset_us) { clock_offset_us.store(offset_us); }

void set_frozen_clock_us_for_test(int64_t us) { frozen_clock_us.store(us); }

// The text lives in one buffer per thread and is overwritten by that thread's next call, so two
// results cannot be used in the same log statement. Null data or a length of 0 or less gives an
// empty string.
const char* hex_string(const void* data, long length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  thread_local char text[kHexWholeBytes * 2 + 1];
  if (data == nullptr || length <= 0) {
    text[0] = '\0';
    return text;
  }
  // 3072 bytes fill the buffer exactly, with 6144 digits and the terminator; anything longer is
  // cut to its first 3071 bytes.
  if (length > kHexWholeBytes) length = kHexCutBytes;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (long i = 0; i < length; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  text[2 * length] = '\0';
  return text;
}

// The SDK's level bit of each of the stack's levels.
unsigned level_bit(LogLevel level) {
  // Warnings and errors share the SDK's error bit, so they are enabled or disabled together.
  switch (level) {
    case LogLevel::kDebug: return lumora::kLogBitDebug;
    case LogLevel::kInfo: return lumora::kLogBitState;
    case LogLevel::kWarn:
    case LogLevel::kError: break;
  }
  return lumora::kLogBitError;
}

bool rtmfp_log_enabled(LogLevel level) { return lumora::log_enabled(level_bit(level)); }

void rtmfp_log(LogLevel level, const char* file, int line, const char* fmt, ...) {
  const unsigned bit = level_bit(level);
  if (!lumora::log_enabled(bit)) return;
  int64_t seconds = 0;
  int32_t usec = 0;
  wall_clock(&seconds, &usec);
  time_t secs = static_cast<time_t>(seconds);
  tm parts{};
  localtime_r(&secs, &parts);
  char time_text[64];
  strftime(time_text, sizeof time_text, "%Y-%m-%d %H:%M:%S", &parts);

  char text[kLogLineBuffer] = {};
  constexpr size_t kRoom = kLogLineMax + 1;
  int n = format_prefix(text, kRoom, level, time_text, usec, file, line);
  // A failed prefix counts as empty, and the message then starts at the front of the buffer.
  size_t used = n < 0 ? 0 : static_cast<size_t>(n);
  // A prefix that fills the line leaves no space for a message. Otherwise the message is cut to
  // what remains: after 60 prefix characters, 10179 bytes including the terminator.
  if (used < kLogLineMax) {
    va_list args;
    va_start(args, fmt);
    vsnprintf(text + used, kRoom - used, fmt, args);
    va_end(args);
  }
  lumora::log_write(bit, text);
}

bool rtmfp_debug_enabled() { return lumora::log_enabled(lumora::kLogBitDebug); }

bool invariant_failed(const char* text, const char* consequence, const char* file, int line) {
  rtmfp_log(LogLevel::kError, file, line, "Assertion %s failed! %s\n", text, consequence);
  return false;
}

}  // namespace rtmfp
