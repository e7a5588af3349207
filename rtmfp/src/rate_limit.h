// Limits on the answers this endpoint gives to unauthenticated handshake
// chunks. An RHello is larger than the IHello that asks for it and goes to
// an address nobody has proven to own, so without a limit the endpoint is a
// reflector (RFC 7016 §5: guard against excessive resource use). Token
// buckets: one per destination host and one for all destinations together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include "rtmfp/config.h"

namespace rtmfp {

// `rate` tokens a second, at most `burst` held. Tokens are counted in
// millionths, so that a refill is exactly elapsed microseconds × rate.
// A bucket starts full at its first refill.
class TokenBucket {
 public:
  static constexpr int64_t kScale = 1000000;

  // Adds what `rate` gave since the previous refill, up to `burst` (at least
  // 1). A clock that went back adds nothing and restarts from `now_us`.
  void refill(int64_t now_us, uint32_t rate, uint32_t burst);
  bool has_token() const { return tokens_ >= kScale; }
  void take() { tokens_ -= kScale; }
  // When the bucket is full again at `rate`; needs a refill first.
  int64_t full_at_us(uint32_t rate, uint32_t burst) const;

 private:
  bool started_ = false;
  int64_t tokens_ = 0;
  int64_t last_us_ = 0;
};


class RHelloLimiter {
 public:
  // Hosts with a bucket that is not full. A full bucket is the same as none
  // and is forgotten; with this many hosts busy, a new host is refused.
  static constexpr size_t kMaxHosts = 1024;

  enum class Verdict { kSend, kHostLimited, kHostTableFull, kTotalLimited };

  // A clock that goes back by less than this stands still for the limiter;
  // by more, every bucket starts over.
  static constexpr int64_t kClockStepBackUs = 1000000;

  // Whether one more RHello may go to `host` at `now_us`; when it may, the
  // tokens are taken from both buckets. A refused RHello takes none.
  Verdict admit(std::string_view host, int64_t now_us, const RHelloLimits& limits);
  size_t host_count() const { return hosts_.size(); }
  void clear();

 private:
  struct Host {
    TokenBucket bucket;
    std::multimap<int64_t, std::string>::iterator full_at;
  };
  // The limiter's time: `now_us`, never before the previous one.
  int64_t advance(int64_t now_us);
  void forget_full_buckets(int64_t now_us);

  std::map<std::string, Host, std::less<>> hosts_;
  std::multimap<int64_t, std::string> full_at_;  // when each host's bucket is full again
  TokenBucket total_;
  int64_t last_now_us_ = std::numeric_limits<int64_t>::min();
};

// Lets a repeated log line out at most once per interval and counts the
// occurrences in between. A clock that went back by less than the interval
// counts as no time passed.
class LogThrottle {
 public:
  explicit LogThrottle(int64_t interval_us) : interval_us_(interval_us) {}
  // Counts one occurrence. True when a line is due; `*count` is then the
  // number of occurrences it covers (this one included).
  bool due(int64_t now_us, uint64_t* count);

 private:
  int64_t interval_us_;
  bool logged_ = false;
  int64_t last_us_ = 0;
  uint64_t count_ = 0;
};

// The host part of "a.b.c.d:port" (the whole text when it has no ':').
std::string_view host_of(std::string_view address);

}  // namespace rtmfp
