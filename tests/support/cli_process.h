#pragma once

// Test support: a talvox-cli process with standard output and error in
// files, for tests that drive the headless client end to end. Header only:
// the including test target defines TALVOX_CLI_PATH (the binary).

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"

#ifndef TALVOX_CLI_PATH
#error "define TALVOX_CLI_PATH (the talvox-cli binary) for tests that include cli_process.h"
#endif

extern char** environ;

namespace talvox::testing {

// A talvox-cli process with standard output and error in files. The
// destructor kills it if it still runs, so a failing test leaves nothing behind.
//
// `wrapper` runs the client through another program, e.g. {"/usr/sbin/ip",
// "netns", "exec", "site1"} for a member inside a network namespace (the
// wrapper must exec the client, so the process id stays the client's); its
// first word is an absolute path.
class Cli {
 public:
  Cli(const std::filesystem::path& dir, const std::string& name, std::vector<std::string> args,
      const std::vector<std::string>& wrapper = {})
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    args.insert(args.begin(), TALVOX_CLI_PATH);
    args.insert(args.begin(), wrapper.begin(), wrapper.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on. The child dies with the
      // test, also when the test itself is killed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      int in = open("/dev/null", O_RDONLY);
      int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0) _exit(127);
      dup2(in, STDIN_FILENO);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      execve(argv[0], argv.data(), environ);
      _exit(127);
    }
  }
  ~Cli() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  Cli(const Cli&) = delete;
  Cli& operator=(const Cli&) = delete;

  bool Started() const { return pid_ > 0; }
  std::vector<std::string> Lines() const { return talvox::testing::Lines(ReadFile(out_.string())); }
  std::string Err() const { return ReadFile(err_.string()); }
  std::string Out() const { return ReadFile(out_.string()); }

  // Waits for a line of standard output that satisfies `match`; returns it.
  std::optional<std::string> WaitLine(const std::function<bool(const std::string&)>& match,
                                      std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& l : Lines()) {
        if (match(l)) return l;
      }
      if (Exited() || std::chrono::steady_clock::now() >= deadline) {
        for (const auto& l : Lines()) {
          if (match(l)) return l;
        }
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::optional<std::string> WaitLine(const std::string& exact, std::chrono::milliseconds limit) {
    return WaitLine([&](const std::string& l) { return l == exact; }, limit);
  }

  void Signal(int sig) {
    if (pid_ > 0 && !status_) kill(pid_, sig);
  }
  bool Exited() {
    if (status_) return true;
    int st = 0;
    if (pid_ > 0 && waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_.has_value();
  }
  // The exit code, or nullopt when the process does not end within `limit`
  // (it is then killed) or ended by a signal.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!Exited()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
        status_ = st;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace talvox::testing
