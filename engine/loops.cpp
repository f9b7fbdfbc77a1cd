#include "engine/loops.h"

#include <utility>

namespace talvox::engine {

std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point last,
                                               std::chrono::nanoseconds period,
                                               std::chrono::steady_clock::time_point now) {
  auto next = last + period;
  if (next < now && period.count() > 0) next += ((now - next) / period + 1) * period;
  return next;
}

std::optional<std::chrono::nanoseconds> DCPingPeriod(int64_t hz) {
  if (hz <= 0) return std::nullopt;
  return std::chrono::nanoseconds(1'000'000'000 / hz);
}

Loops::Loops(const Clock& clock, Spawn spawn, Ticks ticks)
    : clock_(clock), spawn_(std::move(spawn)), ticks_(std::move(ticks)) {}

// Runs `tick` every `period` until `stop` is closed. A tick in progress when
// the signal closes completes. Ticks missed while the thread was held up
// (a stalled machine, a slow tick) are skipped, not made up in a burst.
void Loops::run(const std::shared_ptr<StopSignal>& stop, std::chrono::nanoseconds period,
                std::function<void()> tick) {
  spawn_([this, stop, period, tick = std::move(tick)] {
    auto next = clock_.Steady();
    for (;;) {
      next = NextTick(next, period, clock_.Steady());
      if (stop->WaitUntil(next)) return;
      tick();
    }
  });
}

void Loops::Start(std::optional<std::chrono::nanoseconds> dcPingPeriod, bool reapEchoes) {
  Stop();
  auto level = std::make_shared<StopSignal>();
  auto ping = dcPingPeriod ? std::make_shared<StopSignal>() : nullptr;
  // Runs whenever asked, not only when the probe is on at session start:
  // echo replies leave their request pending, so with the probe switched on
  // mid-session nothing else would ever drop them.
  auto reaper = reapEchoes ? std::make_shared<StopSignal>() : nullptr;
  {
    std::lock_guard lk(mu_);
    level_ = level;
    dcPing_ = ping;
    echoReaper_ = reaper;
  }
  run(level, kLevelPeriod, ticks_.level);
  if (ping) run(ping, *dcPingPeriod, [this] { ticks_.dcPing(clock_.WallNanos()); });
  if (reaper) run(reaper, kEchoReaperPeriod, [this] { ticks_.echoReap(clock_.WallNanos()); });
}

void Loops::Stop() {
  std::shared_ptr<StopSignal> level, ping, reaper;
  {
    std::lock_guard lk(mu_);
    level = std::exchange(level_, nullptr);
    ping = std::exchange(dcPing_, nullptr);
    reaper = std::exchange(echoReaper_, nullptr);
  }
  for (const auto& s : {level, ping, reaper}) {
    if (s) s->Close();
  }
}

Loops::Running Loops::IsRunning() const {
  std::lock_guard lk(mu_);
  return Running{.level = level_ != nullptr, .dcPing = dcPing_ != nullptr, .echoReaper = echoReaper_ != nullptr};
}

}  // namespace talvox::engine
