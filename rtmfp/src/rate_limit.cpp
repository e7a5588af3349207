/*
 * Decides whether one more RHello may go out and when a repeated log line is due. Admission
 * settles the limiter's time, forgets refilled hosts, then tests the host's bucket before charging
 * the total. The host table and its time-ordered index must change together.
 */
#include "rtmfp/src/rate_limit.h"

#include <algorithm>
#include <limits>

namespace rtmfp {

void TokenBucket::refill(int64_t now_us, uint32_t rate, uint32_t burst) {
  const int64_t full = int64_t{std::max<uint32_t>(burst, 1)} * kScale;
  if (!started_) {
    started_ = true;
    tokens_ = full;
  } else if (now_us > last_us_ && tokens_ < full && rate > 0) {
    int64_t elapsed = now_us - last_us_;
    // Past the time to fill up, elapsed × rate could overflow: cut it there.
    int64_t fill_us = (full - tokens_) / rate + 1;
    tokens_ = std::min(full, tokens_ + std::min(elapsed, fill_us) * int64_t{rate});
  }
  tokens_ = std::min(tokens_, full);  // the burst may have been lowered
  last_us_ = now_us;
}

int64_t TokenBucket::full_at_us(uint32_t rate, uint32_t burst) const {
  const int64_t full = int64_t{std::max<uint32_t>(burst, 1)} * kScale;
  if (tokens_ >= full) return last_us_;
  if (rate == 0) return std::numeric_limits<int64_t>::max();
  // Rounds up so the bucket is really full by then: 1000000 missing at rate 3 gives 333334 us,
  // since 333333 leaves it one short.
  return last_us_ + (full - tokens_ + rate - 1) / rate;
}

RHelloLimiter::Verdict RHelloLimiter::admit(std::string_view host, int64_t now_us,
                                            const RHelloLimits& limits) {
  now_us = advance(now_us);
  forget_full_buckets(now_us);
  const bool per_host = limits.address_rate > 0;
  auto it = hosts_.end();
  if (per_host) {
    it = hosts_.find(host);
    if (it != hosts_.end()) {
      it->second.bucket.refill(now_us, limits.address_rate, limits.address_burst);
      // Returning here keeps full_at right: under unchanged limits a refill moves tokens and time
      // together, not the moment of being full.
      if (!it->second.bucket.has_token()) return Verdict::kHostLimited;
    } else if (hosts_.size() >= kMaxHosts) {
      return Verdict::kHostTableFull;
    }
  }
  if (limits.total_rate > 0) {
    total_.refill(now_us, limits.total_rate, limits.total_burst);
    if (!total_.has_token()) return Verdict::kTotalLimited;
    total_.take();
  }
  if (per_host) {
    if (it == hosts_.end()) {
      // Added only after the total has passed, so a refused new host takes no slot.
      it = hosts_.emplace(std::string(host), Host{}).first;
      it->second.bucket.refill(now_us, limits.address_rate, limits.address_burst);
    } else {
      // A leftover entry would make forget_full_buckets drop the host too early.
      full_at_.erase(it->second.full_at);
    }
    it->second.bucket.take();
    it->second.full_at =
        full_at_.emplace(it->second.bucket.full_at_us(limits.address_rate, limits.address_burst), it->first);
  }
  return Verdict::kSend;
}

int64_t RHelloLimiter::advance(int64_t now_us) {
  if (now_us >= last_now_us_) {
    last_now_us_ = now_us;
  } else if (last_now_us_ - now_us > kClockStepBackUs) {
    // The times kept mean nothing after such a step: start over rather
    // than leave hosts limited (or the table full) until the clock is back.
    hosts_.clear();
    full_at_.clear();
    total_ = TokenBucket();
    last_now_us_ = now_us;
  }
  return last_now_us_;
}

void RHelloLimiter::forget_full_buckets(int64_t now_us) {
  while (!full_at_.empty() && full_at_.begin()->first <= now_us) {
    // The host goes first, because its key is read from the index entry erased next.
    hosts_.erase(full_at_.begin()->second);
    full_at_.erase(full_at_.begin());
  }
}

void RHelloLimiter::clear() {
  hosts_.clear();
  full_at_.clear();
  total_ = TokenBucket();
  last_now_us_ = std::numeric_limits<int64_t>::min();
}

bool LogThrottle::due(int64_t now_us, uint64_t* count) {
  ++count_;
  // Testing both differences lets a line out when the clock went back a whole interval or more,
  // instead of silencing it.
  if (logged_ && now_us - last_us_ < interval_us_ && last_us_ - now_us < interval_us_) return false;
  logged_ = true;
  last_us_ = now_us;
  *count = count_;
  count_ = 0;
  return true;
}

// Cuts at the last colon, so "[::1]:80" gives "[::1]"; the result points into the caller's text.
std::string_view host_of(std::string_view address) {
  size_t colon = address.rfind(':');
  return colon == std::string_view::npos ? address : address.substr(0, colon);
}

}  // namespace rtmfp
