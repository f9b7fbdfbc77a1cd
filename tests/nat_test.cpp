// Calls across NAT routers: a small internet in network namespaces
// (scripts/nat-lab) with the room server and a TURN/STUN server (coturn) on
// 198.18.0.1, one router namespace per member site and a talvox-cli member
// behind each, speaking a known recording and recording what it hears. Each
// case checks the route every member reports for every other, what they
// heard, and that a member nobody can reach is reported as such in time.
// The TURN credentials come from the members' own settings, or from the room
// server (renewed by the members as they expire).
//
// Needs root, iptables and coturn; runs inside the test command's private
// network and mount namespace (the namespace itself plays the internet).

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "devices/file/wav_file_input.h"
#include "engine/webrtc/ice_settings.h"
#include "tests/support/cli_process.h"
#include "tests/support/speech.h"
#include "tools/speech_compare.h"

namespace talvox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Cli;
namespace fs = std::filesystem;

constexpr const char* kInternet = "198.18.0.1";
// The TURN server's shared secret; members get time-limited credentials
// derived from it (user "expiry:name", password base64(HMAC-SHA1(secret, user))).
constexpr const char* kTURNSecret = "nat-test-shared-secret";

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Runs a shell command; its standard output, or nullopt when it failed.
std::optional<std::string> Shell(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int st = pclose(p);
  if (st != 0) {
    std::fprintf(stderr, "command failed: %s\n%s", cmd.c_str(), out.c_str());
    return std::nullopt;
  }
  return out;
}

std::string FindIP() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "ip";
}

// Credentials of the shared-secret scheme, inside a TURN URL of ours.
std::string TURNURLFor(const std::string& member) {
  const std::string user = std::to_string(std::time(nullptr) + 3600) + ":" + member;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha1(), kTURNSecret, static_cast<int>(std::string(kTURNSecret).size()),
       reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac, &macLen);
  std::string pass(4 * ((macLen + 2) / 3) + 1, '\0');
  pass.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(pass.data()), mac, static_cast<int>(macLen))));
  auto url = webrtc::TURNURLWithCredentials(std::string("turn:") + kInternet + ":3478?transport=udp", user, pass);
  return url ? *url : "";
}

void WriteSpeech(const fs::path& path, double f0) {
  std::vector<int16_t> s(2 * 48000);
  for (size_t i = 0; i < s.size(); ++i) s[i] = testing::SpeechSample(i, f0, 9000);
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  if (SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info)) {
    sf_write_short(f, s.data(), static_cast<sf_count_t>(s.size()));
    sf_close(f);
  }
}

// RMS per 10 ms block.
std::vector<double> Envelope(std::span<const int16_t> x) {
  constexpr size_t kBlock = 480;
  std::vector<double> e;
  for (size_t at = 0; at + kBlock <= x.size(); at += kBlock) e.push_back(testing::Rms(x.subspan(at, kBlock)));
  return e;
}

// The best Pearson correlation of the sent recording's envelope against any
// stretch of the heard one's: how well the syllables of the speech came
// through, whatever the codec did to the waveform.
double EnvelopeCorrelation(std::span<const int16_t> sent, std::span<const int16_t> heard) {
  const auto t = Envelope(sent);
  const auto h = Envelope(heard);
  if (t.empty() || h.size() < t.size()) return 0;
  const double n = static_cast<double>(t.size());
  double tm = 0;
  for (double v : t) tm += v;
  tm /= n;
  double tt = 0;
  for (double v : t) tt += (v - tm) * (v - tm);
  double best = 0;
  for (size_t lag = 0; lag + t.size() <= h.size(); ++lag) {
    double hm = 0;
    for (size_t i = 0; i < t.size(); ++i) hm += h[lag + i];
    hm /= n;
    double hh = 0, th = 0;
    for (size_t i = 0; i < t.size(); ++i) {
      hh += (h[lag + i] - hm) * (h[lag + i] - hm);
      th += (t[i] - tm) * (h[lag + i] - hm);
    }
    if (hh <= 1e-12 || tt <= 1e-12) continue;
    best = std::max(best, th / std::sqrt(hh * tt));
  }
  return best;
}

