#pragma once

#include <memory>
#include <string>

#include "engine/error.h"
#include "tests/support/child_process.h"

namespace talvox::testing {

// A PulseAudio server of its own for a test that must kill one, or for a
// benchmark run without the test command's server: null devices "spk"
// (default sink) and "mic", the source "micsrc" (default source) reading what
// is played into "mic", and keep-alive loopbacks. Killed and removed when the
// object goes.
class PrivatePulseServer {
 public:
  // Starts the server and waits until it answers and its devices run.
  static Result<std::unique_ptr<PrivatePulseServer>> Start();
  ~PrivatePulseServer();

  // The value for PULSE_SERVER.
  const std::string& Address() const { return address_; }
  void Kill();
  // Kills the server and starts a fresh one at the same address (a sound
  // server restarted under its clients).
  Status Restart();

 private:
  PrivatePulseServer() = default;
  Status spawn();
  std::string dir_;
  std::string address_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace talvox::testing
