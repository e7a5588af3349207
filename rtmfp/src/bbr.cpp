// BBR congestion control for one send flow (see bbr.h for the units). The
// model follows the first published BBR: a windowed-maximum bandwidth filter
// over 10 rounds, a 10 s minimum-RTT filter, the Startup / Drain / ProbeBW /
// ProbeRTT state machine and long-term (policer) sampling. Rounds are timed
// by the RTT sample rather than counted in packets. A rate sample is the
// chunks delivered between a chunk's send and its acknowledgement, over the
// longer of the send and the acknowledgement intervals of that data (see
// BbrSendStamp): an acknowledgement that arrives right after another one
// measures the sender's rate, not the few microseconds between the two.
#include "rtmfp/src/bbr.h"

#include <atomic>
#include <new>

namespace rtmfp {
namespace {

// --- constants of the model ---

constexpr uint32_t kMss = 909;                // bytes per chunk in every byte conversion
constexpr uint32_t kSrtt8 = 200000;           // smoothed RTT × 8 (25 ms), initial pacing only
constexpr int kBwScale = 24;                  // bandwidth: chunks per µs scaled by 2^24
constexpr uint64_t kBwUnit = uint64_t{1} << kBwScale;
constexpr uint32_t kUnit = 256;               // gains: 256 = 1.0
constexpr uint32_t kHighGain = 739;           // 2885/1000 + 1/256: Startup, Drain cwnd
constexpr uint32_t kDrainGain = 88;           // 1000/2885: Drain pacing
constexpr uint32_t kCwndGain = 512;           // ProbeBW cwnd
constexpr uint32_t kCycleLen = 8;
constexpr uint32_t kPacingGainCycle[kCycleLen] = {320, 192, 256, 256, 256, 256, 256, 256};
constexpr uint32_t kCycleRand = 7;            // random start of the cycle: r in 0..6
constexpr uint32_t kBwWindowRounds = 10;      // bandwidth filter window
constexpr uint32_t kMinRttWindowUs = 10000000;  // min RTT expiry, 10 s
constexpr uint32_t kProbeRttDwellUs = 200000;   // ProbeRTT dwell, 200 ms
constexpr uint32_t kMinCwnd = 10;             // cwnd floor, ProbeRTT cwnd and in-flight target
constexpr uint32_t kInitCwnd = 10;            // no-RTT target, slow growth below 10 delivered
constexpr uint32_t kFullBwThresh = 320;       // Startup exits without 25 % growth ...
constexpr uint32_t kFullBwRounds = 3;         // ... for three rounds
constexpr uint32_t kLtMinRounds = 4;          // long-term interval: at least 4 rounds ...
constexpr uint32_t kLtMaxRounds = 16;         // ... at most 16
constexpr uint32_t kLtLossThresh = 50;        // loss ratio 50/256 marks a policed interval
constexpr uint32_t kLtBwRatio = 32;           // two intervals within 32/256 ...
constexpr uint32_t kLtBwDiffBytes = 500;      // ... or 500 B/s of each other: policed
constexpr uint32_t kLtUseRounds = 48;         // rounds paced at the long-term bandwidth
constexpr uint32_t kPacingBudgetCap = 65536;  // bytes a send pass may spend at most
constexpr uint32_t kSendPassUs = 2000;        // the send flow's pass interval
constexpr uint32_t kQuantumPasses = 3;        // window allowance: 3 passes' worth of sends
constexpr uint32_t kInitPacingFloor = 262144;  // bytes per second before the first rate
constexpr uint32_t kNoRtt = 0xFFFFFFFFu;

// --- modular time and saturating arithmetic ---

// a − b as a signed 32-bit difference: a is before b when it is negative.
int32_t time_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }
bool before(uint32_t a, uint32_t b) { return time_diff(a, b) < 0; }

uint64_t mul_sat(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint32_t clamp_u32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

uint32_t sub_floor(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

// Windowed running maximum kept as three (time, value) samples, best first:
// the best, the best since a quarter window after it, the best since half.
struct MaxSample {
  uint32_t t;
  uint32_t v;
};

struct WindowedMax {
  MaxSample s[3];

  uint32_t best() const { return s[0].v; }

  void reset(uint32_t t, uint32_t v) { s[0] = s[1] = s[2] = MaxSample{t, v}; }

  void update(uint32_t win, uint32_t t, uint32_t v) {
    const MaxSample val{t, v};
    if (v >= s[0].v || t - s[2].t > win) {  // a new maximum, or the window holds nothing
      reset(t, v);
      return;
    }
    if (v >= s[1].v) {
      s[2] = s[1] = val;
    } else if (v >= s[2].v) {
      s[2] = val;
    }
    // Age the samples: the best leaves after a window, the others are
    // refreshed so that the filter never holds three copies of old data.
    uint32_t dt = t - s[0].t;
    if (dt > win) {
      s[0] = s[1];
      s[1] = s[2];
      s[2] = val;
      if (t - s[0].t > win) {
        s[0] = s[1];
        s[1] = s[2];
        s[2] = val;
      }
    } else if (s[1].t == s[0].t && dt > win / 4) {
      s[2] = s[1] = val;
    } else if (s[2].t == s[1].t && dt > win / 2) {
      s[2] = val;
    }
  }
};

// One acknowledgement or loss event as the model sees it.
struct RateSample {
  uint32_t delivered;  // chunks acknowledged by this event (the cwnd's `acked`)
  int32_t interval_us;  // since the previous acknowledgement: times the rounds
  uint32_t sample_delivered;   // chunks delivered over the sample interval ...
  int32_t sample_interval_us;   // ... which is ≤ 0 when there is no rate sample
  int32_t rtt_us;
  uint32_t losses;
  uint32_t inflight;   // in flight after this event
  bool app_limited;
};

// Per-state generator for the random start of the gain cycle (xorshift32).
uint32_t mix32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x85EBCA6Bu;
  x ^= x >> 13;
  x *= 0xC2B2AE35u;
  x ^= x >> 16;
  return x;
}

// Distinguishes states created in the same microsecond; only a seed.
std::atomic<uint32_t> g_seed_counter{0};

}  // namespace

struct BbrState {
  // Transport part.
  uint32_t pacing_rate;  // bytes per second
  uint32_t in_flight;
  uint32_t cwnd;
  uint32_t delivered;    // totals, modulo 2^32: only differences are used ...
  uint32_t lost;         // ... apart from the "fewer than 10 delivered" check
  uint32_t last_send_time;
  uint32_t last_ack_time;  // latest event that acknowledged a chunk
  uint32_t delivered_time;   // the same, or a send with nothing in flight
  uint32_t first_sent_time;  // send time of the chunk delivered latest (ditto)
  uint32_t round_start_stamp;

