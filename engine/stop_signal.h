#pragma once

// A one-shot stop signal for the engine's periodic loops: the owner closes it,
// the loop sees it at its next wait. Closing never waits for the loop.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace talvox::engine {

class StopSignal {
 public:
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // Waits until `deadline` or the closing; true when closed.
  template <class Clock, class Duration>
  bool WaitUntil(const std::chrono::time_point<Clock, Duration>& deadline) const {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, deadline, [this] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace talvox::engine
