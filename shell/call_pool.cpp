/*
 * Worker threads share one mutex-guarded deque. Submit pushes a task and wakes one worker, and
 * workers take from the front. Destruction sets stopping_, wakes all workers and joins them.
 */
#include "shell/call_pool.h"

#include <utility>

namespace talvox::shell {

CallPool::CallPool(size_t workers, size_t maxQueued) : maxQueued_(maxQueued) {
  // A pool asked for zero workers gets one, so queued tasks still run.
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

CallPool::~CallPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

bool CallPool::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= maxQueued_) return false;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void CallPool::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // A worker leaves only when stopping with nothing queued, so destruction runs every queued
      // task first.
      if (queue_.empty()) return;  // stopping, nothing left
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace talvox::shell