// The topology, the TURN server and the room server; all gone with the object.
class Lab {
 public:
  Lab(const fs::path& dir, const std::vector<std::string>& kinds)
      : tag_("nt" + std::to_string(getpid())), dir_(dir / "lab"), script_(std::string(TALVOX_SOURCE_DIR) + "/scripts/nat-lab") {
    std::string cmd = script_ + " up " + tag_ + " " + dir_.string();
    for (const auto& k : kinds) cmd += " " + k;
    ok_ = Shell(cmd).has_value();
  }
  ~Lab() { (void)Shell(script_ + " down " + tag_ + " " + dir_.string()); }
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  bool Ok() const { return ok_; }
  bool StartTURN() { return Shell(script_ + " turn " + tag_ + " " + dir_.string() + " " + kTURNSecret).has_value(); }
  // The room server's WebSocket URL, or "" when it did not start.
  std::string StartServer(const std::string& args = "") {
    auto port = Shell(script_ + " server " + tag_ + " " + dir_.string() + " " + TALVOX_SERVER_PATH + " " + args);
    if (!port) return "";
    while (!port->empty() && (port->back() == '\n' || port->back() == '\r')) port->pop_back();
    return "ws://" + std::string(kInternet) + ":" + *port + "/ws";
  }
  std::vector<std::string> In(int site) const { return {FindIP(), "netns", "exec", tag_ + "-m" + std::to_string(site)}; }
  // UDP packets site `site`'s router forwarded towards the other sites' addresses.
  long PacketsToOtherSites(int site) const {
    auto out = Shell(FindIP() + " netns exec " + tag_ + "-r" + std::to_string(site) + " iptables -w -L FORWARD -v -n -x");
    if (!out) return -1;
    long total = 0;
    for (const auto& line : testing::Lines(*out)) {
      if (line.find("to-site-") == std::string::npos) continue;
      total += std::strtol(line.c_str(), nullptr, 10);
    }
    return total;
  }

 private:
  std::string tag_;
  fs::path dir_;
  std::string script_;
  bool ok_ = false;
};

// One member: its process, its recording, and the ids it knows the others by.
struct Member {
  std::string nick;
  std::unique_ptr<Cli> cli;
  fs::path recording;
  std::string id;  // as the others print it
};

// A route line "route ID ROUTE" of `m` about `peer`, or "unreachable" for
// "peer unreachable ID"; empty while there is none.
std::string RouteSeen(const Member& m, const std::string& peer) {
  std::string found;
  for (const auto& l : m.cli->Lines()) {
    if (StartsWith(l, "route " + peer + " ")) found = l.substr(7 + peer.size());
    if (l == "peer unreachable " + peer) found = "unreachable";
  }
  return found;
}

bool Heard(const Member& m, const std::string& peer) {
  for (const auto& l : m.cli->Lines()) {
    if (l == "heard " + peer) return true;
  }
  return false;
}

