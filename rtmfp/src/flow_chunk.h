// One user-data chunk as a flow keeps it (RFC 7016 §3.6.2): the send flow's
// queued chunks and the receive flow's stored chunks share this record. The
// payload is a heap copy owned by the record.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "rtmfp/src/bbr.h"

namespace rtmfp {

// Fragment control, bits 5-4 of the UserData flags (RFC 7016 §2.3.11).
constexpr uint8_t kFragmentWhole = 0;
constexpr uint8_t kFragmentBegin = 1;
constexpr uint8_t kFragmentEnd = 2;
constexpr uint8_t kFragmentMiddle = 3;

struct FlowChunk {
  uint8_t fc = kFragmentWhole;
  uint8_t send_cnt = 0;     // transmissions so far (sender only)
  bool in_flight = false;  // the latest transmission is outstanding (sender only)
  uint8_t nak = 0;         // times declared lost since the latest transmission (sender only)
  uint32_t tsn = 0;       // TSN of the latest transmission, 0 before the first (sender only)
  uint32_t seq = 0;
  uint32_t data_length = 0;
  std::unique_ptr<uint8_t[]> data;
  bool delivered = false;  // handed to the user on arrival, payload dropped (receiver only)
  int64_t send_time = 0;  // now_us of the latest transmission (sender only)
  BbrSendStamp rate_stamp;  // the rate model's view at the latest transmission (sender only)

  FlowChunk() = default;
  FlowChunk(uint8_t fragment, uint32_t sequence, const uint8_t* bytes, uint32_t length)
      : fc(fragment), seq(sequence), data_length(length), data(new uint8_t[length > 0 ? length : 1]) {
    if (length > 0) std::memcpy(data.get(), bytes, length);
  }
  FlowChunk(FlowChunk&&) = default;
  FlowChunk& operator=(FlowChunk&&) = default;
};

// The fragment control of a UserData flags byte.
inline uint8_t fragment_of(uint8_t flags) { return static_cast<uint8_t>((flags >> 4) & 3); }
// True when the fragment ends a message (whole or last fragment).
inline bool ends_message(uint8_t fc) { return fc == kFragmentWhole || fc == kFragmentEnd; }

}  // namespace rtmfp
