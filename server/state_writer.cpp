#include "server/state_writer.h"

#include "server/room_state.h"

namespace talvox::server {
namespace {
constexpr std::chrono::seconds kRetryDelay{5};
}  // namespace

StateWriter::StateWriter(std::string path, Snapshot snapshot, Log log, std::chrono::milliseconds coalesce)
    : path_(std::move(path)), snapshot_(std::move(snapshot)), log_(std::move(log)), coalesce_(coalesce) {
  thread_ = std::thread([this] { run(); });
}

StateWriter::~StateWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void StateWriter::Changed() {
  {
    std::lock_guard lock(mu_);
    dirty_ = true;
  }
  cv_.notify_all();
}

void StateWriter::Flush() {
  // writeOnce waits for a write under way on the thread, then writes what is still pending.
  if (!writeOnce()) {
    std::lock_guard lock(mu_);
    dirty_ = true;
  }
}

std::size_t StateWriter::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

void StateWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return dirty_ || stop_; });
    if (!dirty_) return;  // stopping with nothing pending
    if (!stop_) {
      // Let a burst of changes (a room filling, a server-wide drop) gather.
      cv_.wait_for(lock, coalesce_, [&] { return stop_; });
    }
    lock.unlock();
    const bool ok = writeOnce();
    lock.lock();
    if (!ok) {
      if (stop_) return;  // the last attempt on the way out
      // Try again later (a full disk may drain), also when nothing changes.
      dirty_ = true;
      cv_.wait_for(lock, kRetryDelay, [&] { return stop_; });
    }
  }
}

bool StateWriter::writeOnce() {
  std::lock_guard write(writeMu_);
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return true;  // written meanwhile
    // Cleared before the snapshot: a change after it marks the state dirty again.
    dirty_ = false;
  }
  Status s = SaveRoomCodes(path_, snapshot_ ? snapshot_() : std::vector<std::string>{});
  if (!s) {
    if (!failing_ && log_) log_("cannot write the state file " + path_ + ": " + s.error().Text());
    failing_ = true;
  } else {
    if (failing_ && log_) log_("state file " + path_ + " written again");
    failing_ = false;
  }
  std::lock_guard lock(mu_);
  ++writes_;
  return s.has_value();
}

}  // namespace talvox::server
