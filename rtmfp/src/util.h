// Small services shared by the whole RTMFP stack: clocks and the check of
// internal invariants; the stack's log line is rtmfp/log.h.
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

// --- internal invariants ---

// What the caller does when a check fails, named in the check's log line.
inline constexpr char kClosingTheSession[] = "closing the session";
inline constexpr char kDroppingThePacket[] = "dropping the packet";
inline constexpr char kRefusingTheChunk[] = "refusing the chunk";
inline constexpr char kNoTimerArmed[] = "no timer armed";

// The failed branch of RTMFP_CHECK: one ERROR line "Assertion <text>
// failed! <consequence>" from the caller's file (base name) and line;
// always false.
bool invariant_failed(const char* text, const char* consequence, const char* file, int line);

}  // namespace rtmfp

// Check of an internal invariant, never of received data: true when `cond`
// holds; otherwise one ERROR line and false. The caller then does what
// `consequence` says (closes the session the broken state belongs to, or
// fails the one operation) and returns without touching that state again:
//   if (!RTMFP_CHECK(it != queue.end(), kClosingTheSession)) return fail_invariant();
// Nothing here ends the process or writes to stderr.
#define RTMFP_CHECK(cond, consequence) \
  (static_cast<bool>(cond) || ::rtmfp::invariant_failed(#cond, consequence, __FILE_NAME__, __LINE__))
