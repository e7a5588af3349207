// The SDK's log: one sink for every line the library writes (its own
// lines, the RTMFP stack's and the TLS library's errors). A line has one
// level bit and is written only when the bit is in log_mask. By default
// the sink writes the line to standard output (and the platform's debugger
// channel, where one exists); a host may install its own sink instead.
#pragma once

#include <atomic>
#include <cstddef>

namespace lumora {

enum : unsigned {
  kLogBitDebug = 1,
  kLogBitState = 2,
  kLogBitError = 4,
  kLogBitDebug1 = 8,
  kLogBitsAll = 15,
};

// Levels written; starts at the LUMORA_LOG_MASK build setting (0 by default).
extern std::atomic<unsigned> log_mask;

inline bool log_enabled(unsigned bit) { return (log_mask.load(std::memory_order_relaxed) & bit) != 0; }

// Size of the line buffer; longer lines are cut to fit.
constexpr unsigned kLogLineSize = 0x80000;

// "[local time][LEVEL]message": the SDK's own lines.
int log_debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int log_state(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int log_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int log_debug1(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A line composed elsewhere (the RTMFP stack's format) through the same
// sink, when `bit` is in the mask.
void log_write(unsigned bit, const char* text);

// The host's sink: gets the level bit, the line without its final newline
// and `user`. One line at a time, in order, on the thread that logs; a line
// logged from inside the sink is dropped. Null restores standard output.
using LogSinkFn = void (*)(int level, const char* line, void* user);
// False (nothing changed) when called from inside the sink. Once it
// returns, the former sink is not running and is not called again.
bool log_set_sink(LogSinkFn fn, void* user);

}  // namespace lumora
