#pragma once

// Process-wide machinery of the module: GStreamer initialisation (once, on
// first use), the worker that delivers state reports, the worker that tears
// connections down, and the marker for "this thread is inside a handler".

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/error.h"
#include "engine/webrtc/serial_executor.h"

namespace talvox::webrtc {

// Initialises GStreamer once per process; later calls return the first result.
Status EnsureGStreamer();

// Something the watchdog looks at periodically.
class Watched {
 public:
  virtual ~Watched() = default;
  virtual void WatchdogTick() = 0;
};

class Runtime {
 public:
  // Created on first use and never destroyed (its threads may still be
  // finishing a teardown while the process exits).
  static Runtime& Get();

  // Runs state and data-channel reports, in order, and the watchdog ticks.
  SerialExecutor& Events() { return events_; }
  // Runs pipeline teardowns.
  SerialExecutor& Closer() { return closer_; }

  void Watch(const std::shared_ptr<Watched>& w);
  void Unwatch(const Watched* w);

  static constexpr std::chrono::milliseconds kTickPeriod{250};

 private:
  Runtime();
  void tick();

  SerialExecutor events_;
  SerialExecutor closer_;
  std::mutex watchMu_;
  std::vector<std::weak_ptr<Watched>> watched_;
};

// Marks the current thread as running one of the module's handlers for the
// scope's lifetime; WaitForClosedConnections must not block there.
class HandlerScope {
 public:
  HandlerScope();
  ~HandlerScope();
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;
  static bool Active();
};

}  // namespace talvox::webrtc
