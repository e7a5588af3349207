// RecvFlowImpl::on_user_data fed arbitrary data chunks: sequence numbers
// (absolute, or near the cumulative one), fragment flags, lengths up to a
// whole chunk. A fresh flow per input on one keyed session, in sequence
// order or in arrival order; the message callback sometimes refuses. Checks that the flow never holds more than
// its bounds and never delivers a message over 1 MiB.
//
// Input: a refuse-mask byte, a mode byte (bit 0: arrival order), then chunks, each: flags byte (fragment bits
// 5-4, bit 0 an absolute 32-bit seq, bit 1 a long payload), the seq (u32,
// or a signed byte added to the cumulative seq + 1), the length (u16 %
// 1500, or % 65536 when long).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/flow_world.h"
#include "rtmfp/src/recvflow_impl.h"

using namespace flow_fuzz;

namespace {

struct Delivery {
  uint8_t refuse_mask = 0;
  uint64_t count = 0;
  static int on_message(RecvFlowHandle, const uint8_t* data, size_t length, void* user) {
    auto* self = static_cast<Delivery*>(user);
    if (length > RecvFlowImpl::kMaxMessageBytes) abort();
    if (length > 0 && (data[0] != 0xA5 || data[length - 1] != 0xA5)) abort();
    return (self->refuse_mask >> (self->count++ % 8)) & 1 ? -1 : 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  SessionImpl* session = world().keyed_session(false);
  static std::vector<uint8_t> payload(65536, 0xA5);
  Input in{data, size};
  Delivery delivery;
  delivery.refuse_mask = in.u8();
  RecvFlowImpl flow(3, &world().a());
  flow.set_session(session);
  flow.set_timer(&world().timer());
  flow.set_callback(&Delivery::on_message, &delivery);
  flow.set_arrival_order(in.u8() & 1);
  while (in.more()) {
    uint8_t flags = in.u8();
    uint32_t seq = (flags & 1) ? in.u32()
                               : flow.cumulative_seq() + 1 + static_cast<uint32_t>(static_cast<int8_t>(in.u8()));
    size_t length = (flags & 2) ? in.u16() : in.u16() % 1500;
    protocol::UserDataHeader h;
    h.flags = static_cast<uint8_t>(flags & 0x30);
    h.flow_id = 3;
    h.sequence_number = seq;
    flow.on_user_data(h, payload.data(), length);
    if (flow.buffered_bytes() > RecvFlowImpl::kMaxBufferedBytes + static_cast<int64_t>(RecvFlowImpl::kMaxMessageBytes) + 65536)
      abort();
    if (flow.unordered_count() > RecvFlowImpl::kMaxChunksAhead) abort();
    if (flow.available_readable_bytes() < 0) abort();
  }
  flow.close();
  return 0;
}
