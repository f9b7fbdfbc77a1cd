#pragma once

// One worker thread that runs posted tasks strictly one after another, and
// optionally a periodic tick between them. The module runs the connections'
// state reports on one and their teardowns on another.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace talvox::webrtc {

class SerialExecutor {
 public:
  SerialExecutor();
  // Runs the tasks still queued, then joins the thread.
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  void Post(std::function<void()> task);
  // Calls `tick` about every `period` on the worker thread (replacing any
  // earlier ticker); an empty function stops ticking.
  void SetTicker(std::chrono::milliseconds period, std::function<void()> tick);
  // Waits until every task posted before this call has run. Returns at once
  // when called on the worker thread itself.
  void Drain();
  bool OnWorkerThread() const;

 private:
  void run();

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::function<void()>> tasks_;
  uint64_t posted_ = 0;
  uint64_t finished_ = 0;
  bool stopping_ = false;
  std::function<void()> tick_;
  std::chrono::milliseconds period_{0};
  std::chrono::steady_clock::time_point nextTick_;
  std::thread thread_;
};

}  // namespace talvox::webrtc
