// SendFlowImpl::on_range_ack with arbitrary acknowledgements against a flow
// with chunks in flight, interleaved with send passes, time-out passes,
// writes and RTT samples, on a frozen clock that the input moves. Every
// input gets a fresh flow; the keyed session is kept from input to input
// unless the first byte asks for a new one (keying is slow, but only a new
// session starts without an RTT sample). The flow's own assertions check
// its invariants after every step.
//
// Input: a byte (bit 0: an associated flow id, bit 1: a new session), a
// message count byte, then operations, each an opcode byte:
//   0 Range Ack: mode byte, cumulative ack, range count (0-7), ranges; the
//     mode's bits pick absolute 32-bit values or small ones near the start
//     for the cumulative ack (bit 0), range starts (bit 1), counts (bit 2);
//     bit 3 a zero buffer
//   1 Bitmap Ack (no ranges): cumulative ack as above
//   2 send pass after u16 * 10 us
//   3 time-out pass after u16 * 100 us
//   4 write a message of u16 % 6000 bytes
//   5 an RTT sample of u16 + 1 us given to the session
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/flow_world.h"
#include "rtmfp/src/bbr.h"
#include "rtmfp/src/sendflow_impl.h"
#include "rtmfp/src/util.h"

using namespace flow_fuzz;

namespace {

constexpr int64_t kClockBase = 1700000000000000;

uint32_t value(Input& in, bool absolute, uint32_t small_range) {
  return absolute ? in.u32() : in.u8() % small_range;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  Input in{data, size};
  uint8_t first = in.u8();
  set_frozen_clock_us_for_test(0);
  SessionImpl* session = world().keyed_session((first & 2) != 0);
  session->set_erto(SessionImpl::kInitialErtoMs);
  int64_t now = kClockBase;
  set_frozen_clock_us_for_test(now);
  static std::vector<uint8_t> payload(6000, 0x5A);
  {
    SendFlowImpl flow(1, first & 1 ? 7 : 0);
    flow.set_session(session);
    flow.set_timer(&world().timer());
    int messages = in.u8() % 64;
    for (int i = 0; i < messages; ++i) flow.write(payload.data(), 1 + static_cast<size_t>(i * 97) % 3000);
    flow.send_pass();
    int steps = 0;
    while (in.more() && steps++ < 256) {
      switch (in.u8() % 6) {
        case 0: {
          uint8_t mode = in.u8();
          uint32_t cumulative = value(in, mode & 1, 64);
          std::vector<protocol::AckRange> ranges(in.u8() % 8);
          for (protocol::AckRange& r : ranges) {
            r.first = value(in, mode & 2, 80);
            r.count = value(in, mode & 4, 20);
          }
          flow.on_range_ack((mode & 8) ? 0 : 65536, cumulative, &ranges);
          break;
        }
        case 1:
          flow.on_range_ack(65536, value(in, in.u8() & 1, 64), nullptr);
          break;
        case 2:
          now += in.u16() * 10;
          set_frozen_clock_us_for_test(now);
          flow.send_pass();
          break;
        case 3:
          now += in.u16() * 100;
          set_frozen_clock_us_for_test(now);
          flow.check_timeouts();
          break;
        case 4:
          flow.write(payload.data(), in.u16() % 6000);
          break;
        default:
          session->update_rtt(in.u16() + 1);
          break;
      }
      if (bbr_in_flight(flow.bbr()) != flow.in_flight_count()) abort();
      if (flow.last_sent_seq() > flow.queue_size() + flow.counters().cumulative_acked + flow.counters().range_acked)
        abort();
      if (flow.forward_seq() > flow.last_sent_seq()) abort();
    }
    flow.close();
  }
  set_frozen_clock_us_for_test(0);
  return 0;
}
