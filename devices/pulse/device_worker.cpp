#include "devices/pulse/device_worker.h"

#include "devices/pulse/thread_priority.h"

namespace talvox::devices::pulse {

DeviceWorker::~DeviceWorker() {
  // Only reached once the thread ended: its owner closed it, or the thread
  // itself let go of the last share of the owner after a close from inside.
  if (thread_.joinable()) thread_.detach();
}

void DeviceWorker::Launch(std::shared_ptr<void> owner, Steps steps) {
  std::lock_guard lk(mu_);
  thread_ = std::thread([this, owner = std::move(owner), steps = std::move(steps)] { run(steps); });
  workerID_ = thread_.get_id();
}

void DeviceWorker::endThread() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    running_.store(false, std::memory_order_release);
  }
  cv_.notify_all();
  if (!thread_.joinable()) return;
  // The engine's callbacks never wait for the thread that closes a device, so
  // the thread always ends and is joined; only a close from inside a pass
  // cannot join its own thread.
  if (std::this_thread::get_id() == thread_.get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void DeviceWorker::run(const Steps& steps) {
  RaiseAudioThreadPriority();
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return closing_ || (running_.load(std::memory_order_relaxed) && steps.ready()); });
    if (closing_) break;
    steps.take();
    inPass_ = true;
    lk.unlock();
    steps.pass();
    lk.lock();
    inPass_ = false;
    cv_.notify_all();
  }
}

}  // namespace talvox::devices::pulse
