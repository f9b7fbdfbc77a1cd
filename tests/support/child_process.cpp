/*
 * Starts programs for tests with posix_spawnp and reaps them. Each child gets the caller's
 * environment with chosen variables replaced, standard input from /dev/null and, if asked,
 * standard output through a pipe. Run builds on Spawn: it calls ReadFor repeatedly, then Wait, to
 * collect a whole output. pid_, stdoutFd_ and reaped_ are shared by the methods. Signal acts only
 * while a child is unreaped, Wait caches the status so later calls never wait twice, and the
 * destructor kills and reaps any child not yet waited for.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace talvox::testing {

Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const std::vector<std::string>& argv,
                                                          const Options& options) {
  if (argv.empty()) return Fail("no program given");
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool replaced = false;
    // The '=' stops a prefix from matching a longer name, so key "XDG" leaves
    // "XDG_RUNTIME_DIR=..." in place, while key HOME drops "HOME=/root" for the override appended
    // below.
    for (const auto& [k, v] : options.env) replaced |= entry.starts_with(k + "=");
    if (!replaced) envText.push_back(std::move(entry));
  }
  for (const auto& [k, v] : options.env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  // A copy of argv is needed because posix_spawnp takes non-const char* pointers.
  std::vector<std::string> args(argv);
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  std::unique_ptr<ChildProcess> c(new ChildProcess());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[2] = {-1, -1};
  if (options.captureStdout) {
    // O_CLOEXEC keeps both pipe ends out of the child after exec; the dup2 onto descriptor 1 gives
    // the child a copy without that flag.
    if (pipe2(fds, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const int rc = posix_spawnp(&c->pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end so that a read sees end of output once the child and its
  // descendants close theirs.
  if (fds[1] >= 0) close(fds[1]);
  c->stdoutFd_ = fds[0];
  if (rc != 0) {
    // With pid_ at -1 the destructor neither kills nor waits; it still closes the read end stored
    // just above.
    c->pid_ = -1;
    return Fail("starting " + argv[0] + ": " + std::strerror(rc));
  }
  return c;
}

Result<std::string> ChildProcess::Run(const std::vector<std::string>& argv, const Options& options) {
  Options o = options;
  o.captureStdout = true;
  auto c = Spawn(argv, o);
  if (!c) return std::unexpected(c.error());
  std::vector<uint8_t> out;
  for (;;) {
    const std::size_t before = out.size();
    (*c)->ReadFor(std::chrono::milliseconds(10000), out, 1 << 20);
    if (out.size() == before) break;
  }
  const int status = (*c)->Wait();
  if (status != 0) return Fail(argv[0] + " exited with status " + std::to_string(status));
  return std::string(out.begin(), out.end());
}

Result<std::string> ChildProcess::Run(const std::vector<std::string>& argv) {
  return Run(argv, Options{});
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    Wait();
  }
  if (stdoutFd_ >= 0) close(stdoutFd_);
}

void ChildProcess::ReadFor(std::chrono::milliseconds timeout, std::vector<uint8_t>& out,
                           std::size_t max) {
  if (stdoutFd_ < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  uint8_t buf[65536];
  while (out.size() < max) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{stdoutFd_, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    // The read is bounded by the room left, so out never passes max; with max 10 and 4 bytes held,
    // at most 6 are read.
    const ssize_t n = read(stdoutFd_, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // end of output
    out.insert(out.end(), buf, buf + n);
  }
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

int ChildProcess::Wait() {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    // A child ended by a signal reports -1, the same value as an unspawned object.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return status_;
}

}  // namespace talvox::testing
