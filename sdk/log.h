// The SDK's own log: one line per call, "[local time][LEVEL]message", written
// to standard output (and the platform's debugger channel, where one exists).
#pragma once

#include <atomic>

namespace lumora {

enum : unsigned {
  kLogBitDebug = 1,
  kLogBitState = 2,
  kLogBitError = 4,
  kLogBitDebug1 = 8,
};

// Levels written; starts at the LUMORA_LOG_MASK build setting (0 by default).
extern std::atomic<unsigned> log_mask;

// Size of the line buffer; longer lines are cut to fit.
constexpr unsigned kLogLineSize = 0x80000;

int log_debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int log_state(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int log_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int log_debug1(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace lumora
