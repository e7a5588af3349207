// The RTMFP stack's names for the SDK's reader and writer (sdk/byte_io.h).
#pragma once

#include "sdk/byte_io.h"

namespace rtmfp::binary {

using lumora::BinaryReader;
using lumora::BinaryWriter;
using lumora::kIoBadVlu;
using lumora::kIoOk;
using lumora::kIoOverflow;
using lumora::kMaxVluBytes;
using lumora::read_u16_be;
using lumora::read_u32_be;
using lumora::read_u64_be;
using lumora::vlu_size;
using lumora::write_u16_be;
using lumora::write_u32_be;
using lumora::write_u64_be;

}  // namespace rtmfp::binary
