// A call between three talvox-cli members on a real room server, with faults
// injected: the room server killed, unreachable or gone for good, a member
// stalled or killed, a rejoin refused. Each case checks the event lines the
// members print and that the speech of the host keeps (or stops) reaching
// the others' recordings while the fault lasts.

#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_server.h"
#include "tests/support/cli_process.h"
#include "tests/support/recording.h"
#include "tests/support/speech.h"
#include "tests/support/wait_until.h"

namespace talvox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Cli;
using testing::RecordedSoFar;
using testing::SpeechShare;
using testing::WriteSpeech;
namespace fs = std::filesystem;

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// iptables inside the test's network namespace: rules that make the room
// server's port a black hole (nothing arrives, nothing is refused), removed
// again by the destructor.
class BlackHole {
 public:
  static bool Available() { return std::system("iptables -w -L INPUT -n >/dev/null 2>&1") == 0; }
  explicit BlackHole(uint16_t port) : port_(std::to_string(port)) { ok_ = Rules("-A"); }
  ~BlackHole() { Lift(); }
  bool Ok() const { return ok_; }
  void Lift() {
    if (ok_) (void)Rules("-D");
    ok_ = false;
  }

 private:
  bool Rules(const std::string& op) const {
    bool ok = true;
    for (const char* dir : {"--dport", "--sport"}) {
      const std::string cmd = "iptables -w " + op + " INPUT -p tcp " + dir + " " + port_ + " -j DROP";
      ok = std::system(cmd.c_str()) == 0 && ok;
    }
    return ok;
  }
  std::string port_;
  bool ok_ = false;
};

// Three members in one room: Ann hosts and speaks, Bob and Cat listen and
// record. Their peer ids as the others print them.
struct Call {
  fs::path dir;
  std::unique_ptr<testing::TestServer> server;
  uint16_t port = 0;
  std::string code;
  std::unique_ptr<Cli> ann, bob, cat;
  std::string annId, bobId, catId;

  fs::path Recording(const std::string& who) const { return dir / (who + ".wav"); }
  size_t Recorded(const std::string& who) const { return RecordedSoFar(Recording(who)).size(); }
  std::vector<Cli*> All() { return {ann.get(), bob.get(), cat.get()}; }

  // The listeners expected to hear Ann (Bob may have muted her).
  std::vector<const char*> hearers{"bob", "cat"};

  // Waits until the speech shows in the recordings of all who should hear Ann.
  bool Hearing(std::chrono::milliseconds limit) const {
    return testing::WaitUntil(
        [&] {
          bool all = true;
          for (const char* who : hearers) {
            const auto s = RecordedSoFar(Recording(who));
            all = all && s.size() > 24000 && SpeechShare(s, s.size() - 24000, s.size()) > 0.99;
          }
          return all;
        },
        limit);
  }

  // The listeners heard Ann in (most of) the stretch from their marks on.
  // Most, not all: on a loaded machine a member held up for a moment loses
  // that moment (the late frames of a stalled speaker are cut), with or
  // without a fault. Where the speech went missing is printed, counted from
  // the mark, so a failure shows whether it began with the fault.
  void ExpectHeardSince(const std::vector<std::pair<const char*, size_t>>& marks, const char* what) const {
    for (auto [who, from] : marks) {
      const auto s = RecordedSoFar(Recording(who));
      ASSERT_GT(s.size(), from + 48000) << who << ": the recording did not go on " << what;
      const double share = SpeechShare(s, from, s.size());
      const std::string silent = testing::SilentStretches(s, from, s.size());
      std::printf("%s heard Ann in %.0f %% of %.1f s %s%s%s\n", who, 100 * share,
                  static_cast<double>(s.size() - from) / 48000, what, silent.empty() ? "" : "; silent ",
                  silent.c_str());
      EXPECT_GT(share, 0.8) << who << " " << what << "; silent " << silent;
    }
  }
  std::vector<std::pair<const char*, size_t>> Marks() const {
    std::vector<std::pair<const char*, size_t>> marks;
    for (const char* who : hearers) marks.emplace_back(who, Recorded(who));
    return marks;
  }
};

// Lets a fault last (or the call run on) for `d`: the duration is what the
// test is about, not a wait for something to happen.
void Hold(std::chrono::milliseconds d) {
  const auto from = Clock::now();
  while (Clock::now() - from < d) std::this_thread::sleep_for(50ms);
}

