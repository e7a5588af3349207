// SendFlowImpl::OnRangeAck with arbitrary acknowledgements against a flow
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

uint32_t Value(Input& in, bool absolute, uint32_t smallRange) {
  return absolute ? in.u32() : in.u8() % smallRange;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  Input in{data, size};
  uint8_t first = in.u8();
  setFrozenClockUsForTest(0);
  SessionImpl* session = world().KeyedSession((first & 2) != 0);
  session->SetErto(SessionImpl::kInitialErtoMs);
  int64_t now = kClockBase;
  setFrozenClockUsForTest(now);
  static std::vector<uint8_t> payload(6000, 0x5A);
  {
    SendFlowImpl flow(1, first & 1 ? 7 : 0);
    flow.setSession(session);
    flow.setTimer(&world().timer());
    int messages = in.u8() % 64;
    for (int i = 0; i < messages; ++i) flow.Write(payload.data(), 1 + static_cast<size_t>(i * 97) % 3000);
    flow.SendPass();
    int steps = 0;
    while (in.more() && steps++ < 256) {
      switch (in.u8() % 6) {
        case 0: {
          uint8_t mode = in.u8();
          uint32_t cumulative = Value(in, mode & 1, 64);
          std::vector<protocol::AckRange> ranges(in.u8() % 8);
          for (protocol::AckRange& r : ranges) {
            r.first = Value(in, mode & 2, 80);
            r.count = Value(in, mode & 4, 20);
          }
          flow.OnRangeAck((mode & 8) ? 0 : 65536, cumulative, &ranges);
          break;
        }
        case 1:
          flow.OnRangeAck(65536, Value(in, in.u8() & 1, 64), nullptr);
          break;
        case 2:
          now += in.u16() * 10;
          setFrozenClockUsForTest(now);
          flow.SendPass();
          break;
        case 3:
          now += in.u16() * 100;
          setFrozenClockUsForTest(now);
          flow.CheckTimeouts();
          break;
        case 4:
          flow.Write(payload.data(), in.u16() % 6000);
          break;
        default:
          session->UpdateRtt(in.u16() + 1);
          break;
      }
      if (bbr_in_flight(flow.Bbr()) != flow.InFlightCount()) abort();
      if (flow.LastSentSeq() > flow.QueueSize() + flow.Counters().cumulativeAcked + flow.Counters().rangeAcked)
        abort();
      if (flow.ForwardSeq() > flow.LastSentSeq()) abort();
    }
    flow.Close();
  }
  setFrozenClockUsForTest(0);
  return 0;
}
