// A call between talvox-cli members spread over three talvox-server
// instances that share their rooms through one private redis-server. The
// instance of the speaker and of one listener is killed mid-call: both fail
// over to the next server of their lists and rejoin under their own ids,
// the speech never stops reaching the listeners, nobody hears of anybody
// leaving, and a member who joins afterwards through a third instance meets
// everybody and hears the speaker.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_redis.h"
#include "tests/support/test_server.h"
#include "tests/support/cli_process.h"
#include "tests/support/recording.h"
#include "tests/support/wait_until.h"

namespace talvox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Cli;
using testing::RecordedSoFar;
using testing::SpeechShare;
using testing::WaitUntil;
namespace fs = std::filesystem;

constexpr std::size_t kSecond = 48000;  // samples of a recording

class SharedRoomsCall : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/talvox-shared-call.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (HasFailure()) {
      for (auto& [name, c] : members_) {
        std::printf("--- %s output:\n%s--- %s errors:\n%s", name.c_str(), c->Out().c_str(), name.c_str(),
                    c->Err().c_str());
      }
    }
    members_.clear();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The instances' URLs in this order, as one list.
  std::string Urls(std::vector<std::size_t> order) const {
    std::string list;
    for (std::size_t i : order) list += (list.empty() ? "" : ",") + servers_[i]->Url();
    return list;
  }
  Cli& Start(const std::string& name, std::vector<std::string> args, const std::string& urls) {
    args.insert(args.end(), {"--server", urls, "--stun", "", "--ice-addresses", "127.0.0.1"});
    members_.emplace_back(name, std::make_unique<Cli>(dir_, name, args));
    return *members_.back().second;
  }
  fs::path Recording(const std::string& who) const { return dir_ / (who + ".wav"); }
  std::size_t Recorded(const std::string& who) const { return RecordedSoFar(Recording(who)).size(); }
  // Waits until the last half second of each one's recording carries speech.
  bool Hearing(const std::vector<std::string>& who, std::chrono::milliseconds limit) const {
    return WaitUntil(
        [&] {
          for (const auto& w : who) {
            const auto s = RecordedSoFar(Recording(w));
            if (s.size() < kSecond / 2 || SpeechShare(s, s.size() - kSecond / 2, s.size()) < 0.99) return false;
          }
          return true;
        },
        limit);
  }

  fs::path dir_;
  std::unique_ptr<testing::TestRedis> redis_;
  std::vector<std::unique_ptr<testing::TestServer>> servers_;
  std::vector<std::pair<std::string, std::unique_ptr<Cli>>> members_;
};

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// "peer present ID NICK" / "peer joined ID NICK": the id.
std::string IdIn(const std::string& line, const std::string& prefix, const std::string& nick) {
  return line.substr(prefix.size(), line.size() - prefix.size() - nick.size() - 1);
}

