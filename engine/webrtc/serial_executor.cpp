/*
 * Runs posted tasks on one worker thread in posting order, and fires the optional tick only when
 * the queue is empty. Post and SetTicker change shared state under mu_ and wake the worker, while
 * Drain waits on a second condition for the finished count to catch up.
 */
#include "engine/webrtc/serial_executor.h"

#include <utility>

namespace talvox::webrtc {

// thread_ is declared last, so every other member is initialised before run() starts using them.
SerialExecutor::SerialExecutor() : thread_([this] { run(); }) {}

SerialExecutor::~SerialExecutor() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    // A task that destroys its own executor lands here; a thread cannot join itself, so it is
    // detached instead.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void SerialExecutor::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    ++posted_;
  }
  wake_.notify_one();
}

void SerialExecutor::SetTicker(std::chrono::milliseconds period, std::function<void()> tick) {
  {
    std::lock_guard lock(mu_);
    tick_ = std::move(tick);
    period_ = period;
    nextTick_ = std::chrono::steady_clock::now() + period;
  }
  wake_.notify_one();
}

void SerialExecutor::Drain() {
  if (OnWorkerThread()) return;
  std::unique_lock lock(mu_);
  uint64_t target = posted_;
  // Tasks finish in posting order, so once finished_ reaches the count taken here, each earlier
  // task has run.
  done_.wait(lock, [&] { return finished_ >= target || (stopping_ && tasks_.empty()); });
}

bool SerialExecutor::OnWorkerThread() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialExecutor::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release captures outside the lock
      lock.lock();
      ++finished_;
      done_.notify_all();
      continue;
    }
    if (stopping_) break;
    if (tick_ && period_.count() > 0) {
      auto now = std::chrono::steady_clock::now();
      if (now >= nextTick_) {
        // The next tick counts from now, so a slow tick delays later ticks instead of setting off
        // a burst to catch up.
        nextTick_ = now + period_;
        std::function<void()> tick = tick_;
        lock.unlock();
        tick();
        tick = nullptr;
        lock.lock();
        continue;
      }
      wake_.wait_until(lock, nextTick_);
    } else {
      wake_.wait(lock);
    }
  }
  done_.notify_all();
}

}  // namespace talvox::webrtc
