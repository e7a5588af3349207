// Linked into the tests of the RTMFP stack and the NetConnection dialogue:
// they read the stack's INFO, WARN and ERROR lines on standard output, so
// those levels are on from the start of every case (a case may still set
// its own mask).
#include "sdk/log.h"

namespace {

const bool stack_lines_on = [] {
  lumora::log_mask.fetch_or(lumora::kLogBitState | lumora::kLogBitError);
  return true;
}();

}  // namespace