  // Model part.
  uint32_t min_rtt_us;
  uint32_t min_rtt_stamp;
  uint32_t probe_rtt_done_stamp;  // 0 = not scheduled
  WindowedMax bw;
  uint32_t rtt_cnt;
  uint32_t cycle_stamp;
  BbrMode mode;
  bool round_start;
  bool restore_cwnd;
  bool probe_rtt_round_done;
  bool lt_is_sampling;
  bool lt_use_bw;
  uint32_t lt_rtt_cnt;
  uint32_t lt_bw;
  uint32_t lt_last_delivered;
  uint32_t lt_last_stamp;
  uint32_t lt_last_lost;
  uint32_t pacing_gain;
  uint32_t cwnd_gain;
  uint32_t full_bw_cnt;
  uint32_t cycle_idx;
  uint32_t prior_cwnd;
  uint32_t full_bw;
  uint32_t min_bw;
  uint32_t rng;
};

namespace {

bool full_bw_reached(const BbrState& s) { return s.full_bw_cnt >= kFullBwRounds; }

uint32_t max_bw(const BbrState& s) { return s.bw.best(); }

// Current bandwidth: the policer estimate while in use, else the filter's
// maximum; never below the floor.
uint32_t current_bw(const BbrState& s) {
  uint32_t bw = s.lt_use_bw ? s.lt_bw : max_bw(s);
  return bw < s.min_bw ? s.min_bw : bw;
}

// Bytes per second for a bandwidth and a gain, truncating at each step.
uint32_t rate_bytes_per_sec(uint32_t bw, uint32_t gain) {
  uint64_t rate = uint64_t{bw} * kMss * gain / kUnit;  // < 2^52
  return clamp_u32(mul_sat(rate, 1000000) >> kBwScale);
}

// Chunks for `gain` times the bandwidth-delay product, rounded up to even;
// the initial window while there is no RTT sample.
uint32_t target_cwnd(const BbrState& s, uint32_t bw, uint32_t gain) {
  if (s.min_rtt_us == kNoRtt) return kInitCwnd;
  uint64_t w = mul_sat(uint64_t{bw} * s.min_rtt_us, gain) / kUnit;
  uint64_t cwnd = w / kBwUnit + (w % kBwUnit != 0 ? 1 : 0);
  cwnd = (cwnd + 1) & ~uint64_t{1};
  return cwnd > UINT32_MAX - 1 ? UINT32_MAX - 1 : static_cast<uint32_t>(cwnd);
}

// Chunks one send pass spends at the current pacing rate, 2 to 72. Sends
// go out per pass, not one by one: on a path whose RTT is shorter than a
// pass the window must hold a few passes' worth, or it, not the path,
// limits the rate (the quantization budget of the published BBR).
uint32_t send_quantum(const BbrState& s) {
  uint64_t bytes = uint64_t{s.pacing_rate} * kSendPassUs / 1000000;
  if (bytes > kPacingBudgetCap) bytes = kPacingBudgetCap;
  uint32_t chunks = static_cast<uint32_t>(bytes / kMss);
  return chunks < 2 ? 2 : chunks;
}

void set_pacing_rate(BbrState& s, uint32_t bw, uint32_t gain) {
  uint32_t rate = rate_bytes_per_sec(bw, gain);
  if (s.mode != BbrMode::kStartup || rate > s.pacing_rate) s.pacing_rate = rate;
}

uint32_t next_random(BbrState& s) {
  uint32_t x = s.rng;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  s.rng = x;
  return x;
}

void reset_startup_mode(BbrState& s) {
  s.mode = BbrMode::kStartup;
  s.pacing_gain = kHighGain;
  s.cwnd_gain = kHighGain;
}

void advance_cycle_phase(BbrState& s) {
  s.cycle_idx = (s.cycle_idx + 1) % kCycleLen;
  s.cycle_stamp = s.last_ack_time;
  // The policer estimate is paced at 1.0 whatever the phase.
  s.pacing_gain = s.lt_use_bw ? kUnit : kPacingGainCycle[s.cycle_idx];
}

// Enters ProbeBW at a random phase other than the 3/4 one.
void reset_probe_bw_mode(BbrState& s) {
  s.mode = BbrMode::kProbeBw;
  s.pacing_gain = kUnit;
  s.cwnd_gain = kCwndGain;
  uint32_t r = static_cast<uint32_t>((uint64_t{next_random(s)} * kCycleRand) >> 32);
  s.cycle_idx = kCycleLen - 1 - r;
  advance_cycle_phase(s);
}

// After ProbeRTT: back to Startup unless the pipe was ever found full.
void reset_mode(BbrState& s) { full_bw_reached(s) ? reset_probe_bw_mode(s) : reset_startup_mode(s); }

// --- long-term (policer) sampling ---

void reset_lt_interval(BbrState& s) {
  s.lt_last_stamp = s.last_ack_time;
  s.lt_last_delivered = s.delivered;
  s.lt_last_lost = s.lost;
  s.lt_rtt_cnt = 0;
}

void reset_lt_sampling(BbrState& s) {
  s.lt_bw = 0;
  s.lt_use_bw = false;
  s.lt_is_sampling = false;
  reset_lt_interval(s);
}

// Two lossy intervals in a row with about the same delivery rate mean a
// policer: use their mean as the bandwidth.
void lt_interval_done(BbrState& s, uint32_t bw) {
  if (s.lt_bw != 0) {
    uint32_t diff = bw > s.lt_bw ? bw - s.lt_bw : s.lt_bw - bw;
    if (uint64_t{diff} * kUnit <= uint64_t{kLtBwRatio} * s.lt_bw ||
        rate_bytes_per_sec(diff, kUnit) <= kLtBwDiffBytes) {
      s.lt_bw = static_cast<uint32_t>((uint64_t{bw} + s.lt_bw) / 2);
      s.lt_use_bw = true;
      s.pacing_gain = kUnit;
      s.lt_rtt_cnt = 0;
      return;
    }
  }
  s.lt_bw = bw;
  reset_lt_interval(s);
}

void lt_bw_sampling(BbrState& s, const RateSample& rs) {
  if (s.lt_use_bw) {  // in use: ends after 48 rounds of ProbeBW
    if (s.mode == BbrMode::kProbeBw && s.round_start && ++s.lt_rtt_cnt >= kLtUseRounds) {
      reset_lt_sampling(s);
      reset_probe_bw_mode(s);
    }
    return;
  }
  if (!s.lt_is_sampling) {  // intervals start at a loss
    if (rs.losses == 0) return;
    reset_lt_interval(s);
    s.lt_is_sampling = true;
  }
  if (rs.app_limited) {  // an app-limited rate says nothing about a policer
    reset_lt_sampling(s);
    return;
  }
  if (s.round_start) ++s.lt_rtt_cnt;
  if (s.lt_rtt_cnt < kLtMinRounds) return;
  if (s.lt_rtt_cnt > kLtMaxRounds) {
    reset_lt_sampling(s);
    return;
  }
  // The interval ends at a loss once the loss ratio is high enough.
  if (rs.losses == 0) return;
  uint32_t lost = s.lost - s.lt_last_lost;
  uint32_t delivered = s.delivered - s.lt_last_delivered;
  if (delivered == 0 || uint64_t{lost} * kUnit < uint64_t{kLtLossThresh} * delivered) return;
  int32_t t = time_diff(s.last_ack_time, s.lt_last_stamp);
  if (t <= 0) return;
  lt_interval_done(s, clamp_u32((uint64_t{delivered} << kBwScale) / static_cast<uint32_t>(t)));
}

// --- the model, steps M1 to M5 ---

// M1: round trips, long-term sampling and the bandwidth filter.
void update_bw(BbrState& s, const RateSample& rs, uint32_t now) {
  s.round_start = false;
  if (rs.interval_us <= 0) return;  // no rate sample (delivered is never negative here)
  if (!before(now, s.round_start_stamp + static_cast<uint32_t>(rs.rtt_us))) {
    s.round_start_stamp = now;
    ++s.rtt_cnt;
    s.round_start = true;
  }
  lt_bw_sampling(s, rs);
  if (rs.sample_interval_us <= 0) return;
  uint32_t bw =
      clamp_u32((uint64_t{rs.sample_delivered} << kBwScale) / static_cast<uint32_t>(rs.sample_interval_us));
  if (!rs.app_limited || bw >= max_bw(s)) s.bw.update(kBwWindowRounds, s.rtt_cnt, bw);
}

// M2: ProbeBW gain cycling.
bool is_next_cycle_phase(const BbrState& s, const RateSample& rs) {
  int32_t elapsed = time_diff(s.last_ack_time, s.cycle_stamp);
  bool full_length = static_cast<uint32_t>(elapsed > 0 ? elapsed : 1000) > s.min_rtt_us;
  if (s.pacing_gain == kUnit) return full_length;
  if (s.pacing_gain > kUnit) {  // probing: until a loss or the queue it meant to build
    return full_length &&
           (rs.losses > 0 || rs.inflight >= target_cwnd(s, max_bw(s), s.pacing_gain));
  }
  // Draining: as soon as the queue is gone.
  return full_length || rs.inflight <= target_cwnd(s, max_bw(s), kUnit);
}

void update_cycle_phase(BbrState& s, const RateSample& rs) {
  if (s.mode == BbrMode::kProbeBw && !s.lt_use_bw && is_next_cycle_phase(s, rs)) advance_cycle_phase(s);
}

// M3: Startup has filled the pipe after three rounds without 25 % growth.
void check_full_bw_reached(BbrState& s, const RateSample& rs) {
  if (full_bw_reached(s) || !s.round_start || rs.app_limited) return;
  if (max_bw(s) >= uint64_t{s.full_bw} * kFullBwThresh / kUnit) {
    s.full_bw = max_bw(s);
    s.full_bw_cnt = 0;
    return;
  }
  ++s.full_bw_cnt;
}

// M4: Drain the Startup queue, then probe.
void check_drain(BbrState& s) {
  if (s.mode == BbrMode::kStartup && full_bw_reached(s)) {
    s.mode = BbrMode::kDrain;
    s.pacing_gain = kDrainGain;
    s.cwnd_gain = kHighGain;
  }
  if (s.mode == BbrMode::kDrain && s.in_flight <= target_cwnd(s, max_bw(s), kUnit)) reset_probe_bw_mode(s);
}

// M5: the minimum-RTT filter; when it expires, ProbeRTT drains the queue for
// at least 200 ms and one round to measure the path again.
void update_min_rtt(BbrState& s, const RateSample& rs, uint32_t now) {
  bool expired = before(s.min_rtt_stamp + kMinRttWindowUs, now);
  if (rs.rtt_us >= 0 && (static_cast<uint32_t>(rs.rtt_us) <= s.min_rtt_us || expired)) {
    s.min_rtt_us = static_cast<uint32_t>(rs.rtt_us);
    s.min_rtt_stamp = now;
  }
  if (expired && s.mode != BbrMode::kProbeRtt) {
    s.mode = BbrMode::kProbeRtt;
    s.pacing_gain = kUnit;
    s.cwnd_gain = kUnit;
    s.prior_cwnd = s.cwnd;
    s.probe_rtt_done_stamp = 0;
  }
  if (s.mode != BbrMode::kProbeRtt) return;
  if (s.probe_rtt_done_stamp == 0 && s.in_flight <= kMinCwnd) {
    s.probe_rtt_done_stamp = now + kProbeRttDwellUs;
    if (s.probe_rtt_done_stamp == 0) s.probe_rtt_done_stamp = 1;  // 0 means "not scheduled"
    s.probe_rtt_round_done = false;
    s.round_start_stamp = now;
  } else if (s.probe_rtt_done_stamp != 0) {
    if (s.round_start) s.probe_rtt_round_done = true;
    if (s.probe_rtt_round_done && before(s.probe_rtt_done_stamp, now)) {
      s.min_rtt_stamp = now;
      s.restore_cwnd = true;
      reset_mode(s);
    }
  }
}

// M8: the congestion window.
void set_cwnd(BbrState& s, const RateSample& rs, uint32_t bw, uint32_t gain) {
  uint32_t acked = rs.delivered;
  if (acked == 0) return;  // a pure loss event moves only in_flight and the model
  uint64_t c = s.cwnd;
  if (rs.losses > 0) c = c > rs.losses ? c - rs.losses : 1;
  if (s.restore_cwnd) {
    if (c < s.prior_cwnd) c = s.prior_cwnd;
    s.restore_cwnd = false;
  }
  uint32_t target = target_cwnd(s, bw, gain);
  if (s.min_rtt_us != kNoRtt) target = clamp_u32(uint64_t{target} + kQuantumPasses * send_quantum(s));
  if (full_bw_reached(s)) {
    c = c + acked < target ? c + acked : target;
  } else if (c < target || s.delivered < kInitCwnd) {
    c += acked;
  }
  s.cwnd = c < kMinCwnd ? kMinCwnd : clamp_u32(c);
  if (s.mode == BbrMode::kProbeRtt && s.cwnd > kMinCwnd) s.cwnd = kMinCwnd;
}

}  // namespace

BbrState* bbr_create(uint32_t now) {
  BbrState* s = new (std::nothrow) BbrState{};  // zero-filled
  if (s == nullptr) return nullptr;
  s->cwnd = kInitCwnd;
  s->round_start_stamp = now;
  s->min_rtt_us = kNoRtt;
  s->min_rtt_stamp = now;
  s->bw.reset(0, 0);
  // The bandwidth floor: about 256 KiB/s.
  s->min_bw = static_cast<uint32_t>((kBwUnit / kMss) * 1024 / 1000000 * 256);
  s->rng = mix32(now ^ mix32(g_seed_counter.fetch_add(1, std::memory_order_relaxed)));
  if (s->rng == 0) s->rng = 0x9E3779B9u;
  // Initial pacing: the window over the fixed smoothed RTT, at the high gain.
  uint32_t srtt = kSrtt8 / 8 != 0 ? kSrtt8 / 8 : 1000;
  uint32_t bw0 = static_cast<uint32_t>(uint64_t{s->cwnd} * kBwUnit / srtt);
  s->pacing_rate = kInitPacingFloor;
  reset_startup_mode(*s);
  set_pacing_rate(*s, bw0, kHighGain);
  reset_lt_sampling(*s);
  return s;
}

void bbr_destroy(BbrState* state) { delete state; }

uint32_t bbr_send_quota(BbrState* state, uint32_t now) {
  if (state->in_flight >= state->cwnd) return 0;
  // The budget grows with the time since the last send, up to the cap. The
  // difference is taken unsigned so that a long pause never reads as negative.
  uint64_t budget = uint64_t{now - state->last_send_time} * state->pacing_rate / 1000000;
  if (budget > kPacingBudgetCap) budget = kPacingBudgetCap;
  uint32_t chunks = static_cast<uint32_t>(budget / kMss);
  uint32_t room = state->cwnd - state->in_flight;
  return chunks < room ? chunks : room;
}

BbrSendStamp bbr_stamp_send(BbrState* state, uint32_t now) {
  if (state->in_flight == 0) {
    state->delivered_time = now;
    state->first_sent_time = now;
  }
  return BbrSendStamp{now, state->delivered, state->delivered_time, state->first_sent_time};
}

void bbr_on_sent(BbrState* state, uint32_t n, uint32_t now) {
  state->in_flight = clamp_u32(uint64_t{state->in_flight} + n);
  state->last_send_time = now;
}

void bbr_on_ack(BbrState* state, uint32_t now, int32_t rtt_us, uint32_t acked, uint32_t losses,
                bool app_limited, const BbrSendStamp* newest) {
  BbrState& s = *state;
  s.in_flight = sub_floor(s.in_flight, acked);
  int32_t interval = time_diff(now, s.last_ack_time);
  if (acked > 0) s.last_ack_time = now;
  s.in_flight = sub_floor(s.in_flight, losses);
  s.delivered += acked;
  s.lost += losses;
  uint32_t sample_delivered = 0;
  int32_t sample_interval = 0;
  if (acked > 0 && newest != nullptr) {
    sample_delivered = s.delivered - newest->delivered;
    int32_t send_elapsed = time_diff(newest->sent_at, newest->first_sent_at);
    int32_t ack_elapsed = time_diff(now, newest->delivered_at);
    sample_interval = send_elapsed > ack_elapsed ? send_elapsed : ack_elapsed;
    // Shorter than the minimum RTT, the chunk was acknowledged for an earlier
    // transmission than the one stamped: no sample.
    if (sample_interval > 0 && s.min_rtt_us != kNoRtt && static_cast<uint32_t>(sample_interval) < s.min_rtt_us)
      sample_interval = 0;
    s.delivered_time = now;
    s.first_sent_time = newest->sent_at;
  }
  const RateSample rs{acked, interval, sample_delivered, sample_interval, rtt_us, losses, s.in_flight, app_limited};

  update_bw(s, rs, now);
  update_cycle_phase(s, rs);
  check_full_bw_reached(s, rs);
  check_drain(s);
  update_min_rtt(s, rs, now);

  uint32_t bw = current_bw(s);
  set_pacing_rate(s, bw, s.pacing_gain);
  set_cwnd(s, rs, bw, s.cwnd_gain);
}

void bbr_add_in_flight(BbrState* state, int64_t delta) {
  if (delta >= 0) {
    state->in_flight = clamp_u32(uint64_t{state->in_flight} + static_cast<uint64_t>(delta));
  } else {
    uint64_t down = static_cast<uint64_t>(-(delta + 1)) + 1;  // |delta|, also for INT64_MIN
    state->in_flight = down >= state->in_flight ? 0 : state->in_flight - static_cast<uint32_t>(down);
  }
}

uint32_t bbr_in_flight(const BbrState* state) { return state->in_flight; }
uint32_t bbr_cwnd(const BbrState* state) { return state->cwnd; }
uint32_t bbr_pacing_rate(const BbrState* state) { return state->pacing_rate; }
uint32_t bbr_min_rtt(const BbrState* state) { return state->min_rtt_us; }

uint32_t bbr_bw_pps(const BbrState* state) {
  return static_cast<uint32_t>((uint64_t{current_bw(*state)} * 1000000) >> kBwScale);
}

BbrMode bbr_mode(const BbrState* state) { return state->mode; }
uint32_t bbr_pacing_gain(const BbrState* state) { return state->pacing_gain; }
uint32_t bbr_cwnd_gain(const BbrState* state) { return state->cwnd_gain; }
uint32_t bbr_cycle_index(const BbrState* state) { return state->cycle_idx; }
bool bbr_full_bw_reached(const BbrState* state) { return full_bw_reached(*state); }
bool bbr_long_term_bw_in_use(const BbrState* state) { return state->lt_use_bw; }

}  // namespace rtmfp
