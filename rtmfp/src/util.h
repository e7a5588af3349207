// Small services shared by the whole RTMFP stack: clocks and the fatal
// assertion; the stack's log line is rtmfp/log.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtmfp/log.h"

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

// Fatal assertion for internal invariants only (never for received data):
// when `condition` is false, logs and prints "Fatal error: Assertion <text>
// failed!" and aborts the process.
void rtmfpAssert(bool condition, const char* text);

}  // namespace rtmfp

// Passes the condition's source text, e.g. RTMFP_ASSERT(!encoder.error()).
#define RTMFP_ASSERT(cond) ::rtmfp::rtmfpAssert(static_cast<bool>(cond), #cond)
