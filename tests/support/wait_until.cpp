#include "tests/support/wait_until.h"

#include <thread>

namespace talvox::testing {

bool WaitUntil(const std::function<bool()>& pred, std::chrono::steady_clock::time_point deadline) {
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  return WaitUntil(pred, std::chrono::steady_clock::now() + timeout);
}

}  // namespace talvox::testing
