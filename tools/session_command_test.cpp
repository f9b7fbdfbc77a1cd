// talvox-cli host and join as separate processes against a real room server
// on loopback: the lines they print, the speech that travels from the host's
// input file into a joiner's output file, and the errors for bad arguments.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/file/wav_file_input.h"
#include "tests/support/test_server.h"
#include "tests/support/cli_process.h"
#include "tests/support/speech.h"
#include "tools/speech_compare.h"

extern char** environ;

namespace talvox::tools {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::Cli;

class SessionCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TALVOX_STUN_URL", "", 1);
    setenv("TALVOX_ICE_ADDRESSES", "127.0.0.1", 1);
    unsetenv("TALVOX_SERVER_URL");
  }
  void SetUp() override {
    char tmpl[] = "/tmp/talvox-session-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// A URL on loopback where nothing listens.
std::string DeadServerUrl() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);  // not listening: a dial is refused
  return "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/ws";
}

// Writes `seconds` of the speech-like test signal as a 48 kHz mono WAV.
std::vector<int16_t> WriteSpeech(const fs::path& path, double seconds) {
  std::vector<int16_t> s(static_cast<size_t>(seconds * 48000));
  for (size_t i = 0; i < s.size(); ++i) s[i] = testing::SpeechSample(i, 150, 9000);
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f) {
    sf_write_short(f, s.data(), static_cast<sf_count_t>(s.size()));
    sf_close(f);
  }
  return s;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The session's last words: "disconnected", followed at most by the
// "peer left" reports of connections that finish closing after it.
bool EndsWithDisconnected(const std::vector<std::string>& lines) {
  auto it = std::find(lines.begin(), lines.end(), "disconnected");
  if (it == lines.end()) return false;
  return std::all_of(it + 1, lines.end(), [](const std::string& l) { return StartsWith(l, "peer left "); });
}

