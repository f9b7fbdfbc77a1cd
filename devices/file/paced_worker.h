#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace talvox::devices::file {

// A thread that runs one step every 20 ms, on an absolute schedule, until
// stopped. The file-backed devices use it in place of a sound card's clock.
class PacedWorker {
 public:
  ~PacedWorker() { Stop(); }

  // Starts the steps; a second Start while running does nothing.
  void Start(std::function<void()> step) {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) return;
    thread_ = std::jthread([step = std::move(step)](std::stop_token stop) {
      auto next = std::chrono::steady_clock::now();
      std::mutex sleepMu;
      std::condition_variable_any wake;
      while (!stop.stop_requested()) {
        step();
        next += std::chrono::milliseconds(20);
        std::unique_lock sleep(sleepMu);
        wake.wait_until(sleep, stop, next, [] { return false; });
      }
    });
  }

  // Stops and waits for the thread; harmless when not running.
  void Stop() {
    std::jthread t;
    {
      std::lock_guard lock(mu_);
      t = std::move(thread_);
    }
    if (t.joinable()) {
      t.request_stop();
      t.join();
    }
  }

 private:
  std::mutex mu_;  // guards thread_
  std::jthread thread_;
};

}  // namespace talvox::devices::file
