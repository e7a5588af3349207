#include "sdk/log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "lumora_settings_defaults.h"
#include "sdk/platform.h"

namespace lumora {

std::atomic<unsigned> log_mask{LUMORA_DEFAULT_LOG_MASK};

namespace {

std::mutex g_log_lock;      // guards the line buffer; lines never interleave
char g_line[kLogLineSize];

// Appends a bounded format to the line; returns the new length (never past the end).
size_t append(size_t used, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
size_t append(size_t used, const char* fmt, ...) {
  if (used >= sizeof g_line - 1) return used;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(g_line + used, sizeof g_line - used, fmt, ap);
  va_end(ap);
  if (n < 0) return used;
  size_t end = used + static_cast<size_t>(n);
  return end < sizeof g_line ? end : sizeof g_line - 1;
}

int write_line(unsigned bit, const char* tag, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int write_line(unsigned bit, const char* tag, const char* fmt, va_list ap) {
  if ((log_mask.load(std::memory_order_relaxed) & bit) == 0) return 0;
  platform::LocalTime t = platform::local_time_now();
  std::lock_guard<std::mutex> hold(g_log_lock);
  size_t used = append(0, "[%04d-%02d-%02d %02d:%02d:%02d:%03d]", t.year, t.month, t.day, t.hour,
                       t.minute, t.second, t.millisecond);
  used = append(used, "%s", tag);
  if (used < sizeof g_line - 1) {
    int n = vsnprintf(g_line + used, sizeof g_line - used, fmt, ap);
    if (n > 0) used += static_cast<size_t>(n);
    if (used >= sizeof g_line) used = sizeof g_line - 1;
  }
  fwrite(g_line, 1, used, stdout);
  fflush(stdout);
  platform::debug_output(g_line);
  return 0;
}

}  // namespace

#define LUMORA_LOG_FN(name, bit, tag)          \
  int name(const char* fmt, ...) {             \
    va_list ap;                                \
    va_start(ap, fmt);                         \
    int r = write_line(bit, tag, fmt, ap);     \
    va_end(ap);                                \
    return r;                                  \
  }

LUMORA_LOG_FN(log_debug, kLogBitDebug, "[DEBUG]")
LUMORA_LOG_FN(log_state, kLogBitState, "[STATE]")
LUMORA_LOG_FN(log_error, kLogBitError, "[ERROR]")
LUMORA_LOG_FN(log_debug1, kLogBitDebug1, "[DEBUG1]")

}  // namespace lumora
