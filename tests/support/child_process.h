#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/error.h"

namespace talvox::testing {

// A program run by a test (pactl, pacat, parec, pulseaudio), killed and
// reaped when the object goes.
class ChildProcess {
 public:
  struct Options {
    bool captureStdout = false;
    // Variables set (or replaced) in the child's environment.
    std::vector<std::pair<std::string, std::string>> env;
  };

  static Result<std::unique_ptr<ChildProcess>> Spawn(const std::vector<std::string>& argv,
                                                     const Options& options);
  // Runs a program to its end and returns its standard output; fails on a
  // non-zero exit.
  static Result<std::string> Run(const std::vector<std::string>& argv, const Options& options);
  static Result<std::string> Run(const std::vector<std::string>& argv);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Appends what the child writes within the timeout, up to max bytes in all.
  void ReadFor(std::chrono::milliseconds timeout, std::vector<uint8_t>& out, std::size_t max);
  void Signal(int sig);
  // Waits for the child to end; its exit status, or -1 when it was killed.
  int Wait();

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace talvox::testing
