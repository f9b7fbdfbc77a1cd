/*
 * Polls a predicate every 5 ms until it holds or a steady-clock deadline passes. The millisecond
 * overload turns its timeout into a deadline, and WaitUntilSteady builds on it with a predicate
 * that records when a counter last changed.
 */
#include "tests/support/wait_until.h"

#include <thread>

namespace talvox::testing {

bool WaitUntil(const std::function<bool()>& pred, std::chrono::steady_clock::time_point deadline) {
  while (!pred()) {
    // Checks once more at the deadline so that a condition which came true during the last sleep
    // still counts.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  return WaitUntil(pred, std::chrono::steady_clock::now() + timeout);
}

bool WaitUntilSteady(const std::function<uint64_t()>& value, std::chrono::milliseconds quiet,
                     std::chrono::milliseconds timeout) {
  uint64_t last = value();
  auto since = std::chrono::steady_clock::now();
  return WaitUntil(
      [&] {
        const uint64_t v = value();
        const auto now = std::chrono::steady_clock::now();
        if (v != last) {
          last = v;
          since = now;
        }
        return now - since >= quiet;
      },
      timeout);
}

}  // namespace talvox::testing
