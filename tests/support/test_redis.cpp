/*
 * Runs a redis-server child process for tests. Start makes a private directory, picks a free
 * loopback port and calls launch, which spawns the server and polls it with PING until it answers.
 * Stop sends SIGTERM and falls back to SIGKILL after ten seconds. Restart reuses the same port and
 * directory, and the destructor stops the process before removing the directory.
 */
#include "tests/support/test_redis.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "server/redis_connection.h"

extern char** environ;

namespace talvox::testing {
namespace {

using namespace std::chrono_literals;
using server::RedisAddress;
using server::RedisConnection;

// Binds to port 0 and reads back the port the kernel picked. The socket is closed before
// returning, so the port is only reported, not held. Returns 0 on any failure.
std::uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace

Result<std::unique_ptr<TestRedis>> TestRedis::Start() {
  std::unique_ptr<TestRedis> r(new TestRedis());
  std::error_code ec;
  std::string t = (std::filesystem::temp_directory_path(ec) / "talvox-redis-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of t in place, so t is the real path afterwards.
  if (ec || !mkdtemp(t.data())) return Fail("making a directory for redis-server");
  r->dir_ = t;
  r->port_ = FreePort();
  if (r->port_ == 0) return Fail("no free port for redis-server");
  if (auto ok = r->launch(); !ok) return std::unexpected(ok.error());
  return r;
}

Status TestRedis::launch() {
  const std::string port = std::to_string(port_);
  // An empty --save turns off snapshot files, leaving the append-only file as the only
  // persistence.
  std::vector<std::string> args{"redis-server", "--port",       port,           "--bind",     "127.0.0.1",
                                "--dir",        dir_,           "--save",       "",           "--appendonly",
                                "yes",          "--appendfsync", "everysec",      "--logfile", dir_ + "/redis.log"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawnp looks up redis-server on PATH.
  if (posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    return Fail("starting redis-server");
  }
  RedisAddress address;
  address.port = port_;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt opens a fresh connection with a one-second timeout; a successful PING means the
    // server is ready.
    if (auto c = RedisConnection::Open(address, 1s); c && (*c)->Run({"PING"})) return {};
    int status = 0;
    // The WNOHANG check catches a server that died at start, for example on a taken port, instead
    // of waiting the full 20 s.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Fail("redis-server exited at start (see " + dir_ + "/redis.log)");
    }
    std::this_thread::sleep_for(20ms);
  }
  return Fail("redis-server did not answer within 20 s");
}

std::string TestRedis::Url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }

void TestRedis::Stop() {
  // pid_ is -1 after any stop or failed launch, so repeated calls do nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

Status TestRedis::Restart() {
  Stop();
  return launch();
}

// Opens its own connection on each call and leaves the server running.
Status TestRedis::Flush() {
  RedisAddress address;
  address.port = port_;
  auto c = RedisConnection::Open(address, 5s);
  if (!c) return std::unexpected(c.error());
  if (auto r = (*c)->Run({"FLUSHALL"}); !r) return std::unexpected(r.error());
  return {};
}

TestRedis::~TestRedis() {
  Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace talvox::testing