// The shortest stretch over which the speech heard is judged. A scheduler
// stall on two busy cores (the page tests' browsers alongside) costs the
// listeners up to three quarters of a second anywhere in a call, fault or
// not; 80 % of three seconds absorbs that, while a fault that stops the
// speech for good, or from some event until another, does not pass.
constexpr std::chrono::milliseconds kJudged = 3s;

std::string IdFrom(const std::string& line, const std::string& prefix, const std::string& nick) {
  return line.substr(prefix.size(), line.size() - prefix.size() - nick.size() - 1);
}

// Starts the server and the three members (each with `extra` arguments, Bob
// also with `bobExtra`) and waits until everybody who should hears Ann.
void Meet(Call& call, const std::vector<std::string>& extra, const std::vector<std::string>& bobExtra) {
  auto server = testing::TestServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  call.server = std::move(*server);
  call.port = call.server->Port();
  WriteSpeech(call.dir / "speech.wav", 1.0);
  auto args = [&](std::vector<std::string> a) {
    a.insert(a.end(), {"--server", call.server->Url(), "--stun", "", "--ice-addresses", "127.0.0.1"});
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  auto args2 = [&](std::vector<std::string> a) {
    a = args(std::move(a));
    a.insert(a.end(), bobExtra.begin(), bobExtra.end());
    return a;
  };
  call.ann = std::make_unique<Cli>(call.dir, "ann",
                                   args({"host", "--nick", "Ann", "--input", (call.dir / "speech.wav").string(), "--loop"}));
  auto first = call.ann->WaitLine([](const std::string&) { return true; }, 20s);
  ASSERT_TRUE(first) << call.ann->Err();
  call.code = *first;
  call.bob = std::make_unique<Cli>(call.dir, "bob",
                                   args2({"join", call.code, "--nick", "Bob", "--output", call.Recording("bob").string()}));
  auto annSeen = call.bob->WaitLine([](const std::string& l) { return StartsWith(l, "peer present ") && l.ends_with(" Ann"); }, 20s);
  ASSERT_TRUE(annSeen) << call.bob->Out() << call.bob->Err();
  call.annId = IdFrom(*annSeen, "peer present ", "Ann");
  call.cat = std::make_unique<Cli>(call.dir, "cat",
                                   args({"join", call.code, "--nick", "Cat", "--output", call.Recording("cat").string()}));
  auto bobSeen = call.cat->WaitLine([](const std::string& l) { return StartsWith(l, "peer present ") && l.ends_with(" Bob"); }, 20s);
  ASSERT_TRUE(bobSeen) << call.cat->Out() << call.cat->Err();
  call.bobId = IdFrom(*bobSeen, "peer present ", "Bob");
  auto catSeen = call.ann->WaitLine([](const std::string& l) { return StartsWith(l, "peer joined ") && l.ends_with(" Cat"); }, 20s);
  ASSERT_TRUE(catSeen) << call.ann->Out();
  call.catId = IdFrom(*catSeen, "peer joined ", "Cat");
  ASSERT_TRUE(call.Hearing(30s)) << "the listeners never heard Ann";
  // Every connection is up before a fault: Bob may have muted Ann, so hearing
  // alone does not show that his connection to her is.
  const std::pair<Cli*, std::vector<std::string>> routes[] = {
      {call.ann.get(), {call.bobId, call.catId}},
      {call.bob.get(), {call.annId, call.catId}},
      {call.cat.get(), {call.annId, call.bobId}}};
  for (const auto& [member, others] : routes) {
    for (const std::string& id : others) {
      ASSERT_TRUE(member->WaitLine([&](const std::string& l) { return StartsWith(l, "route " + id + " "); }, 30s))
          << "no connection to " << id << ":\n" << member->Out();
    }
  }
}

size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// What every member printed from `from` on (line index per member).
std::vector<std::string> After(Cli& c, size_t from) {
  auto lines = c.Lines();
  return from < lines.size() ? std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end())
                             : std::vector<std::string>{};
}

struct Fault {
  const char* name;
  std::vector<std::string> memberArgs;
  std::function<void(Call&)> run;
  bool bobMutesAnn = false;  // Bob starts with --mute-peer Ann and is not expected to hear her
};

