// The RTMFP stack's own log line, for the stack and the layers built on it
// (the NetConnection dialogue), and hex text for such lines.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rtmfp {

// --- hex text ---

// Lower-case hex of `length` bytes in a buffer owned by the calling thread,
// valid until that thread's next call. Null or length <= 0 gives "". Up to
// 3072 bytes are converted whole; longer inputs are cut to 3071 bytes.
const char* hex_string(const void* data, long length);

// --- log ---

enum class LogLevel { kDebug, kInfo, kWarn, kError };

// One line: "<LEVEL> [<local time>.<usec>] [<file>:<line>]:<message>",
// written to standard output and the debugger channel. No level filter.
// Messages end in "\n" themselves; lines are cut at 10238 characters.
void rtmfp_log(LogLevel level, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Whether DEBUG lines are written: the DEBUG bit (1) of the SDK's log mask
// (the LUMORA_LOG_MASK setting). The stack's DEBUG lines run per packet and
// per chunk, so they are off unless asked for; INFO, WARN and ERROR lines are
// always written.
bool rtmfp_debug_enabled();

}  // namespace rtmfp

#define RTMFP_DEBUG(...)                                                              \
  do {                                                                                \
    if (::rtmfp::rtmfp_debug_enabled())                                                 \
      ::rtmfp::rtmfp_log(::rtmfp::LogLevel::kDebug, __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)
#define RTMFP_INFO(...) ::rtmfp::rtmfp_log(::rtmfp::LogLevel::kInfo, __FILE__, __LINE__, __VA_ARGS__)
#define RTMFP_WARN(...) ::rtmfp::rtmfp_log(::rtmfp::LogLevel::kWarn, __FILE__, __LINE__, __VA_ARGS__)
#define RTMFP_ERROR(...) ::rtmfp::rtmfp_log(::rtmfp::LogLevel::kError, __FILE__, __LINE__, __VA_ARGS__)
