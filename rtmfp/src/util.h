// Small services shared by the whole RTMFP stack: clocks and the fatal
// assertion; the stack's log line is rtmfp/log.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtmfp/log.h"

namespace rtmfp {

// --- clocks ---

// Microseconds since 1970-01-01 00:00 UTC, from the system clock.
int64_t now_us();
// now_us() / 1000.
int64_t now_ms();
// now_ms() / 4 as an RTMFP timestamp: 4-millisecond ticks, wrapping at 16 bits
// (RFC 7016 §2.2.4).
uint16_t now_ts4m();
// Milliseconds since an earlier now_ms() reading.
int64_t elapsed_ms(int64_t since_ms);
// The system clock as seconds and microseconds (for log lines).
void wall_clock(int64_t* seconds, int32_t* microseconds);

// Internal hook for tests: shifts now_us (and everything derived from it) by
// `offset_us`, so that time-outs can be tested without waiting. 0 = real time.
// Log lines keep the real time.
void set_clock_offset_us_for_test(int64_t offset_us);
// Internal hook for tests: while `us` is not 0, now_us returns `us` (plus the
// offset above) instead of reading the clock, so that time stands still
// between the steps of a test. 0 = real time. Timers on the event base keep
// running on their own clock.
void set_frozen_clock_us_for_test(int64_t us);

// Fatal assertion for internal invariants only (never for received data):
// when `condition` is false, logs and prints "Fatal error: Assertion <text>
// failed!" and aborts the process.
void rtmfp_assert(bool condition, const char* text);

}  // namespace rtmfp

// Passes the condition's source text, e.g. RTMFP_ASSERT(!encoder.error()).
#define RTMFP_ASSERT(cond) ::rtmfp::rtmfp_assert(static_cast<bool>(cond), #cond)
