// Field codec of peer commands: the SDK's bounded big-endian reader and
// writer (sdk/byte_io.h), and the one field they do not know, the string (a
// u32 byte count and that many bytes). Errors are sticky: a command reads or
// writes all its fields and maps the error once with ptl_status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sdk/byte_io.h"

namespace lumora {

// Not enough room (encode) or not enough bytes (decode) for the next field.
constexpr int kPtlErrShort = 1005;
// A string or byte field to encode has no data while its length is not 0.
constexpr int kPtlErrNoData = 1006;

using PtlReader = BinaryReader;
using PtlWriter = BinaryWriter;

// A string field. The writer refuses a string longer than the 32-bit count
// can say (E_OVERFLOW) and a null data with a length (E_NODATA); the reader
// returns an empty string once it has failed.
void ptl_write_string(PtlWriter& w, const char* data, size_t size);
inline void ptl_write_string(PtlWriter& w, const std::string& s) {
  ptl_write_string(w, s.data(), s.size());
}
std::string ptl_read_string(PtlReader& r);

// The command result for a reader's or writer's error(): 0, kPtlErrShort or
// kPtlErrNoData.
int ptl_status(int error);

}  // namespace lumora
