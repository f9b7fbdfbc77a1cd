// Three engines talking over real WebRTC on loopback lose their room server
// and find it again: each member reports "reconnecting" and "reconnected" and
// is taken back under its own peer id (its session token), the connections
// between the members carry the call throughout, and everybody hears
// everybody.
//
// Ways of losing the server: the room server process stopped and a new one
// started on the same port, every member's connection cut at once, and one
// member's connection cut (through a loopback relay per member) while the
// server stays up. The first two rely on the room server keeping an emptied
// room for its grace period and, across the restart, in its state file.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "devices/fake/fake_devices.h"
#include "engine/engine.h"
#include "engine/engine_test_access.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"
#include "tests/support/speech.h"
#include "tests/support/talker_member.h"

namespace talvox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using devices::fake::FakeDevices;
using testing::Talker;
using testing::WaitUntil;

// A loopback TCP relay in front of the room server: every connection made to
// its port is passed through to the server. Cut() closes the connections it
// carries (the client sees its connection drop, the server sees the member
// go) and keeps accepting new ones.
class Relay {
 public:
  explicit Relay(uint16_t upstreamPort) : upstream_(upstreamPort) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    thread_ = std::thread([this] { run(); });
  }

  ~Relay() {
    stop_ = true;
    poke();
    if (thread_.joinable()) thread_.join();
    for (auto& p : pairs_) {
      close(p.first);
      close(p.second);
    }
    if (listener_ >= 0) close(listener_);
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
  }

  uint16_t Port() const { return port_; }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  // Drops every connection carried so far.
  void Cut() {
    cut_ = true;
    poke();
    WaitUntil([&] { return !cut_.load(); }, 5s);
  }

 private:
  void poke() {
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  }

  int dialUpstream() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(upstream_);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }

  void run() {
    std::vector<char> buf(64 * 1024);
    while (!stop_) {
      if (cut_) {
        for (auto& p : pairs_) {
          close(p.first);
          close(p.second);
        }
        pairs_.clear();
        cut_ = false;
      }
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (auto& p : pairs_) {
        fds.push_back({p.first, POLLIN, 0});
        fds.push_back({p.second, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 200) <= 0) continue;
      if (fds[0].revents) {
        char drain[16];
        while (read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      // Pass bytes on; a pair whose side ends is closed as a whole.
      std::vector<size_t> dead;
      const size_t polled = (fds.size() - 2) / 2;
      for (size_t i = 0; i < polled; ++i) {
        const pollfd& a = fds[2 + 2 * i];
        const pollfd& b = fds[3 + 2 * i];
        bool ok = true;
        for (auto [from, to, ev] : {std::tuple{pairs_[i].first, pairs_[i].second, a.revents},
                                    std::tuple{pairs_[i].second, pairs_[i].first, b.revents}}) {
          if (!ok || !ev) continue;
          ssize_t n = read(from, buf.data(), buf.size());
          if (n <= 0) {
            ok = false;
            continue;
          }
          for (ssize_t off = 0; off < n;) {
            ssize_t w = send(to, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) {
              ok = false;
              break;
            }
            off += w;
          }
        }
        if (!ok) dead.push_back(i);
      }
      for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
        close(pairs_[*it].first);
        close(pairs_[*it].second);
        pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(*it));
      }
      // New connections last: `fds` covers only the pairs there were before.
      if (fds[1].revents & POLLIN) {
        int in = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (in >= 0) {
          int out = dialUpstream();
          if (out < 0) {
            close(in);
          } else {
            int one = 1;
            setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            pairs_.emplace_back(in, out);
          }
        }
      }
    }
  }

  const uint16_t upstream_;
  uint16_t port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::vector<std::pair<int, int>> pairs_;  // relay thread only
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::thread thread_;
};

// One member: an engine with fake devices whose microphone is a Talker, and
// a log of the notifications it gave.
struct Member {
  Member(const std::string& url, double f0) : talker(f0) {
    engine::Options o = testing::TalkerOptions(url, devices, talker);
    auto& cb = o.Callbacks;
    cb.OnSelfInfo = [this](const std::string& id, const std::string& nick) { Log("self " + id + " " + nick); };
    cb.OnPeerJoined = [this](const std::string& id, const std::string&) { Log("peer_joined " + id); };
    cb.OnPeerLeft = [this](const std::string& id) { Log("peer_left " + id); };
    cb.OnReconnecting = [this](int attempt, int max) {
      Log("reconnecting " + std::to_string(attempt) + "/" + std::to_string(max));
    };
    cb.OnReconnected = [this] { Log("reconnected"); };
    cb.OnDisconnected = [this] { Log("disconnected"); };
    eng = engine::Engine::New({}, o);
    eng->SetVADEnabled(true);
  }
  // The engine goes first: its threads call the hooks until it is gone.
  ~Member() { eng.reset(); }

