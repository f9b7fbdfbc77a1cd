#include "tests/support/test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace talvox::testing {
namespace {

// Waits for the child with a deadline; true when it was reaped.
bool WaitFor(pid_t pid, std::chrono::milliseconds limit, int* status) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    // A waitpid error other than EINTR, such as a child already reaped, counts as reaped so the
    // loop ends.
    if (r < 0 && errno != EINTR) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// The path comes from the TALVOX_SERVER_BINARY macro defined at build time.
std::string TestServer::BinaryPath() { return TALVOX_SERVER_BINARY; }

std::vector<std::string> TestServer::StateArgs(const std::string& stateFile, double emptyRoomGraceSeconds) {
  std::vector<std::string> args;
  if (!stateFile.empty()) args.insert(args.end(), {"--state-file", stateFile});
  // A negative grace leaves the flag out. std::to_string writes six decimals, so 0.5 becomes
  // "0.500000".
  if (emptyRoomGraceSeconds >= 0) args.insert(args.end(), {"--empty-room-grace", std::to_string(emptyRoomGraceSeconds)});
  return args;
}

Result<std::unique_ptr<TestServer>> TestServer::Start(const std::vector<std::string>& extraArgs) {
  return StartOnPort(0, extraArgs);
}

Result<std::unique_ptr<TestServer>> TestServer::StartOnPort(std::uint16_t port,
                                                            const std::vector<std::string>& extraArgs) {
  return launch(port, extraArgs, {});
}

Result<std::unique_ptr<TestServer>> TestServer::StartLogged(const std::vector<std::string>& extraArgs,
                                                            const std::string& logFile) {
  return launch(0, extraArgs, logFile);
}

Result<std::unique_ptr<TestServer>> TestServer::launch(std::uint16_t port, const std::vector<std::string>& extraArgs,
                                                       const std::string& logFile) {
  // A port of 0 lets the server choose one, which it then reports on stdout.
  std::vector<std::string> args = {BinaryPath(), "--address", "127.0.0.1", "--port", std::to_string(port)};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // O_CLOEXEC keeps the pipe out of other children; dup2 into stdout gives the server a copy
  // without that flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (!logFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  // The server must not hold on to the test's own sockets.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so that a read returns 0 once the server exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return Fail("starting " + args[0] + ": " + std::strerror(rc));
  }

  std::unique_ptr<TestServer> s(new TestServer());
  s->pid_ = pid;
  s->stdoutFd_ = fds[0];
  // Only the presence of --tls-cert is checked.
  s->tls_ = std::find(extraArgs.begin(), extraArgs.end(), "--tls-cert") != extraArgs.end();

  // The first line is the port (a sanitizer build on a loaded machine can
  // take seconds to start).
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("talvox-server did not report its port");
    pollfd p{s->stdoutFd_, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // On a timeout the loop goes back to the top, where the deadline check ends it.
    if (n <= 0) continue;
    char buf[64];
    ssize_t got = read(s->stdoutFd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Returning Fail destroys s, and its destructor stops and reaps the child.
    if (got <= 0) return Fail("talvox-server exited before listening");
    line.append(buf, static_cast<std::size_t>(got));
  }
  // strtoul stops at the newline: "8443\n" gives 8443. Anything after the first line is ignored.
  unsigned long value = std::strtoul(line.c_str(), nullptr, 10);
  if (value == 0 || value > 65535) return Fail("talvox-server printed no port: " + line);
  s->port_ = static_cast<std::uint16_t>(value);
  return s;
}

TestServer::~TestServer() { (void)Stop(); }

std::string TestServer::Url() const {
  if (tls_) return "wss://localhost:" + std::to_string(port_) + "/ws";
  return "ws://127.0.0.1:" + std::to_string(port_) + "/ws";
}

Status TestServer::Stop() {
  Status result;
  if (pid_ > 0) {
    // A timeout escalates to SIGKILL. Any exit other than a normal exit with status 0 is reported
    // as a failure.
    kill(pid_, SIGTERM);
    int status = 0;
    if (!WaitFor(pid_, std::chrono::seconds(5), &status)) {
      kill(pid_, SIGKILL);
      WaitFor(pid_, std::chrono::seconds(5), &status);
      result = Fail("talvox-server did not stop on SIGTERM");
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      result = Fail("talvox-server exited with status " + std::to_string(status));
    }
    pid_ = -1;
  }
  if (stdoutFd_ >= 0) {
    close(stdoutFd_);
    stdoutFd_ = -1;
  }
  return result;
}

// Unlike Stop, this sends no SIGTERM and does not check the exit status.
void TestServer::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    WaitFor(pid_, std::chrono::seconds(5), &status);
    pid_ = -1;
  }
  if (stdoutFd_ >= 0) {
    close(stdoutFd_);
    stdoutFd_ = -1;
  }
}

}  // namespace talvox::testing