TEST_F(SharedRoomsCall, MembersOfAKilledInstanceFailOverAndTheCallGoesOn) {
  auto redis = testing::TestRedis::Start();
  ASSERT_TRUE(redis) << redis.error().Text();
  redis_ = std::move(*redis);
  for (int i = 0; i < 3; ++i) {
    // A heartbeat far longer than a failover: the places of the members of
    // the killed instance are still theirs when they come back.
    auto s = testing::TestServer::Start({"--redis", redis_->Url(), "--redis-heartbeat", "60"});
    ASSERT_TRUE(s) << s.error().Text();
    servers_.push_back(std::move(*s));
  }
  ASSERT_TRUE(testing::WriteSpeech(dir_ / "speech.wav", 1.0));

  // Ann (speaking) and Bob on instance 0, Cat on instance 1. Each redial
  // starts at the next server of the list: Ann goes to 1, Bob to 2.
  Cli& ann = Start("ann", {"host", "--nick", "Ann", "--input", (dir_ / "speech.wav").string(), "--loop"}, Urls({0, 1, 2}));
  const auto code = ann.WaitLine([](const std::string&) { return true; }, 20s);
  ASSERT_TRUE(code) << ann.Err();
  Cli& bob = Start("bob", {"join", *code, "--nick", "Bob", "--output", Recording("bob").string()}, Urls({0, 2, 1}));
  const auto annSeen = bob.WaitLine([](const std::string& l) { return StartsWith(l, "peer present ") && l.ends_with(" Ann"); }, 20s);
  ASSERT_TRUE(annSeen);
  const std::string annId = IdIn(*annSeen, "peer present ", "Ann");
  Cli& cat = Start("cat", {"join", *code, "--nick", "Cat", "--output", Recording("cat").string()}, Urls({1, 2, 0}));
  const auto bobSeen = cat.WaitLine([](const std::string& l) { return StartsWith(l, "peer present ") && l.ends_with(" Bob"); }, 20s);
  ASSERT_TRUE(bobSeen);
  const std::string bobId = IdIn(*bobSeen, "peer present ", "Bob");
  ASSERT_TRUE(Hearing({"bob", "cat"}, 30s)) << "the listeners never heard Ann";

  const std::size_t bobMark = Recorded("bob"), catMark = Recorded("cat");
  servers_[0]->Kill();
  const auto killed = Clock::now();
  for (Cli* c : {&ann, &bob}) ASSERT_TRUE(c->WaitLine("reconnected", 40s)) << "no failover";
  const double failover = std::chrono::duration<double>(Clock::now() - killed).count();
  std::printf("Ann and Bob were back in the room %.2f s after their instance was killed\n", failover);

  // The speech went on through the failover and goes on after it.
  const std::size_t bobBack = Recorded("bob"), catBack = Recorded("cat");
  ASSERT_TRUE(WaitUntil([&] { return Recorded("bob") > bobBack + 2 * kSecond && Recorded("cat") > catBack + 2 * kSecond; },
                        30s))
      << "the recordings stopped growing";
  for (auto [who, from] : {std::pair{"bob", bobMark}, std::pair{"cat", catMark}}) {
    const auto s = RecordedSoFar(Recording(who));
    const double share = SpeechShare(s, from, s.size());
    std::printf("%s heard Ann in %.0f %% of the %.1f s from the kill on\n", who, 100 * share,
                static_cast<double>(s.size() - from) / kSecond);
    EXPECT_GT(share, 0.8) << who << " lost Ann across the failover";
  }

  // A newcomer through instance 2 meets all three (Ann and Bob under their
  // old ids), wherever they are now, and hears Ann; they all hear of it.
  Cli& dan = Start("dan", {"join", *code, "--nick", "Dan", "--output", Recording("dan").string()}, Urls({2}));
  for (const std::string& line : std::vector<std::string>{"peer present " + annId + " Ann", "peer present " + bobId + " Bob"}) {
    ASSERT_TRUE(dan.WaitLine(line, 20s)) << line;
  }
  ASSERT_TRUE(dan.WaitLine([](const std::string& l) { return StartsWith(l, "peer present ") && l.ends_with(" Cat"); }, 20s));
  for (Cli* c : {&ann, &bob, &cat}) {
    EXPECT_TRUE(c->WaitLine([](const std::string& l) { return StartsWith(l, "peer joined ") && l.ends_with(" Dan"); }, 20s));
  }
  EXPECT_TRUE(Hearing({"dan", "bob", "cat"}, 30s)) << "Dan does not hear Ann";

  // Only the members of the killed instance redialled; nobody left or ended.
  EXPECT_FALSE(cat.WaitLine([](const std::string& l) { return StartsWith(l, "server reconnecting"); }, 0ms));
  for (auto& [name, c] : members_) {
    for (const auto& l : c->Lines()) {
      EXPECT_FALSE(StartsWith(l, "peer left ") || StartsWith(l, "ended") || l == "disconnected") << name << ": " << l;
    }
    EXPECT_FALSE(c->Exited()) << name;
  }
}

}  // namespace
}  // namespace talvox
