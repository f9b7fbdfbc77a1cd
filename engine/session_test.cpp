// The room session on parts of its own (audio paths, loops, no room server):
// what it does to them when it makes a mesh or starts a stay's loops.

#include "engine/session.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/audio/level.h"
#include "engine/audio_paths.h"
#include "engine/clock.h"
#include "engine/loops.h"
#include "engine/webrtc/peer_connection.h"

namespace talvox::engine {

// The session's steps that a stay runs with a room server behind it.
struct SessionTestAccess {
  // A new mesh, as a stay's start and the reconnect hand-off under a new
  // peer id make one.
  static std::shared_ptr<webrtc::Mesh> NewMesh(Session& s) {
    std::lock_guard lk(s.mu_);
    s.setupMesh();
    return s.mesh_.load();
  }
  static void StartLoops(Session& s) { s.startLoops(); }
  // A stay as far as the upkeep sees it: running, with `peers` present.
  static void BeginStay(Session& s, std::set<std::string> peers) {
    std::lock_guard lk(s.mu_);
    s.stay_ = std::make_shared<Stay>();
    s.presentPeers_ = std::move(peers);
  }
};

namespace {

// The parts a session acts on, wired as the engine wires them: the loops'
// threads are the session's.
struct Parts {
  explicit Parts(Options o) : opts(std::move(o)) {}
  // What ~Engine does.
  ~Parts() {
    session.Disconnect();
    session.ReapTasks(true);
    if (session.MeshesMade()) webrtc::WaitForClosedConnections();
  }
  Options opts;
  AudioPaths paths{opts, Clock::System()};
  Loops loops{Clock::System(), [this](std::function<void()> fn) { session.Spawn(std::move(fn)); },
              Loops::Ticks{.level = [] {}, .dcPing = [](int64_t) {}, .echoReap = [](int64_t) {}}};
  Session session{opts, Clock::System(), std::stop_token{}, paths, loops};
};

std::shared_ptr<Parts> MakeParts(Options o = {}) {
  auto p = std::make_shared<Parts>(std::move(o));
  p->session.SetSelf(std::shared_ptr<Session>(p, &p->session));
  return p;
}

// After a reconnection the old mesh's connections close asynchronously; a
// packet one of them still delivers must not reach the decoder that now
// belongs to the peer's new connection.
TEST(SessionMesh, PacketsOfAReplacedMeshAreDropped) {
  auto parts = MakeParts();
  std::shared_ptr<webrtc::Mesh> old = SessionTestAccess::NewMesh(parts->session);
  std::shared_ptr<webrtc::Mesh> current = SessionTestAccess::NewMesh(parts->session);
  ASSERT_EQ(parts->session.CurrentMesh(), current);
  auto dec = audio::NewOpusDecoder();
  ASSERT_TRUE(dec.has_value());
  ASSERT_TRUE(parts->paths.AddPeer("p1", std::shared_ptr<audio::OpusDecoder>(std::move(*dec))));

  auto enc = audio::NewOpusEncoder();
  ASSERT_TRUE(enc.has_value());
  const std::vector<int16_t> pcm(audio::kFrameSamples, 4000);
  const auto opus = (*enc)->Encode(pcm);
  ASSERT_TRUE(opus.has_value());
  old->OnAudio("p1", *opus);
  EXPECT_EQ(parts->paths.mixer.PeerQueueDepth("p1"), 0);
  current->OnAudio("p1", *opus);
  EXPECT_EQ(parts->paths.mixer.PeerQueueDepth("p1"), 1);
}

// A stay starts the ping loop only at a usable ping rate, and the echo
// reaper whenever there is a recorder: with the probe off at the start the
// reaper still runs, so switching the probe on later cannot make the pending
// requests grow without bound.
TEST(SessionLoops, AStayStartsThePingLoopAtAUsableRateAndTheReaperWithARecorder) {
  auto pinging = [](int64_t hz) {
    probe::Options po;
    po.InitialMode = probe::ModeStats;
    po.DCPingHz = hz;
    return po;
  };
  probe::Options broken;
  broken.InitialMode = probe::ModeFullTrace;
  broken.SendLogPath = "/nonexistent-dir/send.csv";
  broken.RecvLogPath = "/nonexistent-dir/recv.csv";
  struct Case {
    const char* name;
    std::optional<probe::Options> probe;
    bool ping, reaper;
  };
  const Case cases[] = {
      {"3 pings a second", pinging(3), true, true},
      {"50 pings a second", pinging(50), true, true},
      {"no pings", pinging(0), false, true},
      {"a negative rate", pinging(-4), false, true},
      {"probe off", std::nullopt, false, true},
      {"no recorder", broken, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    if (c.probe) o.Probe = std::make_shared<probe::Options>(*c.probe);
    auto parts = MakeParts(std::move(o));
    ASSERT_EQ(parts->paths.probe.Present(), c.reaper);
    SessionTestAccess::StartLoops(parts->session);
    const Loops::Running running = parts->loops.IsRunning();
    EXPECT_TRUE(running.level);
    EXPECT_EQ(running.dcPing, c.ping);
    EXPECT_EQ(running.echoReaper, c.reaper);
    parts->loops.Stop();
    parts->loops.Stop();  // a second stop finds nothing to close
    EXPECT_FALSE(parts->loops.IsRunning().dcPing);
  }
}

// A first connection that never comes up (its answer or candidates lost, or
// no offer ever made) counts as failed once kConnectDeadline has passed: with
// no relay to retry over, the peer is reported unreachable, once (also when
// the stack reports the failure later). Peers that connected are never
// reported, and a replaced mesh starts the wait anew.
TEST(SessionConnectDeadline, AFirstConnectionThatNeverComesUpIsReportedUnreachable) {
  enum class Peer { OfferUnanswered, NoConnection, Connected, MeshReplaced };
  struct Case {
    const char* name;
    Peer peer;
    bool reported;
  };
  const Case cases[] = {
      {"our offer is never answered", Peer::OfferUnanswered, true},
      {"no connection ever made (the peer's offer lost)", Peer::NoConnection, true},
      {"the peer connected", Peer::Connected, false},
      {"the mesh was replaced meanwhile", Peer::MeshReplaced, true},
  };
  using namespace std::chrono_literals;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::string> unreachable;
    Options o;
    o.Callbacks.OnPeerUnreachable = [&](const std::string& peer) {
      std::lock_guard lk(mu);
      unreachable.push_back(peer);
    };
    auto parts = MakeParts(std::move(o));
    Session& s = parts->session;
    std::shared_ptr<webrtc::Mesh> mesh = SessionTestAccess::NewMesh(s);
    SessionTestAccess::BeginStay(s, {"p1"});
    if (c.peer == Peer::OfferUnanswered) {
      ASSERT_TRUE(mesh->AddPeerAsOfferer("p1").has_value());
    }
    if (c.peer == Peer::Connected) {
      auto dec = audio::NewOpusDecoder();
      ASSERT_TRUE(dec.has_value());
      ASSERT_TRUE(parts->paths.AddPeer("p1", std::shared_ptr<audio::OpusDecoder>(std::move(*dec))));
    }
    auto reports = [&] {
      std::lock_guard lk(mu);
      return unreachable;
    };

    // The upkeep's times, as its loop would pass them.
    auto t = std::chrono::steady_clock::time_point{} + 1h;
    s.IceUpkeepTick(t, 0);
    if (c.peer == Peer::MeshReplaced) {
      // Reports of the mesh the first tick watched would be stale: the new
      // mesh's connection gets a full deadline of its own.
      const auto first = t;
      t += kConnectDeadline / 2;
      SessionTestAccess::NewMesh(s);
      s.IceUpkeepTick(t, 0);
      s.IceUpkeepTick(first + kConnectDeadline, 0);
      EXPECT_TRUE(reports().empty());
    }
    s.IceUpkeepTick(t + kConnectDeadline - 1ms, 0);
    EXPECT_TRUE(reports().empty());
    s.IceUpkeepTick(t + kConnectDeadline, 0);
    s.IceUpkeepTick(t + 3 * kConnectDeadline, 0);
    // The stack giving up on the connection at last reports nothing more.
    s.CurrentMesh()->OnPeerFailed("p1");
    EXPECT_EQ(reports(), c.reported ? std::vector<std::string>{"p1"} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace talvox::engine