// A host and two joiners: the lines each prints as members come and go, the
// host's speech in a joiner's recording, clean ends by --duration and by
// SIGTERM, and the trace files of --probe trace.
TEST_F(SessionCommand, HostAndJoinersTalkAndLeave) {
  auto server = testing::TestServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  const std::string url = (*server)->Url();
  // One second, said over and over: every whole repetition in a recording
  // matches it, wherever the listener came in.
  const auto sent = WriteSpeech(dir_ / "speech.wav", 1.0);
  const fs::path trace = dir_ / "trace";

  Cli host(dir_, "host",
           {"host", "--nick", "Host", "--server", url, "--input", (dir_ / "speech.wav").string(), "--loop",
            "--stun", "", "--ice-addresses", "127.0.0.1", "--probe", "trace", trace.string(), "--echo-every",
            "25", "--ping-hz", "2"});
  ASSERT_TRUE(host.Started());
  static const std::regex kCode("[A-HJ-NP-Z2-9]{6}");
  auto first = host.WaitLine([](const std::string&) { return true; }, 20s);
  ASSERT_TRUE(first) << host.Err();
  ASSERT_TRUE(std::regex_match(*first, kCode)) << "first line: " << *first;
  const std::string code = *first;

  // Cat comes first and stays until told; Bob comes last, records, and
  // leaves by himself after a few seconds. (The other way round, a slow start
  // of Cat on a loaded machine could outlast Bob's stay.)
  Cli cat(dir_, "cat", {"join", code, "--nick", "Cat", "--server", url, "--dsp", "vad,ns"});
  ASSERT_TRUE(cat.WaitLine("joined " + code, 20s)) << cat.Out() << cat.Err();
  auto catArrived = host.WaitLine([](const std::string& l) { return StartsWith(l, "peer joined ") && l.ends_with(" Cat"); }, 10s);
  ASSERT_TRUE(catArrived) << host.Out();
  const std::string catID = catArrived->substr(12, catArrived->size() - 12 - 4);
  auto hostPresent = cat.WaitLine([](const std::string& l) { return StartsWith(l, "peer present ") && l.ends_with(" Host"); }, 1s);
  ASSERT_TRUE(hostPresent) << cat.Out();
  const std::string hostID = hostPresent->substr(13, hostPresent->size() - 13 - 5);
  EXPECT_FALSE(hostID.empty());
  EXPECT_NE(hostID, catID);

  Cli bob(dir_, "bob",
          {"join", code, "--nick", "Bob", "--server", url, "--output", (dir_ / "bob.wav").string(), "--duration",
           "6"});
  const auto bobStart = std::chrono::steady_clock::now();
  ASSERT_TRUE(bob.WaitLine("joined " + code, 20s)) << bob.Out() << bob.Err();
  auto bobArrived = host.WaitLine([](const std::string& l) { return StartsWith(l, "peer joined ") && l.ends_with(" Bob"); }, 10s);
  ASSERT_TRUE(bobArrived) << host.Out();
  const std::string bobID = bobArrived->substr(12, bobArrived->size() - 12 - 4);
  EXPECT_TRUE(bob.WaitLine("peer present " + hostID + " Host", 1s)) << bob.Out();
  EXPECT_TRUE(bob.WaitLine("peer present " + catID + " Cat", 1s)) << bob.Out();
  EXPECT_TRUE(cat.WaitLine("peer joined " + bobID + " Bob", 10s)) << cat.Out();
  EXPECT_NE(bobID, hostID);
  EXPECT_NE(bobID, catID);

  // Bob's --duration ends his session: a clean exit, and everybody hears of it.
  auto bobExit = bob.Wait(60s);
  ASSERT_TRUE(bobExit.has_value()) << "bob did not end by himself: " << bob.Out() << bob.Err();
  std::printf("Bob (--duration 6) ran %.2f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - bobStart).count());
  EXPECT_EQ(*bobExit, 0) << bob.Err();
  EXPECT_TRUE(EndsWithDisconnected(bob.Lines())) << bob.Out();
  EXPECT_TRUE(host.WaitLine("peer left " + bobID, 10s)) << host.Out();
  EXPECT_TRUE(cat.WaitLine("peer left " + bobID, 10s)) << cat.Out();

  // SIGTERM ends the host cleanly; Cat sees it leave.
  host.Signal(SIGTERM);
  auto hostExit = host.Wait(60s);
  ASSERT_TRUE(hostExit.has_value()) << host.Out() << host.Err();
  EXPECT_EQ(*hostExit, 0) << host.Err();
  EXPECT_TRUE(EndsWithDisconnected(host.Lines())) << host.Out();
  EXPECT_TRUE(cat.WaitLine("peer left " + hostID, 10s)) << cat.Out();
  cat.Signal(SIGINT);
  auto catExit = cat.Wait(60s);
  ASSERT_TRUE(catExit.has_value()) << cat.Out() << cat.Err();
  EXPECT_EQ(*catExit, 0) << cat.Err();
  EXPECT_TRUE(EndsWithDisconnected(cat.Lines())) << cat.Out();
  // Nothing but events on standard output, nothing on standard error.
  for (Cli* c : {&host, &bob, &cat}) {
    EXPECT_EQ(c->Err(), "");
    const auto lines = c->Lines();
    ASSERT_FALSE(lines.empty());
    for (size_t i = c == &host ? 1 : 0; i < lines.size(); ++i) {
      static const std::regex kEvent(
          "(peer (joined|present) [0-9a-f]+ \\w+|peer left [0-9a-f]+|joined [A-Z0-9]{6}|disconnected|"
          "route [0-9a-f]+ (direct|direct through NAT|relayed)|heard [0-9a-f]+)");
      EXPECT_TRUE(std::regex_match(lines[i], kEvent)) << "line " << i << ": " << lines[i];
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "disconnected"), 1);
  }

  // What the host said is in Bob's recording.
  auto heard = devices::file::ReadSoundFile((dir_ / "bob.wav").string());
  ASSERT_TRUE(heard) << heard.error().Text();
  EXPECT_GT(heard->size(), 48000u * 3) << "Bob's recording is too short";
  const HeardReport r = CompareSpeech(sent, *heard);
  std::printf("Bob heard %.2f s of %.2f s, rms %.4f, correlation %.3f\n", r.HeardSeconds,
              static_cast<double>(heard->size()) / 48000, r.RMS, r.Correlation);
  EXPECT_GT(r.HeardSeconds, 1.0);  // about 4 s on an idle machine, less while connecting takes longer
  EXPECT_GT(r.RMS, 0.02);
  EXPECT_GT(r.Correlation, 0.5);

  // --probe trace DIR: the six files under their fixed names.
  for (const char* f : {"send.csv", "recv.csv", "played.csv", "echo.csv", "vad.csv", "dcping.csv"}) {
    EXPECT_TRUE(fs::exists(trace / f)) << f;
  }
  EXPECT_GT(fs::file_size(trace / "send.csv"), 0u);
}

