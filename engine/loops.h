#pragma once

// The session's periodic loops: speaking levels, probe pings, echo reaping.
// Loops owns their lives (start, the period, the grid that skips missed
// ticks, the stop); what each tick does belongs to the part it acts on (the
// engine's audio paths and session), handed over as Ticks.
//
// Locking: `mu_` guards the stop signals only; it is never held across a
// tick or while a loop's thread is started, and Stop never waits for a loop
// (a tick in progress completes; the thread ends at its next wait and the
// owner's Spawn joins it later). So the owner may start and stop the loops
// with its own locks held, even locks a tick takes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/clock.h"
#include "engine/stop_signal.h"

namespace talvox::engine {

inline constexpr std::chrono::milliseconds kLevelPeriod{100};
inline constexpr std::chrono::milliseconds kEchoReaperPeriod{2000};

// The ping loop's period for `hz` pings a second (1e9 / hz ns, integer
// division); none for 0 or less, where no ping loop runs.
std::optional<std::chrono::nanoseconds> DCPingPeriod(int64_t hz);
// The tick after `last`: one period later, or the first on the period's grid
// after `now` when the ticker fell behind (missed ticks are skipped).
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point last,
                                               std::chrono::nanoseconds period,
                                               std::chrono::steady_clock::time_point now);

class Loops {
 public:
  // One tick of each loop, run on that loop's thread; the ping and the
  // reaper get the tick's wall-clock time (NowNanos' scale).
  struct Ticks {
    std::function<void()> level;
    std::function<void(int64_t wallNanos)> dcPing;
    std::function<void(int64_t wallNanos)> echoReap;
  };
  // Runs a loop's body on a thread the owner keeps (and joins).
  using Spawn = std::function<void(std::function<void()>)>;

  Loops(const Clock& clock, Spawn spawn, Ticks ticks);
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // Starts the level loop, the ping loop at `dcPingPeriod` (none: no ping
  // loop) and, when `reapEchoes`, the echo reaper. Loops already running are
  // told to end first.
  void Start(std::optional<std::chrono::nanoseconds> dcPingPeriod, bool reapEchoes);
  // Tells the running loops to end; harmless when none runs.
  void Stop();

  struct Running {
    bool level = false, dcPing = false, echoReaper = false;
  };
  Running IsRunning() const;

 private:
  void run(const std::shared_ptr<StopSignal>& stop, std::chrono::nanoseconds period, std::function<void()> tick);

  const Clock& clock_;
  const Spawn spawn_;
  const Ticks ticks_;
  mutable std::mutex mu_;
  std::shared_ptr<StopSignal> level_, dcPing_, echoReaper_;  // under mu_; null: not running
};

}  // namespace talvox::engine