// The room server away for a while, then back on its port without its rooms:
// the call goes on peer to peer, its connections never even go quiet; every
// member is back under its own id, and nobody hears of anybody leaving or
// arriving.
// The speech is judged over the whole outage (`away` at least kJudged) and
// over kJudged after it.
void ExpectOutageRiddenOut(Call& call, const std::function<void()>& outage, const std::function<void()>& end,
                           std::chrono::milliseconds away) {
  std::vector<size_t> before;
  for (Cli* c : call.All()) before.push_back(c->Lines().size());
  const auto marks = call.Marks();
  outage();
  for (Cli* c : call.All()) ASSERT_TRUE(c->WaitLine("server reconnecting 1", 30s)) << c->Out();
  // The call carries on while the members redial.
  Hold(away);
  call.ExpectHeardSince(marks, "while the server was away");
  end();
  for (Cli* c : call.All()) ASSERT_TRUE(c->WaitLine("reconnected", 40s)) << c->Out();
  const auto back = call.Marks();
  Hold(kJudged);
  call.ExpectHeardSince(back, "after the server came back");
  const std::vector<Cli*> all = call.All();
  for (size_t i = 0; i < all.size(); ++i) {
    for (const auto& l : After(*all[i], before[i])) {
      EXPECT_FALSE(StartsWith(l, "peer left ") || StartsWith(l, "peer joined ") ||
                   StartsWith(l, "peer reconnecting ") || StartsWith(l, "ended") || l == "disconnected")
          << "member " << i << ": " << l;
    }
    EXPECT_FALSE(all[i]->Exited());
  }
}

// The session ends by itself with `reason`, exit code 1, never "reconnected".
void ExpectEnded(Call& call, const std::string& reason) {
  for (Cli* c : call.All()) {
    auto rc = c->Wait(60s);
    ASSERT_TRUE(rc.has_value()) << c->Out() << c->Err();
    EXPECT_EQ(*rc, 1);
    const auto lines = c->Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "ended: " + reason) << c->Out();
    EXPECT_EQ(lines.back(), "disconnected") << c->Out();
    EXPECT_EQ(Count(lines, "reconnected"), 0u) << c->Out();
    EXPECT_EQ(c->Err(), reason + "\n");
  }
}

class CallFaults : public ::testing::TestWithParam<Fault> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/talvox-faults.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    call_.dir = tmpl;
  }
  void TearDown() override {
    call_.ann.reset();
    call_.bob.reset();
    call_.cat.reset();
    std::error_code ec;
    fs::remove_all(call_.dir, ec);
  }
  Call call_;
};

TEST_P(CallFaults, CallSurvivesOrEndsClearly) {
  const Fault& f = GetParam();
  if (f.bobMutesAnn) call_.hearers = {"cat"};
  Meet(call_, f.memberArgs, f.bobMutesAnn ? std::vector<std::string>{"--mute-peer", "Ann"} : std::vector<std::string>{});
  if (!HasFatalFailure()) f.run(call_);
  if (HasFailure()) {
    for (const auto& [name, c] : {std::pair{"ann", call_.ann.get()}, std::pair{"bob", call_.bob.get()},
                                  std::pair{"cat", call_.cat.get()}}) {
      if (c) std::printf("--- %s's output:\n%s--- errors:\n%s", name, c->Out().c_str(), c->Err().c_str());
    }
  }
}

