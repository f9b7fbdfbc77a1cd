/*
 * A bounded, blocking FIFO of ServerMessage values shared between threads, guarded by one mutex
 * `mu_` and one condition variable `changed_` that both producers and consumers wait on. Push
 * blocks while the queue is full, and the Pop variants block while it is empty. Close wakes every
 * waiter. After Close, Push refuses new items, but the pops still drain what is left before
 * returning nullopt.
 */
#include "engine/signaling/client.h"

namespace talvox::signaling {

// A capacity of zero is raised to one; otherwise no Push could ever succeed.
MessageQueue::MessageQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

bool MessageQueue::Push(ServerMessage m, std::stop_token cancel) {
  std::unique_lock lock(mu_);
  // The wait also returns when `cancel` is requested, even while the queue is still full, so the
  // next line checks again.
  changed_.wait(lock, cancel, [&] { return closed_ || items_.size() < capacity_; });
  // Returns false on close or cancellation, and also refuses once closed even when there is room.
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(m));
  lock.unlock();
  // notify_all rather than notify_one, because the single condition variable has both pushers and
  // poppers waiting on it.
  changed_.notify_all();
  return true;
}

std::optional<ServerMessage> MessageQueue::Pop() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || !items_.empty(); });
  // Reached with an empty queue only when it is closed; items queued before Close are still handed
  // out.
  if (items_.empty()) return std::nullopt;
  ServerMessage m = std::move(items_.front());
  items_.pop_front();
  lock.unlock();
  changed_.notify_all();
  return m;
}

std::optional<ServerMessage> MessageQueue::PopFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  ServerMessage m = std::move(items_.front());
  items_.pop_front();
  lock.unlock();
  changed_.notify_all();
  return m;
}

// A zero timeout checks the predicate once without blocking.
std::optional<ServerMessage> MessageQueue::TryPop() { return PopFor(std::chrono::milliseconds(0)); }

void MessageQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool MessageQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool MessageQueue::WaitClosedFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Returns the predicate's value: true if the queue was closed before the timeout ran out.
  return changed_.wait_for(lock, timeout, [&] { return closed_; });
}

std::size_t MessageQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace talvox::signaling
