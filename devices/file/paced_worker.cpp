#include "devices/file/paced_worker.h"

#include <chrono>

namespace talvox::devices::file {

PacedWorker::~PacedWorker() {
  Stop();
  // Gone from inside a step: the thread ends after it, on what it holds.
  std::lock_guard lock(mu_);
  if (thread_.joinable()) thread_.detach();
}

void PacedWorker::Start(std::function<void()> step) {
  for (;;) {
    std::thread ended;
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) {
        run_ = std::make_shared<Run>();
        thread_ = std::thread([run = run_, step = std::move(step)] { Loop(run, step); });
        return;
      }
      std::lock_guard runLock(run_->mu);
      if (!run_->stop) return;  // running
      if (thread_.get_id() == std::this_thread::get_id()) {
        run_->stop = false;  // stopped from inside this step: it goes on
        return;
      }
      // Stopped from inside a step that may not have ended yet: it ends
      // before the next thread starts, so steps never overlap.
      ended = std::move(thread_);
      run_.reset();
    }
    ended.join();
  }
}

void PacedWorker::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) return;
    {
      std::lock_guard runLock(run_->mu);
      run_->stop = true;
    }
    run_->cv.notify_all();
    // From inside a step the thread cannot wait for itself: it ends once the
    // step returns, and the next Start or Stop from elsewhere joins it.
    if (thread_.get_id() == std::this_thread::get_id()) return;
    t = std::move(thread_);
    run_.reset();
  }
  t.join();
}

void PacedWorker::Loop(const std::shared_ptr<Run>& run, const std::function<void()>& step) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::lock_guard lock(run->mu);
      if (run->stop) return;
    }
    step();
    next += std::chrono::milliseconds(20);
    std::unique_lock lock(run->mu);
    if (run->cv.wait_until(lock, next, [&] { return run->stop; })) return;
  }
}

}  // namespace talvox::devices::file
