/*
 * Decides whether one more answer may go to a host, with token buckets counted in millionths.
 * Admit moves the limiter's clock, forgets hosts whose buckets have filled by then, checks the
 * host's bucket and the shared one, and takes from them only when nothing refuses. Every entry in
 * hosts_ has one partner in fullAt_, so the two maps must change together.
 */
#include "rtmfp/src/rate_limit.h"

#include <algorithm>
#include <limits>

namespace rtmfp {

void TokenBucket::Refill(int64_t nowUs, uint32_t rate, uint32_t burst) {
  const int64_t full = int64_t{std::max<uint32_t>(burst, 1)} * kScale;
  if (!started_) {
    started_ = true;
    tokens_ = full;
  } else if (nowUs > lastUs_ && tokens_ < full && rate > 0) {
    int64_t elapsed = nowUs - lastUs_;
    // Past the time to fill up, elapsed × rate could overflow: cut it there.
    int64_t fillUs = (full - tokens_) / rate + 1;
    // With rate 2, burst 5 and an empty bucket, fillUs is 2,500,001: an hour's wait adds
    // 5,000,002, and the outer min trims that to 5,000,000.
    tokens_ = std::min(full, tokens_ + std::min(elapsed, fillUs) * int64_t{rate});
  }
  tokens_ = std::min(tokens_, full);  // the burst may have been lowered
  lastUs_ = nowUs;
}

int64_t TokenBucket::FullAtUs(uint32_t rate, uint32_t burst) const {
  const int64_t full = int64_t{std::max<uint32_t>(burst, 1)} * kScale;
  if (tokens_ >= full) return lastUs_;
  if (rate == 0) return std::numeric_limits<int64_t>::max();
  // Rounded up, or the bucket would be forgotten just short of full: 1,000,000 missing at rate 3
  // takes 333,334 µs, not 333,333.
  return lastUs_ + (full - tokens_ + rate - 1) / rate;
}

RHelloLimiter::Verdict RHelloLimiter::Admit(std::string_view host, int64_t nowUs,
                                            const RHelloLimits& limits) {
  nowUs = Advance(nowUs);
  ForgetFullBuckets(nowUs);
  const bool perHost = limits.addressRate > 0;
  auto it = hosts_.end();
  if (perHost) {
    it = hosts_.find(host);
    if (it != hosts_.end()) {
      it->second.bucket.Refill(nowUs, limits.addressRate, limits.addressBurst);
      if (!it->second.bucket.HasToken()) return Verdict::kHostLimited;
    } else if (hosts_.size() >= kMaxHosts) {
      return Verdict::kHostTableFull;
    }
  }
  if (limits.totalRate > 0) {
    total_.Refill(nowUs, limits.totalRate, limits.totalBurst);
    if (!total_.HasToken()) return Verdict::kTotalLimited;
    total_.Take();
  }
  if (perHost) {
    // A new host gets its entry only here, past the total limit, so refused answers do not fill
    // the table.
    if (it == hosts_.end()) {
      it = hosts_.emplace(std::string(host), Host{}).first;
      it->second.bucket.Refill(nowUs, limits.addressRate, limits.addressBurst);
    } else {
      // The old time has to go first, or ForgetFullBuckets would drop the host while its bucket is
      // still short of tokens.
      fullAt_.erase(it->second.fullAt);
    }
    it->second.bucket.Take();
    it->second.fullAt =
        fullAt_.emplace(it->second.bucket.FullAtUs(limits.addressRate, limits.addressBurst), it->first);
  }
  return Verdict::kSend;
}

int64_t RHelloLimiter::Advance(int64_t nowUs) {
  if (nowUs >= lastNowUs_) {
    lastNowUs_ = nowUs;
  } else if (lastNowUs_ - nowUs > kClockStepBackUs) {
    // The times kept mean nothing after such a step: start over rather
    // than leave hosts limited (or the table full) until the clock is back.
    hosts_.clear();
    fullAt_.clear();
    total_ = TokenBucket();
    lastNowUs_ = nowUs;
  }
  return lastNowUs_;
}

void RHelloLimiter::ForgetFullBuckets(int64_t nowUs) {
  while (!fullAt_.empty() && fullAt_.begin()->first <= nowUs) {
    hosts_.erase(fullAt_.begin()->second);
    fullAt_.erase(fullAt_.begin());
  }
}

void RHelloLimiter::Clear() {
  hosts_.clear();
  fullAt_.clear();
  total_ = TokenBucket();
  lastNowUs_ = std::numeric_limits<int64_t>::min();
}

bool LogThrottle::Due(int64_t nowUs, uint64_t* count) {
  ++count_;
  // Both directions are tested, so a clock set back by a whole interval or more makes a line due
  // instead of silencing the log.
  if (logged_ && nowUs - lastUs_ < intervalUs_ && lastUs_ - nowUs < intervalUs_) return false;
  logged_ = true;
  lastUs_ = nowUs;
  *count = count_;
  count_ = 0;
  return true;
}

std::string_view HostOf(std::string_view address) {
  size_t colon = address.rfind(':');
  return colon == std::string_view::npos ? address : address.substr(0, colon);
}

}  // namespace rtmfp