  void Log(std::string line) {
    std::lock_guard lk(mu);
    events.push_back(std::move(line));
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  bool Has(const std::string& line) {
    auto e = Events();
    return std::find(e.begin(), e.end(), line) != e.end();
  }
  // Peers with a connection up (a decoder) in the current mesh.
  std::vector<std::string> Connected() {
    return engine::EngineTestAccess::ConnectedPeers(*eng);
  }
  bool ConnectedTo(const std::vector<std::string>& ids) {
    auto c = Connected();
    std::sort(c.begin(), c.end());
    auto want = ids;
    std::sort(want.begin(), want.end());
    return c == want;
  }

  Talker talker;
  FakeDevices devices;
  std::unique_ptr<engine::Engine> eng;
  std::mutex mu;
  std::vector<std::string> events;
};

class Reconnection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TALVOX_STUN_URL", "", 1);
    setenv("TALVOX_ICE_ADDRESSES", "127.0.0.1", 1);
  }

  // Hosts a room with `a` and lets `b` and `c` join it; waits for the full mesh.
  static void Meet(Member& a, Member& b, Member& c) {
    auto code = a.eng->HostRoom("Ann");
    ASSERT_TRUE(code) << code.error().Text();
    ASSERT_TRUE(b.eng->JoinRoom(*code, "Bob"));
    ASSERT_TRUE(c.eng->JoinRoom(*code, "Cat"));
    ASSERT_TRUE(WaitUntil([&] { return a.Connected().size() == 2 && b.Connected().size() == 2 &&
                                       c.Connected().size() == 2; }, 30s));
  }
};

// Speaks at `speaker` for a second and checks that every listener played it:
// loud enough and recognisably the same signal. A loaded machine can spoil
// one turn (late frames leave gaps in the stretch compared), so up to three
// turns are taken; audio that does not flow fails all three.
void ExpectHeard(Member& speaker, std::vector<Member*> listeners, const char* who) {
  constexpr int kTurns = 3;
  for (int turn = 1; turn <= kTurns; ++turn) {
    std::map<Member*, size_t> mark;
    for (auto* l : listeners) mark[l] = l->devices.LastOutput()->PlayedSamples();
    const size_t saidBefore = speaker.talker.Said().size();
    speaker.talker.Speak(true);
    // The speaker talks for a stretch of real time: the sleep makes the stream.
    std::this_thread::sleep_for(1200ms);
    speaker.talker.Speak(false);
    // The tail drains through queue and mixer; the comparison below allows a
    // late tail, so this only keeps the end of the turn out of the next.
    std::this_thread::sleep_for(500ms);

    const auto said = speaker.talker.Said();
    ASSERT_GT(said.size(), saidBefore + 24000) << who << ": the microphone delivered too little";
    // A 0.4 s stretch from the middle of this turn.
    const size_t from = saidBefore + (said.size() - saidBefore) / 3;
    const std::span<const int16_t> tmpl(said.data() + from, std::min<size_t>(19200, said.size() - from));
    std::vector<std::pair<double, double>> heard;
    bool all = true;
    for (auto* l : listeners) {
      auto played = l->devices.LastOutput()->PlayedSince(mark[l]);
      heard.emplace_back(testing::Rms(played), testing::BestCorrelation(played, tmpl));
      std::printf("%s -> listener (turn %d): rms %.4f correlation %.3f\n", who, turn,
                  heard.back().first, heard.back().second);
      all = all && heard.back().first > 0.02 && heard.back().second > 0.35;
    }
    if (all) return;
    if (turn == kTurns) {
      for (const auto& [rms, corr] : heard) {
        EXPECT_GT(rms, 0.02) << who;
        EXPECT_GT(corr, 0.35) << who;
      }
    }
  }
}

