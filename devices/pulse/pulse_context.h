#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "engine/error.h"

namespace talvox::devices::pulse {

// One connection to the sound server: a threaded mainloop of its own and a
// context on it. Every wait is bounded, so a server that stops answering never
// hangs the caller. Internal to the device adapters.
class PulseContext {
 public:
  // How long connecting, and each operation after it, may take at most.
  static constexpr std::chrono::milliseconds kConnectTimeout{5000};
  static constexpr std::chrono::milliseconds kOperationTimeout{2000};

  // Connects to the server named by the environment (PULSE_SERVER) or the
  // user's default server; never spawns one. The error carries the server's
  // own text ("Connection refused", "Timeout", ...).
  static Result<std::unique_ptr<PulseContext>> Connect();

  ~PulseContext();
  PulseContext(const PulseContext&) = delete;
  PulseContext& operator=(const PulseContext&) = delete;

  pa_threaded_mainloop* Mainloop() const { return mainloop_; }
  pa_context* Context() const { return context_; }

  // Holds the mainloop lock for its lifetime. Never taken on the mainloop's
  // own thread (that is, never inside a libpulse callback).
  class Lock {
   public:
    explicit Lock(const PulseContext& c) : m_(c.mainloop_) { pa_threaded_mainloop_lock(m_); }
    ~Lock() { pa_threaded_mainloop_unlock(m_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* m_;
  };

  // With the lock held: waits until done() holds or the timeout passes;
  // false on timeout. done() is evaluated with the lock held after every
  // wake-up of the mainloop (every callback of ours signals it).
  bool WaitLocked(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

  // With the lock held: waits for an operation to finish (or the context to
  // fail); cancels it on timeout. Takes over the reference. False unless the
  // operation completed.
  bool WaitOperationLocked(pa_operation* op) const;

  // With the lock held: the server's text for the context's last error.
  std::string ErrorTextLocked() const;
  bool AliveLocked() const;

  // Wakes whoever waits in WaitLocked; for libpulse callbacks.
  void Signal() const { pa_threaded_mainloop_signal(mainloop_, 0); }

 private:
  PulseContext() = default;

  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

}  // namespace talvox::devices::pulse
