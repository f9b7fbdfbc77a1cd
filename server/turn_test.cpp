// talvox-server handing out TURN credentials, checked against a real coturn:
// the server started with --stun-url/--turn-url/--turn-secret-file gives each
// member credentials that coturn (use-auth-secret + static-auth-secret)
// accepts, while a wrong or expired one is refused; and the secret shows up
// in no log, process argument or error text.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/signaling/client.h"
#include "server/ice_server_issuer.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace talvox::server {
namespace {

using talvox::testing::TestServer;
using talvox::testing::TempDir;

using namespace std::chrono_literals;
using signaling::ServerMessage;

constexpr auto kWait = 20s;

bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A port free for both UDP and TCP on loopback, as the kernel picks it.
std::uint16_t FreePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bool ok = bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              getsockname(u, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok = ok && bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(t);
    close(u);
    if (ok) return ntohs(a.sin_port);
  }
  return 0;
}

bool TcpAnswers(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A child process with standard output and error in `log`; killed and
// reaped when it goes out of scope, whatever the test did meanwhile.
class Child {
 public:
  Child(std::vector<std::string> args, const std::string& log) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!Wait(5s)) {
      kill(pid_, SIGKILL);
      Wait(5s);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  bool Running() { return pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == 0; }
  // Waits for the exit; false when it is still running after `limit`.
  bool Wait(std::chrono::milliseconds limit) {
    return talvox::testing::WaitUntil(
        [&] {
          if (pid_ <= 0) return true;
          pid_t r = waitpid(pid_, &status_, WNOHANG);
          if (r == pid_ || (r < 0 && errno != EINTR)) pid_ = -1;
          return pid_ <= 0;
        },
        limit);
  }
  // The exit status once Wait returned true; -1 when it did not exit normally.
  int ExitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// coturn on 127.0.0.1:port with the shared-secret scheme, its own config
// file and log in `dir`, in the foreground (no daemon, no syslog).
std::string CoturnConfig(const std::string& dir, std::uint16_t port, const std::string& secret) {
  return "listening-ip=127.0.0.1\n"
         "relay-ip=127.0.0.1\n"
         "listening-port=" + std::to_string(port) + "\n"
         "realm=talvox.test\n"
         "use-auth-secret\n"
         "static-auth-secret=" + secret + "\n"
         // The test's peers are on loopback, which a TURN server refuses by default.
         "allow-loopback-peers\n"
         "no-tls\n"
         "no-dtls\n"
         "no-cli\n"
         "userdb=" + dir + "/turndb\n"
         "pidfile=" + dir + "/turnserver.pid\n"
         "log-file=" + dir + "/turnserver.log\n"
         "simple-log\n";
}

// One allocation through the TURN server with these credentials, relaying a
// message between two of its own relayed addresses; the exit status of
// turnutils_uclient (0 when everything went through).
int Allocate(std::uint16_t port, const std::string& user, const std::string& password, const std::string& log) {
  Child c({"turnutils_uclient", "-y", "-c", "-n", "1", "-p", std::to_string(port), "-u", user, "-w", password,
           "127.0.0.1"},
          log);
  if (!c.Started() || !c.Wait(kWait)) return -2;
  return c.ExitCode();
}

ServerMessage First(signaling::Client& c) {
  auto m = c.Messages()->PopFor(kWait);
  if (m) return *m;
  ServerMessage nothing;
  nothing.Type = "<nothing>";
  return nothing;
}

TEST(TurnCredentials, CoturnAcceptsWhatTheServerIssuesAndNothingElse) {
  for (const char* program : {"turnserver", "turnutils_uclient"}) {
    if (!OnPath(program)) GTEST_SKIP() << program << " is not installed (package coturn)";
  }
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string secret = "Tv-secret-" + std::to_string(getpid()) + "-q8Zr";
  std::ofstream(dir.File("secret")) << secret << "\n";
  const std::uint16_t turnPort = FreePort();
  ASSERT_NE(turnPort, 0);
  std::ofstream(dir.File("turnserver.conf")) << CoturnConfig(dir.Path(), turnPort, secret);
  Child coturn({"turnserver", "-c", dir.File("turnserver.conf")}, dir.File("turnserver.out"));
  ASSERT_TRUE(coturn.Started());
  talvox::testing::WaitUntil([&] { return TcpAnswers(turnPort) || !coturn.Running(); }, kWait);
  ASSERT_TRUE(TcpAnswers(turnPort)) << testing::ReadFile(dir.File("turnserver.out")) << testing::ReadFile(dir.File("turnserver.log"));

  const std::string stun = "stun:127.0.0.1:" + std::to_string(turnPort);
  const std::string turnUdp = "turn:127.0.0.1:" + std::to_string(turnPort) + "?transport=udp";
  const std::string turnTcp = "turn:127.0.0.1:" + std::to_string(turnPort) + "?transport=tcp";
  const std::string serverLog = dir.File("server.log");
  auto server = TestServer::StartLogged({"--stun-url", stun, "--turn-url", turnUdp + "," + turnTcp,
                                         "--turn-secret-file", dir.File("secret"), "--turn-ttl", "600"},
                                        serverLog);
  ASSERT_TRUE(server) << server.error().Text() << testing::ReadFile(serverLog);
  const std::string cmdline = testing::ReadFile("/proc/" + std::to_string((*server)->Pid()) + "/cmdline");
  EXPECT_NE(cmdline.find("--turn-secret-file"), std::string::npos);
  EXPECT_EQ(cmdline.find(secret), std::string::npos);

  // The host and a guest each get the STUN server and credentials of their own.
  std::stop_source stop;
  auto host = signaling::NewClient(stop.get_token(), (*server)->Url());
  ASSERT_TRUE(host) << host.error().Text();
  const std::int64_t before = UnixNow();
  ASSERT_TRUE((*host)->CreateRoom("Ann"));
  const ServerMessage created = First(**host);
  ASSERT_EQ(created.Type, "created");
  auto guest = signaling::NewClient(stop.get_token(), (*server)->Url());
  ASSERT_TRUE(guest) << guest.error().Text();
  ASSERT_TRUE((*guest)->JoinRoom(created.Room, "Bo"));
  const ServerMessage joined = First(**guest);
  ASSERT_EQ(joined.Type, "joined");
  const std::int64_t after = UnixNow();
  for (const ServerMessage* m : {&created, &joined}) {
    ASSERT_EQ(m->IceServers.size(), 2u) << m->Type;
    EXPECT_EQ(m->IceServers[0], (signaling::IceServer{{stun}, "", ""}));
    const auto& turn = m->IceServers[1];
    EXPECT_EQ(turn.URLs, (std::vector<std::string>{turnUdp, turnTcp}));
    const auto colon = turn.Username.find(':');
    ASSERT_NE(colon, std::string::npos) << turn.Username;
    EXPECT_EQ(turn.Username.substr(colon + 1), m->PeerID);
    const std::int64_t expiry = std::stoll(turn.Username.substr(0, colon));
    EXPECT_GE(expiry, before + 600);
    EXPECT_LE(expiry, after + 600);
    EXPECT_EQ(turn.Credential, TurnCredential(secret, turn.Username));
  }

  // coturn takes the issued credential; a wrong password, another secret's
  // credential or an expired user name it refuses.
  const auto& issued = created.IceServers[1];
  const std::string expired = std::to_string(UnixNow() - 60) + ":" + created.PeerID;
  struct Case {
    const char* name;
    std::string user, password;
    bool accepted;
  };
  const Case cases[] = {
      {"issued", issued.Username, issued.Credential, true},
      {"wrong password", issued.Username, "d3Jvbmc=", false},
      {"another secret", issued.Username, TurnCredential(secret + "x", issued.Username), false},
      {"expired", expired, TurnCredential(secret, expired), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = dir.File(std::string("uclient-") + c.name);
    const int rc = Allocate(turnPort, c.user, c.password, log);
    ASSERT_NE(rc, -2) << "turnutils_uclient did not finish";
    EXPECT_EQ(rc == 0, c.accepted) << rc << "\n" << testing::ReadFile(log);
  }

  (*host)->Close();
  (*guest)->Close();
  EXPECT_TRUE((*server)->Stop());
  const std::string logText = testing::ReadFile(serverLog);
  EXPECT_NE(logText.find("handing out ICE servers " + stun + ", " + turnUdp), std::string::npos) << logText;
  EXPECT_EQ(logText.find(secret), std::string::npos) << logText;
}

// The secret from the environment works like the file; a secret that
// cannot be used stops the server with an error that does not show it.
TEST(TurnCredentials, SecretFromTheEnvironmentOrAFileNeverShows) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string secret = "Env-secret-" + std::to_string(getpid()) + "-Kw3";
  // Set before any thread of this test runs; the server inherits it.
  ASSERT_EQ(setenv("TALVOX_SERVER_TURN_SECRET", secret.c_str(), 1), 0);
  const std::string serverLog = dir.File("server.log");
  {
    auto server = TestServer::StartLogged({"--turn-url", "turns:turn.example.org:5349"}, serverLog);
    ASSERT_TRUE(server) << server.error().Text() << testing::ReadFile(serverLog);
    std::stop_source stop;
    auto host = signaling::NewClient(stop.get_token(), (*server)->Url());
    ASSERT_TRUE(host) << host.error().Text();
    ASSERT_TRUE((*host)->CreateRoom("Ann"));
    const ServerMessage created = First(**host);
    ASSERT_EQ(created.IceServers.size(), 1u);
    EXPECT_EQ(created.IceServers[0].URLs, std::vector<std::string>{"turns:turn.example.org:5349"});
    EXPECT_EQ(created.IceServers[0].Credential, TurnCredential(secret, created.IceServers[0].Username));
    (*host)->Close();
    EXPECT_TRUE((*server)->Stop());
  }

  // Refused settings: the process ends with status 1 and says why.
  std::ofstream(dir.File("two-lines")) << secret << "\n" << secret << "\n";
  std::ofstream(dir.File("good")) << secret << "\n";
  struct Case {
    const char* name;
    bool secretInEnvironment;
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {"two-line file", false, {"--turn-url", "turn:t:3478", "--turn-secret-file", dir.File("two-lines")},
       "Error: TURN secret file " + dir.File("two-lines") + ": more than one line"},
      {"missing file", false, {"--turn-url", "turn:t:3478", "--turn-secret-file", dir.File("none")},
       "Error: TURN secret file " + dir.File("none") + ": No such file or directory"},
      {"file and environment", true, {"--turn-url", "turn:t:3478", "--turn-secret-file", dir.File("good")},
       "Error: the TURN secret comes from --turn-secret-file or TALVOX_SERVER_TURN_SECRET, not both"},
      {"no TURN URL", true, {"--stun-url", "stun:s:3478"}, "Error: a TURN secret was given without --turn-url"},
      {"no secret", false, {"--turn-url", "turn:t:3478"},
       "Error: --turn-url needs the TURN server's shared secret (--turn-secret-file or TALVOX_SERVER_TURN_SECRET)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.secretInEnvironment) {
      setenv("TALVOX_SERVER_TURN_SECRET", secret.c_str(), 1);
    } else {
      unsetenv("TALVOX_SERVER_TURN_SECRET");
    }
    std::vector<std::string> args = {TestServer::BinaryPath(), "--port", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string log = dir.File(std::string("run-") + c.name);
    Child run(args, log);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.Wait(kWait));
    EXPECT_EQ(run.ExitCode(), 1);
    const std::string out = testing::ReadFile(log);
    EXPECT_NE(out.find(c.error), std::string::npos) << out;
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
  }
  unsetenv("TALVOX_SERVER_TURN_SECRET");
  EXPECT_EQ(testing::ReadFile(serverLog).find(secret), std::string::npos) << testing::ReadFile(serverLog);
}

}  // namespace
}  // namespace talvox::server
