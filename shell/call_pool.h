#pragma once

// A small fixed set of worker threads that run the page's calls. A slow call
// (hosting waits for the room server) holds up neither the window nor the
// other calls, and the number of threads stays bounded however many calls the
// page makes; calls beyond the queue's capacity are refused at once.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace talvox::shell {

class CallPool {
 public:
  static constexpr size_t kDefaultWorkers = 4;
  static constexpr size_t kDefaultQueue = 256;

  explicit CallPool(size_t workers = kDefaultWorkers, size_t maxQueued = kDefaultQueue);
  // Runs what is queued, then joins the workers.
  ~CallPool();

  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Queues `task` for a worker; false (task not taken) when the queue is full
  // or the pool is shutting down.
  bool Submit(std::function<void()> task);

  size_t Workers() const { return threads_.size(); }

 private:
  void Work();

  const size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace talvox::shell
