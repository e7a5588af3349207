// BBR congestion control for one send flow: the first published version of
// the bottleneck-bandwidth and round-trip-time model, counting chunks
// instead of TCP segments, in fixed-point integer arithmetic (bandwidth in
// chunks per microsecond scaled by 2^24, gains scaled by 256).
//
// Time is passed in by the caller: `now` is the low 32 bits of the stack's
// microsecond clock (now_us), compared modulo 2^32. The send flow passes the
// real clock; tests pass the times they want.
#pragma once

#include <cstdint>

namespace rtmfp {

struct BbrState;

// A new state in Startup; null only when out of memory.
BbrState* bbr_create(uint32_t now);
void bbr_destroy(BbrState* state);

// What the model knew when a chunk was sent, kept with the chunk and handed
// back with its acknowledgement: the delivery-rate sample of that
// acknowledgement spans from this point to the acknowledgement, over the
// longer of the send and the acknowledgement intervals, so that a burst of
// compressed acknowledgements never claims more than the rate at which the
// data was sent.
struct BbrSendStamp {
  uint32_t sent_at = 0;       // when the chunk went out
  uint32_t delivered = 0;    // chunks delivered before it went out (modulo 2^32)
  uint32_t delivered_at = 0;  // when the latest of those was acknowledged
  uint32_t first_sent_at = 0;  // when the latest of those had been sent
};

// The stamp of a chunk sent at `now`. With nothing in flight the intervals
// start at `now`, so that an idle time never dilutes a sample.
BbrSendStamp bbr_stamp_send(BbrState* state, uint32_t now);

// Chunks that may be sent at `now`: bounded by the congestion window and by
// the pacing budget accumulated since the last send (at most 65536 bytes).
uint32_t bbr_send_quota(BbrState* state, uint32_t now);
// `n` chunks went out at `now`.
void bbr_on_sent(BbrState* state, uint32_t n, uint32_t now);
// One acknowledgement or loss event: `rtt_us` is the session's latest RTT
// sample, `acked` the chunks newly acknowledged, `losses` the chunks newly
// declared lost, `app_limited` true when the sender has nothing more queued,
// `newest` the stamp of the latest-sent chunk among the `acked` ones (null
// when nothing was acknowledged: no rate sample).
void bbr_on_ack(BbrState* state, uint32_t now, int32_t rtt_us, uint32_t acked, uint32_t losses,
                bool app_limited, const BbrSendStamp* newest);
// Adds a signed correction to the in-flight count (never below 0).
void bbr_add_in_flight(BbrState* state, int64_t delta);

uint32_t bbr_in_flight(const BbrState* state);
uint32_t bbr_cwnd(const BbrState* state);
uint32_t bbr_pacing_rate(const BbrState* state);  // bytes per second
uint32_t bbr_min_rtt(const BbrState* state);      // µs; all ones before a sample
uint32_t bbr_bw_pps(const BbrState* state);       // current bandwidth, chunks per second

// Read-only views of the model, for tests and log lines.
enum class BbrMode : uint8_t { kStartup = 0, kDrain = 1, kProbeBw = 2, kProbeRtt = 3 };
BbrMode bbr_mode(const BbrState* state);
uint32_t bbr_pacing_gain(const BbrState* state);  // scaled by 256 (256 = 1.0)
uint32_t bbr_cwnd_gain(const BbrState* state);    // scaled by 256
uint32_t bbr_cycle_index(const BbrState* state);  // ProbeBW gain-cycle phase, 0..7
bool bbr_full_bw_reached(const BbrState* state);  // Startup saw three rounds without growth
bool bbr_long_term_bw_in_use(const BbrState* state);  // paced at the policer estimate

}  // namespace rtmfp
