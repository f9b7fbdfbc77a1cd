#include "server/token_bucket.h"

#include <algorithm>

namespace talvox::server {

TokenBucket::TokenBucket(double ratePerSecond, double burst)
    : rate_(std::max(0.0, ratePerSecond)), burst_(std::max(0.0, burst)), tokens_(burst_) {}

double TokenBucket::Level(std::int64_t nowNanos) const {
  if (!started_ || nowNanos <= last_) return tokens_;
  double elapsed = static_cast<double>(nowNanos - last_) / 1e9;
  return std::min(burst_, tokens_ + elapsed * rate_);
}

void TokenBucket::refill(std::int64_t nowNanos) {
  tokens_ = Level(nowNanos);
  // A clock read on another thread may lag a little; time never runs backwards here.
  if (!started_ || nowNanos > last_) last_ = nowNanos;
  started_ = true;
}

bool TokenBucket::Take(double cost, std::int64_t nowNanos) {
  refill(nowNanos);
  if (tokens_ < cost) return false;
  tokens_ -= cost;
  return true;
}

}  // namespace talvox::server