struct Case {
  std::string name;
  std::vector<std::string> sites;  // plain, symmetric, open or blocked, one member each
  bool turn = true;                // the TURN/STUN server runs
  std::string policy;              // --ice-policy of every member ("": default)
  // The route every member reports for every other; "" any but unreachable.
  std::string route;
  bool direct = false;             // packets flowed straight between the sites' routers
  bool relayOnlyTraffic = false;   // no packet went straight between the sites
  // The room server hands out the STUN and TURN servers, with TURN
  // credentials of this lifetime (seconds), instead of the members' own
  // settings; the others join once the host's first credential has expired,
  // so the host's connections need renewed ones. 0: the members' own.
  int serverCredentialTtl = 0;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class NatTest : public ::testing::TestWithParam<Case> {};

TEST_P(NatTest, MembersBehindRoutersHearEachOtherOrAreToldWhy) {
  const Case& c = GetParam();
  if (geteuid() != 0 || std::system("iptables -w -L -n >/dev/null 2>&1") != 0 ||
      std::system("command -v turnserver >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs root, iptables and coturn (run through scripts/test)";
  }
  const fs::path dir = fs::temp_directory_path() / ("nat-test-" + std::to_string(getpid()) + "-" + c.name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Kept for a look when the case failed; removed after the lab is down.
  struct RemoveUnlessFailed {
    fs::path dir;
    ~RemoveUnlessFailed() {
      if (!::testing::Test::HasFailure()) fs::remove_all(dir);
    }
  } cleanup{dir};
  Lab lab(dir, c.sites);
  ASSERT_TRUE(lab.Ok());
  if (c.turn) {
    ASSERT_TRUE(lab.StartTURN());
  }
  std::string serverArgs;
  if (c.serverCredentialTtl > 0) {
    const fs::path secret = dir / "turn-secret";
    {
      std::ofstream(secret) << kTURNSecret << "\n";
    }
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    serverArgs = std::string("--stun-url stun:") + kInternet + ":3478 --turn-url 'turn:" + kInternet +
                 ":3478?transport=udp' --turn-secret-file " + secret.string() + " --turn-ttl " +
                 std::to_string(c.serverCredentialTtl);
  }
  const std::string server = lab.StartServer(serverArgs);
  ASSERT_FALSE(server.empty());

  const size_t n = c.sites.size();
  std::vector<Member> members(n);
  std::vector<fs::path> speech(n);
  auto start = [&](size_t i, std::vector<std::string> args) {
    const std::string site = std::to_string(i + 1);
    Member& m = members[i];
    m.nick = "m" + site;
    m.recording = dir / (m.nick + ".wav");
    speech[i] = dir / (m.nick + "-speech.wav");
    WriteSpeech(speech[i], 120.0 + 60.0 * static_cast<double>(i));
    args.insert(args.end(), {"--nick", m.nick, "--server", server, "--ice-addresses", "198.19." + site + ".2", "--input",
                             speech[i].string(), "--loop", "--output", m.recording.string(), "--plain-receive"});
    if (c.serverCredentialTtl == 0) {
      args.insert(args.end(), {"--stun", std::string("stun:") + kInternet + ":3478", "--turn", TURNURLFor(m.nick)});
    }
    if (!c.policy.empty()) args.insert(args.end(), {"--ice-policy", c.policy});
    m.cli = std::make_unique<Cli>(dir, m.nick, args, lab.In(static_cast<int>(i + 1)));
  };

  // The first member hosts; the others join one after another. Ids as the
  // host prints them ("peer joined ID NICK").
  start(0, {"host"});
  auto code = members[0].cli->WaitLine([](const std::string&) { return true; }, 20s);
  ASSERT_TRUE(code) << members[0].cli->Err();
  if (c.serverCredentialTtl > 0) {
    // The host's first credential ends within the lifetime of its room code
    // (the TURN server compares whole seconds).
    const std::time_t expired = std::time(nullptr) + c.serverCredentialTtl + 1;
    while (std::time(nullptr) <= expired) std::this_thread::sleep_for(50ms);
  }
  const auto joinedAt = Clock::now();
  for (size_t i = 1; i < n; ++i) {
    start(i, {"join", *code});
    auto seen = members[0].cli->WaitLine(
        [&](const std::string& l) { return StartsWith(l, "peer joined ") && l.ends_with(" " + members[i].nick); }, 20s);
    ASSERT_TRUE(seen) << members[i].cli->Out() << members[i].cli->Err();
    members[i].id = seen->substr(12, seen->size() - 13 - members[i].nick.size());
  }
  auto hostSeen = members[1].cli->WaitLine([](const std::string& l) { return StartsWith(l, "peer present ") && l.ends_with(" m1"); }, 20s);
  ASSERT_TRUE(hostSeen);
  members[0].id = hostSeen->substr(13, hostSeen->size() - 16);

  // Everybody leaves at once; each ends cleanly.
  auto leaveAll = [&] {
    for (auto& m : members) m.cli->Signal(SIGINT);
    for (auto& m : members) EXPECT_EQ(m.cli->Wait(20s), 0) << m.nick << ": " << m.cli->Err();
  };

  // Every member reports a route (or unreachable) for every other.
  const auto routesDeadline = Clock::now() + (c.turn ? 40s : 30s);
  auto allRoutes = [&] {
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) {
        if (i != j && RouteSeen(members[i], members[j].id).empty()) return false;
      }
    }
    return true;
  };
  while (!allRoutes() && Clock::now() < routesDeadline) std::this_thread::sleep_for(50ms);
  const auto settled = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      if (i == j) continue;
      const std::string r = RouteSeen(members[i], members[j].id);
      std::printf("%s: %s -> %s: %s\n", c.name.c_str(), members[i].nick.c_str(), members[j].nick.c_str(),
                  r.empty() ? "(none)" : r.c_str());
      if (!c.route.empty()) {
        EXPECT_EQ(r, c.route) << members[i].nick << " about " << members[j].nick;
      } else {
        EXPECT_FALSE(r.empty() || r == "unreachable") << members[i].nick << " about " << members[j].nick;
      }
    }
  }
  if (c.route == "unreachable") {
    // Reported within 20 s of the last join, and nothing hangs: everybody leaves.
    EXPECT_LT(settled - joinedAt, 20s + 1s);
    leaveAll();
    return;
  }

  // Everybody hears everybody; then a few seconds more for the recordings.
  auto allHeard = [&] {
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) {
        if (i != j && !Heard(members[i], members[j].id)) return false;
      }
    }
    return true;
  };
  const auto heardDeadline = Clock::now() + 30s;
  while (!allHeard() && Clock::now() < heardDeadline) std::this_thread::sleep_for(50ms);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      if (i != j) {
        EXPECT_TRUE(Heard(members[i], members[j].id)) << members[i].nick << " never heard " << members[j].nick;
      }
    }
  }
  const auto heardAt = Clock::now();
  while (Clock::now() - heardAt < 4s) std::this_thread::sleep_for(50ms);
  leaveAll();
  // In a call of two, each recording is the other's speech.
  if (n == 2) {
    for (size_t i = 0; i < 2; ++i) {
      auto sent = devices::file::ReadSoundFile(speech[1 - i].string());
      auto heard = devices::file::ReadSoundFile(members[i].recording.string());
      ASSERT_TRUE(sent && heard);
      const auto r = tools::CompareSpeech(*sent, *heard);
      const double envelope = EnvelopeCorrelation(*sent, *heard);
      std::printf("%s: %s heard %.2f s, envelope correlation %.3f (waveform %.3f)\n", c.name.c_str(),
                  members[i].nick.c_str(), r.HeardSeconds, envelope, r.Correlation);
      EXPECT_GE(envelope, 0.8) << members[i].nick;
    }
  }
  if (c.direct) {
    EXPECT_GT(lab.PacketsToOtherSites(1), 0);
    EXPECT_GT(lab.PacketsToOtherSites(2), 0);
  }
  if (c.relayOnlyTraffic) {
    for (int site = 1; site <= static_cast<int>(n); ++site) EXPECT_EQ(lab.PacketsToOtherSites(site), 0) << "site " << site;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sites, NatTest,
    ::testing::Values(Case{"plain_plain", {"plain", "plain"}, true, "", "direct through NAT", true, false},
                      Case{"symmetric_symmetric", {"symmetric", "symmetric"}, true, "", "relayed", false, false},
                      Case{"symmetric_symmetric_turn_down", {"symmetric", "symmetric"}, false, "", "unreachable", false,
                           false},
                      // The host lets no UDP out: it has no relay to try, the
                      // other side (which has one) waits for its relay offer in vain.
                      Case{"blocked_symmetric", {"blocked", "symmetric"}, true, "", "unreachable", false, false},
                      Case{"plain_plain_relay_only", {"plain", "plain"}, true, "relay", "relayed", false, true},
                      Case{"plain_symmetric_open", {"plain", "symmetric", "open"}, true, "", "", false, false},
                      Case{"symmetric_symmetric_server_credentials", {"symmetric", "symmetric"}, true, "relay", "relayed",
                           false, true, 4}),
    [](const ::testing::TestParamInfo<Case>& c) { return c.param.name; });

}  // namespace
}  // namespace talvox
