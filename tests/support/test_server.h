#pragma once

// Runs the real talvox-server as a child process on a free loopback port.
// Link `talvox_test_server`; the binary path is built in.
//
//   auto server = talvox::testing::TestServer::Start();   // Result<std::unique_ptr<TestServer>>
//   ASSERT_TRUE(server) << server.error().Text();
//   auto client = signaling::NewClient(token, (*server)->Url());  // "ws://127.0.0.1:<port>/ws"
//
// The destructor stops the server (SIGTERM, then SIGKILL after 5 s).
//
// Rooms that outlive a restart: keep the state in a private directory and
// pass the same arguments to every start.
//
//   TempDir dir;                                       // removed with its files
//   auto args = TestServer::StateArgs(dir.File("rooms"), /*emptyRoomGraceSeconds=*/60);
//   auto server = TestServer::Start(args);
//   ... (*server)->Stop(); TestServer::StartOnPort(port, args);

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/error.h"

namespace talvox::testing {

class TestServer {
 public:
  // Starts talvox-server with `--address 127.0.0.1 --port 0` and the extra
  // arguments (e.g. {"--idle-timeout", "1"} or {"--tls-cert", c, "--tls-key", k}),
  // and waits (up to 30 s) for the port it prints.
  static Result<std::unique_ptr<TestServer>> Start(const std::vector<std::string>& extraArgs = {});
  // As Start, on a given port (to restart a server where a client expects it).
  static Result<std::unique_ptr<TestServer>> StartOnPort(std::uint16_t port,
                                                          const std::vector<std::string>& extraArgs = {});

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer();

  std::uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  // "ws://127.0.0.1:<port>/ws", or "wss://localhost:<port>/ws" when started with --tls-cert.
  std::string Url() const;
  // SIGTERM and wait; the exit status is returned as an error when not 0.
  Status Stop();
  // SIGKILL and wait: the server vanishes without closing anything.
  void Kill();

  // As Start, with the server's standard error (its log) written to `logFile`.
  static Result<std::unique_ptr<TestServer>> StartLogged(const std::vector<std::string>& extraArgs,
                                                          const std::string& logFile);

  // Path of the talvox-server binary.
  static std::string BinaryPath();

  // {"--state-file", stateFile, "--empty-room-grace", seconds}; an empty
  // stateFile or a negative grace leaves that option out (the server's default).
  static std::vector<std::string> StateArgs(const std::string& stateFile, double emptyRoomGraceSeconds = -1);

 private:
  TestServer() = default;
  static Result<std::unique_ptr<TestServer>> launch(std::uint16_t port, const std::vector<std::string>& extraArgs,
                                                    const std::string& logFile);
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace talvox::testing
