/*
 * Provides the program's real clocks: NowNanos reads system_clock in nanoseconds since the epoch,
 * and Clock::System hands out one SystemClock serving steady_clock and that reading.
 */
#include "engine/clock.h"

namespace talvox {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Steady() const override { return std::chrono::steady_clock::now(); }
  int64_t WallNanos() const override { return NowNanos(); }
};

}  // namespace

const Clock& Clock::System() {
  // A function-local static, built once on first use and shared by every caller.
  static const SystemClock clock;
  return clock;
}

}  // namespace talvox
