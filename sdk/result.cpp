/*
 * Gives each result code a fixed name as a string literal, which the caller must not free.
 */
#include "sdk/result.h"

namespace lumora {

const char* result_name(int code) {
  switch (code) {
    case kOk: return "ok";
    case kFailed: return "failed";
    case kQueueFull: return "queue full";
    case kTimedOut: return "timed out";
    case kWantRead: return "want read";
    case kWantWrite: return "want write";
    case kClosed: return "closed";
    case kNoAddress: return "no address";
  }
  return "unknown";
}

}  // namespace lumora
