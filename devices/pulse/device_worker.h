#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace talvox::devices::pulse {

// The thread of a device adapter that calls the engine's callback, and the
// handshakes that stop and end it. A pass (one turn of the callback) runs
// without the lock; two passes never overlap. Stop waits for a pass under way
// and Close joins the thread, so after either returns the callback does not
// run; called from inside a pass they only tell the thread (it cannot wait
// for itself), and a closed worker's thread ends right after that pass.
//
// The adapter keeps the state that its server thread hands over (captured
// bytes, requests for data) under Lock(), the worker's own mutex, so the
// worker sees it and the running flag change together.
class DeviceWorker {
 public:
  struct Steps {
    // Under the lock: whether a pass has work to do (asked only while running).
    std::function<bool()> ready;
    // Under the lock, right before a pass: takes its input.
    std::function<void()> take;
    // Without the lock: the pass itself, which calls the engine's callback.
    std::function<void()> pass;
  };

  DeviceWorker() = default;
  DeviceWorker(const DeviceWorker&) = delete;
  DeviceWorker& operator=(const DeviceWorker&) = delete;
  // The owner must have closed the worker before it goes.
  ~DeviceWorker();

  // Starts the thread, stopped. It holds `owner` (the adapter's state that
  // the steps use) until it ends, so a close from inside a pass, which cannot
  // join, leaves the pass its state.
  void Launch(std::shared_ptr<void> owner, Steps steps);

  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }
  // Whether the device runs; a pass may read it without the lock to end
  // early once a Stop is under way.
  bool Running() const { return running_.load(std::memory_order_acquire); }

  // Server thread: while running, `post` records new work under the lock and
  // says whether a pass should start for it.
  template <class F>
  void Post(F&& post) {
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      if (running_.load(std::memory_order_relaxed)) wake = post();
    }
    if (wake) cv_.notify_one();
  }

  // Runs `prepare` and marks the device running, under the lock.
  template <class F>
  void Start(F&& prepare) {
    {
      std::lock_guard lk(mu_);
      prepare();
      running_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
  }

  // Marks the device stopped and runs `settle` under the lock, then waits for
  // a pass under way to finish (not from inside a pass).
  template <class F>
  void Stop(F&& settle) {
    std::unique_lock lk(mu_);
    running_.store(false, std::memory_order_release);
    settle();
    if (std::this_thread::get_id() != workerID_) cv_.wait(lk, [&] { return !inPass_; });
  }

  // Marks the device stopped without waiting (the server's thread, when the
  // stream failed) and runs `settle` under the lock.
  template <class F>
  void Halt(F&& settle) {
    {
      std::lock_guard lk(mu_);
      running_.store(false, std::memory_order_release);
      settle();
    }
    cv_.notify_all();
  }

  // Ends the thread: joins it, or from inside a pass lets it end by itself.
  // The first close runs `release` after that (once, with no pass under way
  // unless closed from inside one); a close at the same time waits for it.
  template <class F>
  void Close(F&& release) {
    std::lock_guard closeLock(closeMu_);
    if (closed_) return;
    closed_ = true;
    endThread();
    release();
  }

 private:
  void endThread();
  void run(const Steps& steps);

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> running_{false};
  bool closing_ = false;
  bool inPass_ = false;
  std::thread::id workerID_;

  std::mutex closeMu_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace talvox::devices::pulse
