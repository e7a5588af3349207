// The SDK's result codes. A call returns 0 (or a count) when it worked and
// one of these negative codes when it did not; the failure is logged where
// it happened, and result_name() gives the code's name for a caller's own
// log line.
#pragma once

namespace lumora {

enum Result : int {
  kOk = 0,
  kFailed = -1,      // the step failed (its line is logged)
  kQueueFull = -2,   // a send queue is full: try again once it drains
  kTimedOut = -3,    // the step did not end within its time-out
  kWantRead = -4,    // TLS: call again once the socket is readable
  kWantWrite = -5,   // TLS: call again once the socket is writable
  kClosed = -6,      // the call closed the object it was made on: touch nothing more
  kNoAddress = -7,   // the name exists, but without an IPv4 address
};

// "ok", "failed", "queue full", ...; "unknown" for any other number.
const char* result_name(int code);

}  // namespace lumora
