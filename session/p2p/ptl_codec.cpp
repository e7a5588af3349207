/*
 * Writes and reads the length-prefixed string field and folds reader and writer errors into
 * command results.
 */
#include "session/p2p/ptl_codec.h"

namespace lumora {

// Both refusals come before the count is written, so no count goes out without its bytes. Size is
// compared with the room first, which keeps the subtraction from wrapping.
void ptl_write_string(PtlWriter& w, const char* data, size_t size) {
  if (data == nullptr && size != 0) {
    w.set_error(kIoNoData);
    return;
  }
  // The count field is 32 bits; a longer string can never fit.
  if (static_cast<uint64_t>(size) > UINT32_MAX || size > w.available() ||
      w.available() - size < 4) {
    w.set_error(kIoOverflow);
    return;
  }
  w.write32(static_cast<uint32_t>(size));
  w.write_bytes(data, size);
}

std::string ptl_read_string(PtlReader& r) {
  uint32_t n = r.read32();
  return r.read_string(n);
}

// Any error other than kIoNoData, overflow included, becomes kPtlErrShort.
int ptl_status(int error) {
  switch (error) {
    case kIoOk: return 0;
    case kIoNoData: return kPtlErrNoData;
    default: return kPtlErrShort;
  }
}

}  // namespace lumora
