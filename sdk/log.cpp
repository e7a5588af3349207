#include "sdk/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "lumora_settings_defaults.h"
#include "sdk/platform.h"

namespace lumora {

std::atomic<unsigned> log_mask{LUMORA_DEFAULT_LOG_MASK};

namespace {

// Guards the line buffer and the sink: lines never interleave and reach the
// sink in order. Recursive so that the host's sink may call into the SDK
// (whose own lines are then dropped, see t_in_sink).
std::recursive_mutex g_log_lock;
char g_line[kLogLineSize];
LogSinkFn g_sink = nullptr;
void* g_sink_user = nullptr;
// Set while this thread is inside the host's sink.
thread_local bool t_in_sink = false;

// Hands one finished line to the sink (under g_log_lock).
void deliver(unsigned bit, const char* text, size_t length) {
  if (g_sink == nullptr) {
    fwrite(text, 1, length, stdout);
    fflush(stdout);
    platform::debug_output(text);
    return;
  }
  // The host gets the line without its final newline; `text` is writable
  // scratch of this file or of the caller, so the newline is cut in place
  // only on a copy when it is not ours.
  size_t shown = length;
  if (shown > 0 && text[shown - 1] == '\n') --shown;
  t_in_sink = true;
  if (shown == length) {
    g_sink(static_cast<int>(bit), text, g_sink_user);
  } else if (text == g_line) {
    g_line[shown] = '\0';
    g_sink(static_cast<int>(bit), g_line, g_sink_user);
  } else {
    std::string copy(text, shown);
    g_sink(static_cast<int>(bit), copy.c_str(), g_sink_user);
  }
  t_in_sink = false;
}

// Appends a bounded format to the line; returns the new length (never past the end).
size_t append(size_t used, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
size_t append(size_t used, const char* fmt, ...) {
  if (used >= sizeof g_line - 1) return used;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(g_line + used, sizeof g_line - used, fmt, ap);
  va_end(ap);
  if (n < 0) return used;
  // vsnprintf returns the length it wanted, not what it wrote. With 524280 bytes used and 20
  // wanted, the sum 524300 is past the 524288-byte buffer, so the result is held at 524287, the
  // terminator's place.
  size_t end = used + static_cast<size_t>(n);
  return end < sizeof g_line ? end : sizeof g_line - 1;
}

int write_line(unsigned bit, const char* tag, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int write_line(unsigned bit, const char* tag, const char* fmt, va_list ap) {
  if (!log_enabled(bit) || t_in_sink) return 0;
  platform::LocalTime t = platform::local_time_now();
  std::lock_guard<std::recursive_mutex> hold(g_log_lock);
  size_t used = append(0, "[%04d-%02d-%02d %02d:%02d:%02d:%03d]", t.year, t.month, t.day, t.hour,
                       t.minute, t.second, t.millisecond);
  used = append(used, "%s", tag);
  if (used < sizeof g_line - 1) {
    int n = vsnprintf(g_line + used, sizeof g_line - used, fmt, ap);
    if (n > 0) used += static_cast<size_t>(n);
    if (used >= sizeof g_line) used = sizeof g_line - 1;
  }
  deliver(bit, g_line, used);
  return 0;
}

}  // namespace

void log_write(unsigned bit, const char* text) {
  if (!log_enabled(bit) || t_in_sink || text == nullptr) return;
  std::lock_guard<std::recursive_mutex> hold(g_log_lock);
  deliver(bit, text, strlen(text));
}

bool log_set_sink(LogSinkFn fn, void* user) {
  if (t_in_sink) return false;
  std::lock_guard<std::recursive_mutex> hold(g_log_lock);
  g_sink = fn;
  g_sink_user = user;
  return true;
}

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
