#pragma once

// Waiting for a condition in tests: poll it until it holds or a deadline
// passes. Tests wait for what they need, never for a fixed time, so they hold
// on a loaded machine; the deadlines are generous because they only bound a
// failing run.

#include <chrono>
#include <cstdint>
#include <functional>

namespace talvox::testing {

// Polls `pred` every few milliseconds until it holds or `timeout` passes;
// returns the last value of `pred` (false on timeout).
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// The same with an absolute deadline, for several waits that share one budget.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::steady_clock::time_point deadline);

// Waits until `value` has not changed for `quiet` (something that winds down
// on its own has come to rest), or `timeout` passes; false on timeout. For
// what must stop at once, check the exact count instead.
bool WaitUntilSteady(const std::function<uint64_t()>& value, std::chrono::milliseconds quiet,
                     std::chrono::milliseconds timeout);

}  // namespace talvox::testing