// The room server goes away: "server reconnecting 1" and, when it comes back
// on the same port, "reconnected" (the restarted server takes the member
// back into its room); when it stays away past --server-retry, the session
// ends by itself with the reason on both outputs and exit code 1.
TEST_F(SessionCommand, ReportsReconnectionAndGivingUp) {
  auto server = testing::TestServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  const uint16_t port = (*server)->Port();
  // The retry window must outlast a server restart on a loaded machine (3 s
  // did not under AddressSanitizer); the second outage then ends the session
  // once it has passed.
  Cli host(dir_, "host", {"host", "--nick", "Host", "--server", (*server)->Url(), "--server-retry", "15"});
  auto code = host.WaitLine([](const std::string&) { return true; }, 20s);
  ASSERT_TRUE(code) << host.Err();

  (*server)->Kill();
  ASSERT_TRUE(host.WaitLine("server reconnecting 1", 30s)) << host.Out();
  auto back = testing::TestServer::StartOnPort(port);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_TRUE(host.WaitLine("reconnected", 60s)) << host.Out();
  EXPECT_FALSE(host.Exited());

  (*back)->Kill();
  auto rc = host.Wait(60s);
  ASSERT_TRUE(rc.has_value()) << host.Out() << host.Err();
  EXPECT_EQ(*rc, 1);
  const auto lines = host.Lines();
  ASSERT_GE(lines.size(), 6u) << host.Out();
  EXPECT_EQ(lines[0], *code);
  EXPECT_EQ(lines[1], "server reconnecting 1");
  const auto again = std::find(lines.begin(), lines.end(), "reconnected");
  ASSERT_NE(again, lines.end());
  // After the second drop: attempts counted from 1 again, then the end.
  for (auto it = again + 1; it < lines.end() - 2; ++it) {
    EXPECT_EQ(*it, "server reconnecting " + std::to_string(it - again)) << host.Out();
  }
  EXPECT_EQ(lines[lines.size() - 2], "ended: lost the room server");
  EXPECT_EQ(lines.back(), "disconnected");
  EXPECT_EQ(host.Err(), "lost the room server\n");
}

// Bad arguments and failures before or at the start of a session: a clear
// text on standard error, nothing on standard output, a non-zero exit.
TEST_F(SessionCommand, BadArgumentsAndFailuresExitNonZeroWithAClearError) {
  auto server = testing::TestServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  const std::string url = (*server)->Url();
  const std::string dead = DeadServerUrl();
  const std::string notAudio = (dir_ / "notes.wav").string();
  std::ofstream(notAudio) << "this is not a sound file\n";
  const std::string missing = (dir_ / "missing.wav").string();
  const std::string noDir = (dir_ / "no" / "such" / "dir" / "out.wav").string();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;  // a part of standard error
  };
  const std::vector<Case> cases = {
      {"unknown option", {"host", "--nick", "A", "--server", dead, "--frobnicate"}, "--frobnicate"},
      {"no subcommand", {}, "subcommand"},
      {"missing nickname", {"host", "--server", dead}, "--nick"},
      {"missing code", {"join", "--nick", "A", "--server", dead}, "CODE"},
      {"bad --dsp item", {"host", "--nick", "A", "--server", dead, "--dsp", "aec,echoless"},
       "--dsp: unknown stage \"echoless\""},
      {"bad --probe mode", {"host", "--nick", "A", "--server", dead, "--probe", "loud"},
       "--probe: expected off, stats or trace DIR"},
      {"--probe trace without a directory", {"host", "--nick", "A", "--server", dead, "--probe", "trace"},
       "--probe trace needs a directory"},
      {"--probe stats with a directory", {"host", "--nick", "A", "--server", dead, "--probe", "stats", "/tmp"},
       "--probe stats takes no directory"},
      {"negative --duration", {"host", "--nick", "A", "--server", dead, "--duration", "-1"}, "--duration"},
      {"missing input file", {"host", "--nick", "A", "--server", dead, "--input", missing}, "reading " + missing},
      {"input that is no sound", {"host", "--nick", "A", "--server", dead, "--input", notAudio},
       "reading " + notAudio},
      {"output in a missing directory", {"join", "ABCDEF", "--nick", "A", "--server", dead, "--output", noDir},
       "writing " + noDir},
      {"server not reachable", {"host", "--nick", "A", "--server", dead}, "can't reach server"},
      {"unsupported server URL", {"host", "--nick", "A", "--server", "http://127.0.0.1:1/"}, "can't reach server"},
      {"unknown room", {"join", "ZZZZZZ", "--nick", "A", "--server", url}, "room not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cli cli(dir_, "bad", c.args);
    ASSERT_TRUE(cli.Started());
    auto rc = cli.Wait(60s);
    ASSERT_TRUE(rc.has_value()) << "did not end by itself: " << cli.Out() << cli.Err();
    EXPECT_NE(*rc, 0);
    const std::string err = cli.Err();
    EXPECT_NE(err.find(c.error), std::string::npos) << "standard error: " << err;
    EXPECT_EQ(cli.Out(), "");
  }
}

// --help documents every option of host and join.
TEST_F(SessionCommand, HelpNamesEveryOption) {
  for (const char* sub : {"host", "join"}) {
    SCOPED_TRACE(sub);
    Cli cli(dir_, "help", {sub, "--help"});
    auto rc = cli.Wait(20s);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0);
    const std::string out = cli.Out();
    for (const char* opt : {"--nick", "--server", "--input", "--output", "--duration", "--dsp", "--monitor", "--mute", "--mute-peer",
                            "--probe", "--echo-every", "--ping-hz", "--report", "--stun", "--ice-addresses",
                            "--server-retry", "--server-timeout"}) {
      EXPECT_NE(out.find(opt), std::string::npos) << opt;
    }
  }
}

}  // namespace
}  // namespace talvox::tools
