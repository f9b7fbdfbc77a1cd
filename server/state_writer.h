#pragma once

// Keeps the state file of talvox-server up to date without making the
// connection handlers wait for the disk: Changed() only marks the state
// dirty; a thread of its own takes a fresh snapshot and writes it. Changes
// that come while a write is under way, or within the coalescing delay, end
// up in one write.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvox::server {

class StateWriter {
 public:
  using Snapshot = std::function<std::vector<std::string>()>;
  using Log = std::function<void(const std::string&)>;

  // `snapshot` returns the room codes to write (called on the writer's thread
  // without any of the writer's locks); `log` gets one line per failed write.
  StateWriter(std::string path, Snapshot snapshot, Log log,
              std::chrono::milliseconds coalesce = std::chrono::milliseconds(100));
  // Writes a pending change, then stops the thread.
  ~StateWriter();

  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  // The rooms changed. Never waits for the disk.
  void Changed();
  // Writes a pending change now and returns when it is on disk (for shutdown);
  // a failed write stays pending.
  void Flush();
  // Completed writes, successful or not (for tests).
  std::size_t Writes() const;

 private:
  void run();
  bool writeOnce();  // false when the write failed

  const std::string path_;
  const Snapshot snapshot_;
  const Log log_;
  const std::chrono::milliseconds coalesce_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool dirty_ = false;
  bool stop_ = false;
  std::size_t writes_ = 0;

  std::mutex writeMu_;  // one write at a time (the thread, or Flush)
  bool failing_ = false;  // writeMu_; log a run of failures once
  std::thread thread_;
};

}  // namespace talvox::server
