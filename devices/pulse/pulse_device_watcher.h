#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/devices.h"
#include "engine/error.h"

namespace talvox::devices::pulse {

class PulseContext;

// Watches the sound server for sinks and sources that come or go and for
// changes of its default sink or source, and reports them on a thread of its
// own, one report at a time; what happens during a report is reported
// together in the next one. When the connection ends (the server restarts)
// it connects again, waiting longer after each failed try (kFirstRetry
// doubling up to kLongestRetry) for at most kRetries tries, and reports once
// it is back: the devices may have changed meanwhile. Internal to
// PulseDeviceManager.
class PulseDeviceWatcher {
 public:
  using Handler = std::function<void(const engine::DeviceEvent&)>;

  static constexpr std::chrono::milliseconds kFirstRetry{100};
  static constexpr std::chrono::milliseconds kLongestRetry{5000};
  static constexpr int kRetries = 40;  // about three minutes

  // Connects to the server and subscribes to its device events. Errors:
  // "watching devices: …" with the server's own text.
  static Result<std::unique_ptr<PulseDeviceWatcher>> Start(Handler handler);

  // Stops watching; waits for a report under way. No report runs afterwards.
  // Never call it from inside a report.
  ~PulseDeviceWatcher();
  PulseDeviceWatcher(const PulseDeviceWatcher&) = delete;
  PulseDeviceWatcher& operator=(const PulseDeviceWatcher&) = delete;

  struct Callbacks;  // internal

 private:
  PulseDeviceWatcher() = default;
  void note(const engine::DeviceEvent& e);  // from the mainloop thread
  void run();
  // Connects ctx_ and subscribes; the worker thread's or Start's.
  Status connect();
  // After the connection ended: connects again with back-off; false when
  // stopping or out of tries. Worker thread, mu_ not held.
  bool reconnect();

  Handler handler_;
  std::unique_ptr<PulseContext> ctx_;
  // The server's default sink and source as last seen; mainloop thread only.
  std::string defaultSink_, defaultSource_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool dirty_ = false;          // something happened since the last report
  engine::DeviceEvent pending_;  // what of it concerns the defaults
  bool stopping_ = false;
  bool lost_ = false;  // the connection ended
  std::thread worker_;
};

}  // namespace talvox::devices::pulse