// What every member must have gone through after losing the server (the ids
// before): reconnecting from attempt 1, reconnected, the same id of its own,
// and not a word of anybody leaving or arriving: the server took every
// member back under its old id and the connections stayed.
// `quiet`: the server never saw anybody go (it was down), so nobody heard of
// a departure either.
void ExpectRejoined(std::vector<Member*> members, const std::vector<std::string>& before, bool quiet) {
  for (size_t i = 0; i < members.size(); ++i) {
    Member& m = *members[i];
    auto ev = m.Events();
    auto at = [&](const std::string& line) {
      return std::find(ev.begin(), ev.end(), line) - ev.begin();
    };
    SCOPED_TRACE("member " + std::to_string(i));
    EXPECT_EQ(m.eng->PeerID(), before[i]) << "a new id";
    const auto reconnecting = at("reconnecting 1/0");
    const auto reconnected = at("reconnected");
    ASSERT_LT(reconnecting, static_cast<std::ptrdiff_t>(ev.size()));
    ASSERT_LT(reconnected, static_cast<std::ptrdiff_t>(ev.size()));
    EXPECT_LT(reconnecting, reconnected);
    // Nothing after the loss about anybody leaving or arriving.
    for (auto it = ev.begin() + reconnecting; it != ev.end(); ++it) {
      if (quiet) {
        EXPECT_FALSE(it->starts_with("peer_left ") || it->starts_with("peer_joined ")) << *it;
      }
    }
    EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const std::string& e) { return e.starts_with("self "); }), 1);
    EXPECT_FALSE(m.Has("disconnected"));
  }
}

// After all three lost the server at `lost` (ids `before`): within 15 s
// everybody is back in the room under the same ids with every pair still
// connected, and each one's speech reaches the two others.
void ExpectAllBackAndTalking(Member& a, Member& b, Member& c, const std::vector<std::string>& before,
                             Clock::time_point lost, bool quiet) {
  auto rejoined = [&] {
    return a.Has("reconnected") && b.Has("reconnected") && c.Has("reconnected") &&
           a.ConnectedTo({before[1], before[2]}) && b.ConnectedTo({before[0], before[2]}) &&
           c.ConnectedTo({before[0], before[1]});
  };
  const bool ok = WaitUntil(rejoined, 15s);
  for (auto* m : {&a, &b, &c}) {
    std::string log;
    for (const auto& e : m->Events()) log += e + "; ";
    std::printf("events: %s\n", log.c_str());
  }
  ASSERT_TRUE(ok) << "not all members rejoined within 15 s";
  std::printf("rejoined %.2f s after the loss\n", std::chrono::duration<double>(Clock::now() - lost).count());
  ExpectRejoined({&a, &b, &c}, before, quiet);

  ExpectHeard(a, {&b, &c}, "A");
  ExpectHeard(b, {&a, &c}, "B");
  ExpectHeard(c, {&a, &b}, "C");
}

// The room server stops and a new one starts on the same port with the same
// state file: it knows the room again (empty, for its grace period), so the
// members' rejoins are answered with "joined" and they find each other.
TEST_F(Reconnection, RoomServerRestartedOnTheSamePort) {
  testing::TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const auto serverArgs = testing::TestServer::StateArgs(dir.File("rooms"), 60);
  auto server = testing::TestServer::Start(serverArgs);
  ASSERT_TRUE(server) << server.error().Text();
  const uint16_t port = (*server)->Port();
  Member a((*server)->Url(), 140), b((*server)->Url(), 210), c((*server)->Url(), 110);
  Meet(a, b, c);
  if (HasFatalFailure()) return;
  ExpectHeard(a, {&b, &c}, "A");
  const std::vector<std::string> before = {a.eng->PeerID(), b.eng->PeerID(), c.eng->PeerID()};

  ASSERT_TRUE((*server)->Stop());
  server->reset();
  // No room server: the call goes on over the members' own connections.
  ASSERT_TRUE(WaitUntil([&] { return a.Has("reconnecting 1/0"); }, 10s));
  ExpectHeard(b, {&a, &c}, "B without a server");
  auto restarted = testing::TestServer::StartOnPort(port, serverArgs);
  ASSERT_TRUE(restarted) << restarted.error().Text();
  const auto back = Clock::now();

  ExpectAllBackAndTalking(a, b, c, before, back, true);
  for (auto* m : {&a, &b, &c}) m->eng->Disconnect();
  EXPECT_EQ(a.devices.OpenCount() + b.devices.OpenCount() + c.devices.OpenCount(), 0);
}

