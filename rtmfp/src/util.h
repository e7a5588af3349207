// Small services shared by the whole RTMFP stack: clocks, hex text for log
// lines, the stack's own log line and its fatal assertion.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rtmfp {

// --- clocks ---

// Microseconds since 1970-01-01 00:00 UTC, from the system clock.
int64_t nowUs();
// nowUs() / 1000.
int64_t nowMs();
// nowMs() / 4 as an RTMFP timestamp: 4-millisecond ticks, wrapping at 16 bits
// (RFC 7016 §2.2.4).
uint16_t nowTs4m();
// Milliseconds since an earlier nowMs() reading.
int64_t elapsedMs(int64_t sinceMs);
// The system clock as seconds and microseconds (for log lines).
void wallClock(int64_t* seconds, int32_t* microseconds);

// Internal hook for tests: shifts nowUs (and everything derived from it) by
// `offsetUs`, so that time-outs can be tested without waiting. 0 = real time.
// Log lines keep the real time.
void setClockOffsetUsForTest(int64_t offsetUs);
// Internal hook for tests: while `us` is not 0, nowUs returns `us` (plus the
// offset above) instead of reading the clock, so that time stands still
// between the steps of a test. 0 = real time. Timers on the event base keep
// running on their own clock.
void setFrozenClockUsForTest(int64_t us);

// --- hex text ---

// Lower-case hex of `length` bytes in a buffer owned by the calling thread,
// valid until that thread's next call. Null or length <= 0 gives "". Up to
// 3072 bytes are converted whole; longer inputs are cut to 3071 bytes.
const char* hexString(const void* data, long length);

// --- log ---

enum class LogLevel { kDebug, kInfo, kWarn, kError };

// One line: "<LEVEL> [<local time>.<usec>] [<file>:<line>]:<message>",
// written to standard output and the debugger channel. No level filter.
// Messages end in "\n" themselves; lines are cut at 10238 characters.
void rtmfpLog(LogLevel level, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Whether DEBUG lines are written: the DEBUG bit (1) of the SDK's log mask
// (the LUMORA_LOG_MASK setting). The stack's DEBUG lines run per packet and
// per chunk, so they are off unless asked for; INFO, WARN and ERROR lines are
// always written.
bool rtmfpDebugEnabled();

// Fatal assertion for internal invariants only (never for received data):
// when `condition` is false, logs and prints "Fatal error: Assertion <text>
// failed!" and aborts the process.
void rtmfpAssert(bool condition, const char* text);

}  // namespace rtmfp

#define RTMFP_DEBUG(...)                                                              \
  do {                                                                                \
    if (::rtmfp::rtmfpDebugEnabled())                                                 \
      ::rtmfp::rtmfpLog(::rtmfp::LogLevel::kDebug, __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)
#define RTMFP_INFO(...) ::rtmfp::rtmfpLog(::rtmfp::LogLevel::kInfo, __FILE__, __LINE__, __VA_ARGS__)
#define RTMFP_WARN(...) ::rtmfp::rtmfpLog(::rtmfp::LogLevel::kWarn, __FILE__, __LINE__, __VA_ARGS__)
#define RTMFP_ERROR(...) ::rtmfp::rtmfpLog(::rtmfp::LogLevel::kError, __FILE__, __LINE__, __VA_ARGS__)
// Passes the condition's source text, e.g. RTMFP_ASSERT(!encoder.error()).
#define RTMFP_ASSERT(cond) ::rtmfp::rtmfpAssert(static_cast<bool>(cond), #cond)
