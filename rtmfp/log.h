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
// through the SDK's log sink (sdk/log.h) at the SDK's level of the same
// weight: DEBUG at DEBUG, INFO at STATE, WARN and ERROR at ERROR; a level
// not in the SDK's log mask formats nothing. <file> is the source file's
// base name. Messages end in "\n" themselves; lines are cut at 10238
// characters.
void rtmfp_log(LogLevel level, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Whether a level's lines are written now (its bit in the SDK's log mask).
bool rtmfp_log_enabled(LogLevel level);
// The same for DEBUG, whose lines run per packet and per chunk.
bool rtmfp_debug_enabled();

}  // namespace rtmfp

// The file field is the base name only: no path of the build machine goes
// into the library.
#define RTMFP_LOG_AT(level, ...)                                                   \
  do {                                                                             \
    if (::rtmfp::rtmfp_log_enabled(level))                                         \
      ::rtmfp::rtmfp_log(level, __FILE_NAME__, __LINE__, __VA_ARGS__);             \
  } while (0)
#define RTMFP_DEBUG(...) RTMFP_LOG_AT(::rtmfp::LogLevel::kDebug, __VA_ARGS__)
#define RTMFP_INFO(...) RTMFP_LOG_AT(::rtmfp::LogLevel::kInfo, __VA_ARGS__)
#define RTMFP_WARN(...) RTMFP_LOG_AT(::rtmfp::LogLevel::kWarn, __VA_ARGS__)
#define RTMFP_ERROR(...) RTMFP_LOG_AT(::rtmfp::LogLevel::kError, __VA_ARGS__)