// Every member's connection drops at once while the server stays up: the
// room empties, the server keeps it for its grace period, and the rejoins
// that follow a second later find it.
TEST_F(Reconnection, EveryMembersConnectionDropsAtOnce) {
  auto server = testing::TestServer::Start(testing::TestServer::StateArgs("", 60));
  ASSERT_TRUE(server) << server.error().Text();
  Relay ra((*server)->Port()), rb((*server)->Port()), rc((*server)->Port());
  Member a(ra.Url(), 140), b(rb.Url(), 210), c(rc.Url(), 110);
  Meet(a, b, c);
  if (HasFatalFailure()) return;
  const std::vector<std::string> before = {a.eng->PeerID(), b.eng->PeerID(), c.eng->PeerID()};

  ra.Cut();
  rb.Cut();
  rc.Cut();
  // The server saw the members go one after the other and told those still
  // there; everybody comes back under the same id.
  ExpectAllBackAndTalking(a, b, c, before, Clock::now(), false);

  for (auto* m : {&a, &b, &c}) m->eng->Disconnect();
  EXPECT_EQ(a.devices.OpenCount() + b.devices.OpenCount() + c.devices.OpenCount(), 0);
}

// One member's connection drops while the server and the room stay: that
// member alone reconnects and rejoins under its old id, the two others hear
// it leave and arrive again (once each) and offer to it, and all three hear
// each other.
TEST_F(Reconnection, OneMembersConnectionDropsAndComesBack) {
  auto server = testing::TestServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  Relay relayC((*server)->Port());
  ASSERT_NE(relayC.Port(), 0);
  Member a((*server)->Url(), 140), b((*server)->Url(), 210), c(relayC.Url(), 110);
  Meet(a, b, c);
  if (HasFatalFailure()) return;
  const std::string aID = a.eng->PeerID(), bID = b.eng->PeerID(), cOld = c.eng->PeerID();

  relayC.Cut();
  const auto cut = Clock::now();
  // The server saw C go and told the others; C comes back under its own id
  // and the others connect to it afresh.
  const bool ok = WaitUntil([&] {
    return c.Has("reconnected") && a.Has("peer_joined " + cOld) && b.Has("peer_joined " + cOld) &&
           a.ConnectedTo({bID, cOld}) && b.ConnectedTo({aID, cOld}) && c.ConnectedTo({aID, bID});
  }, 15s);
  for (auto* m : {&a, &b, &c}) {
    std::string log;
    for (const auto& e : m->Events()) log += e + "; ";
    std::printf("events: %s\n", log.c_str());
  }
  ASSERT_TRUE(ok) << "the member did not rejoin and connect within 15 s of the drop";
  std::printf("rejoined and connected %.2f s after the drop\n",
              std::chrono::duration<double>(Clock::now() - cut).count());

  auto ev = c.Events();
  auto at = [&](const std::string& line) { return std::find(ev.begin(), ev.end(), line) - ev.begin(); };
  const auto end = static_cast<std::ptrdiff_t>(ev.size());
  ASSERT_LT(at("reconnecting 1/0"), end);
  EXPECT_LT(at("reconnecting 1/0"), at("reconnected"));
  EXPECT_EQ(c.eng->PeerID(), cOld);
  EXPECT_FALSE(c.Has("peer_joined " + aID)) << "the rejoined member never offers";
  for (Member* m : {&a, &b}) {
    auto mev = m->Events();
    EXPECT_EQ(std::count(mev.begin(), mev.end(), "peer_left " + cOld), 1);
    EXPECT_EQ(std::count(mev.begin(), mev.end(), "peer_joined " + cOld), 2);  // at first, and back
    EXPECT_FALSE(m->Has("reconnecting 1/0"));
  }
  EXPECT_EQ(a.eng->PeerID(), aID);
  EXPECT_EQ(b.eng->PeerID(), bID);

  ExpectHeard(c, {&a, &b}, "C");
  ExpectHeard(a, {&b, &c}, "A");
  ExpectHeard(b, {&a, &c}, "B");

  for (auto* m : {&a, &b, &c}) m->eng->Disconnect();
  EXPECT_EQ(a.devices.OpenCount() + b.devices.OpenCount() + c.devices.OpenCount(), 0);
}

}  // namespace
}  // namespace talvox
