#pragma once

#include <chrono>
#include <cstdint>

namespace talvox {

// Wall-clock reading in signed 64-bit nanoseconds since 1970-01-01 UTC.
int64_t NowNanos();

// The time as the engine's parts read it: the system's clocks in the
// program, a clock of their own in tests that need times they choose. The
// engine's tickers wait in real time and take the time of each tick from
// their clock.
class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time: tick grids, deadlines.
  virtual std::chrono::steady_clock::time_point Steady() const = 0;
  // Wall-clock time as NowNanos gives it: the probe's stamps.
  virtual int64_t WallNanos() const = 0;
  // Whole Unix seconds of WallNanos: credential expiries.
  int64_t UnixSeconds() const { return WallNanos() / 1'000'000'000; }

  // The system's clocks (steady_clock and NowNanos); lives for the whole program.
  static const Clock& System();
};

}  // namespace talvox
