#pragma once

// A token bucket: `rate` tokens a second flow in, at most `burst` are kept,
// and every use takes its cost. Not thread-safe; the owner locks.

#include <cstdint>

namespace talvox::server {

class TokenBucket {
 public:
  // Starts full.
  TokenBucket(double ratePerSecond, double burst);

  // Takes `cost` tokens when that many are there; false (and nothing taken) otherwise.
  bool Take(double cost, std::int64_t nowNanos);
  // The tokens there at `nowNanos`.
  double Level(std::int64_t nowNanos) const;
  bool Full(std::int64_t nowNanos) const { return Level(nowNanos) >= burst_; }

 private:
  void refill(std::int64_t nowNanos);

  double rate_;
  double burst_;
  double tokens_;
  std::int64_t last_ = 0;
  bool started_ = false;
};

}  // namespace talvox::server