const Fault kFaults[] = {
    {"ServerKilledAndBackWithoutItsRooms", {},
     [](Call& call) {
       std::unique_ptr<testing::TestServer> back;
       ExpectOutageRiddenOut(
           call, [&] { call.server->Kill(); },
           [&] {
             auto s = testing::TestServer::StartOnPort(call.port);
             ASSERT_TRUE(s) << s.error().Text();
             back = std::move(*s);
           },
           // Away for about five seconds: two redials, refused.
           5s);
     }},
    {"ServerUnreachable", {"--server-timeout", "2"},
     [](Call& call) {
       if (!BlackHole::Available()) GTEST_SKIP() << "no iptables in this namespace";
       std::unique_ptr<BlackHole> hole;
       ExpectOutageRiddenOut(
           call,
           [&] {
             hole = std::make_unique<BlackHole>(call.port);
             ASSERT_TRUE(hole->Ok());
           },
           [&] { hole->Lift(); },
           // Long enough for several redials with back-off, and for every
           // idle timer of the peer connections to have fired if the call
           // depended on the server.
           30s);
     }},
    {"ServerGoneForGood", {"--server-retry", "4"},
     [](Call& call) {
       const auto marks = call.Marks();
       call.server->Kill();
       for (Cli* c : call.All()) ASSERT_TRUE(c->WaitLine("server reconnecting 1", 30s)) << c->Out();
       // Until the budget is spent the call goes on.
       Hold(kJudged);
       call.ExpectHeardSince(marks, "while the members redialed");
       ExpectEnded(call, "lost the room server");
     }},
    {"RejoinRefused", {},
     [](Call& call) {
       call.server->Kill();
       for (Cli* c : call.All()) ASSERT_TRUE(c->WaitLine("server reconnecting 1", 30s)) << c->Out();
       // A server that keeps no emptied room does not take the members back.
       auto back = testing::TestServer::StartOnPort(call.port, {"--empty-room-grace", "0"});
       ASSERT_TRUE(back) << back.error().Text();
       ExpectEnded(call, "the room no longer exists on the server");
     }},
    {"MemberStalled", {},
     [](Call& call) {
       const size_t annFrom = call.ann->Lines().size(), bobFrom = call.bob->Lines().size();
       call.cat->Signal(SIGSTOP);
       const auto stopped = Clock::now();
       for (Cli* c : {call.ann.get(), call.bob.get()}) {
         ASSERT_TRUE(c->WaitLine("peer reconnecting " + call.catId, 20s)) << c->Out();
       }
       Hold(std::chrono::duration_cast<std::chrono::milliseconds>(6s - (Clock::now() - stopped)));
       call.cat->Signal(SIGCONT);
       for (Cli* c : {call.ann.get(), call.bob.get()}) {
         ASSERT_TRUE(c->WaitLine("peer reconnected " + call.catId, 20s)) << c->Out();
       }
       ASSERT_TRUE(call.Hearing(20s)) << "Cat does not hear Ann again";
       for (auto [c, from] : {std::pair{call.ann.get(), annFrom}, std::pair{call.bob.get(), bobFrom}}) {
         const auto lines = After(*c, from);
         EXPECT_EQ(Count(lines, "peer left " + call.catId), 0u) << c->Out();
         EXPECT_EQ(Count(lines, "peer reconnecting " + call.catId), 1u) << c->Out();
       }
     }},
    {"SpeakerStalledKeepsBeingMutedByBob", {},
     [](Call& call) {
       const size_t bobFrom = call.bob->Lines().size(), catFrom = call.cat->Lines().size();
       const size_t bobMark = call.Recorded("bob");
       call.ann->Signal(SIGSTOP);
       const auto stopped = Clock::now();
       for (Cli* c : {call.bob.get(), call.cat.get()}) {
         ASSERT_TRUE(c->WaitLine("peer reconnecting " + call.annId, 20s)) << c->Out();
       }
       Hold(std::chrono::duration_cast<std::chrono::milliseconds>(6s - (Clock::now() - stopped)));
       call.ann->Signal(SIGCONT);
       for (Cli* c : {call.bob.get(), call.cat.get()}) {
         ASSERT_TRUE(c->WaitLine("peer reconnected " + call.annId, 20s)) << c->Out();
       }
       ASSERT_TRUE(call.Hearing(20s)) << "Cat does not hear Ann again";
       // Cat hears Ann again; Bob, who had muted her before the stall, still
       // does not: the mute belongs to the member, not to the connection.
       const auto bob = RecordedSoFar(call.Recording("bob"));
       ASSERT_GT(bob.size(), bobMark + 48000) << "Bob's recording did not go on";
       EXPECT_LT(SpeechShare(bob, bobMark, bob.size()), 0.05) << "Bob hears Ann although he muted her";
       for (auto [c, from] : {std::pair{call.bob.get(), bobFrom}, std::pair{call.cat.get(), catFrom}}) {
         const auto lines = After(*c, from);
         EXPECT_EQ(Count(lines, "peer left " + call.annId), 0u) << c->Out();
         EXPECT_EQ(Count(lines, "peer reconnecting " + call.annId), 1u) << c->Out();
       }
     },
     /*bobMutesAnn=*/true},
    {"MemberKilled", {},
     [](Call& call) {
       call.cat->Signal(SIGKILL);
       const auto killed = Clock::now();
       for (Cli* c : {call.ann.get(), call.bob.get()}) {
         ASSERT_TRUE(c->WaitLine("peer left " + call.catId, 20s)) << c->Out();
       }
       const double took = std::chrono::duration<double>(Clock::now() - killed).count();
       std::printf("the others reported the leave %.2f s after the kill\n", took);
       EXPECT_LT(took, 5.0) << "the leave should be reported within about 2 s";
       // Still talking, and the departure reported exactly once.
       const std::vector<std::pair<const char*, size_t>> marks = {{"bob", call.Recorded("bob")}};
       Hold(kJudged);
       call.ExpectHeardSince(marks, "after Cat was killed");
       for (Cli* c : {call.ann.get(), call.bob.get()}) EXPECT_EQ(Count(c->Lines(), "peer left " + call.catId), 1u);
     }},
};

INSTANTIATE_TEST_SUITE_P(Faults, CallFaults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace talvox
