// Meshes of real webrtcbin connections in one process, on 127.0.0.1 only,
// with no STUN server. A tiny in-test room relays the signaling texts and
// each member handles them on its own message loop the way the engine does:
// the members already present offer to a newcomer, an SDP from a known peer
// is an answer, and candidates for unknown or unready peers are dropped.

#include "engine/webrtc/mesh.h"
#include "tests/support/wait_until.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace talvox::webrtc {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

// Every mesh in this file uses these settings.
ICESettings Loopback() { return ICESettings{"", {"127.0.0.1"}}; }

// Builds a payload that is fixed for each sender and sequence number, so a lost, reordered,
// duplicated or cross-sender packet fails an equality check. Filler bytes mix in seq, index and
// sender.
std::vector<uint8_t> Packet(const std::string& from, int seq, size_t size) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seq * 13 + i * 5 + from[0]);
  // When the size allows, bytes 0 to 2 hold the sender's first letter and the low and high bytes
  // of seq. Example: Packet("bob", 300, 3) is {'b', 44, 1}, because 300 is 256 + 44.
  if (size >= 3) {
    v[0] = static_cast<uint8_t>(from[0]);
    v[1] = static_cast<uint8_t>(seq);
    v[2] = static_cast<uint8_t>(seq >> 8);
  }
  return v;
}

// What one member's mesh reported.
struct Events {
  // Guards every field below; the hooks write under it and notify cv.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<std::vector<uint8_t>>> audio;  // by sender
  std::vector<std::string> connected;
  std::vector<std::string> disconnected;

  // Rechecks pred under mu after each notify and returns false if limit (30 s by default) runs
  // out. Predicates may therefore read the fields directly.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(); });
  }
  // Counts how many times id was reported connected. The caller holds mu, as WaitFor's predicate
  // does.
  size_t Connected(const std::string& id) {
    return std::count(connected.begin(), connected.end(), id);
  }
};

// Each hook keeps ev alive by value, so reports that arrive after the mesh or the test scope is
// gone still have somewhere to land.
void Record(Mesh& mesh, const std::shared_ptr<Events>& ev) {
  mesh.OnAudio = [ev](const std::string& from, std::span<const uint8_t> payload) {
    std::lock_guard lock(ev->mu);
    ev->audio[from].emplace_back(payload.begin(), payload.end());
    ev->cv.notify_all();
  };
  mesh.OnPeerConnected = [ev](const std::string& id) {
    std::lock_guard lock(ev->mu);
    ev->connected.push_back(id);
    ev->cv.notify_all();
  };
  mesh.OnPeerDisconnected = [ev](const std::string& id) {
    std::lock_guard lock(ev->mu);
    ev->disconnected.push_back(id);
    ev->cv.notify_all();
  };
}

// An in-process signaling relay. Each member handles its inbox on its own thread, so the mesh
// calls happen off the test thread, as they would in the engine.
class Room {
 public:
  struct Message {
    std::string type;  // "peer_joined" or "signal"
    std::string from, sdp, ice;
  };
  // Held through unique_ptr, so references to a member stay valid while the map grows.
  struct Member {
    std::string id;
    Mesh mesh{Loopback()};
    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Message> inbox;
    bool stop = false;
    std::thread loop;
  };

  // Loops are stopped and joined before any mesh is closed, so no loop calls into a mesh while it
  // is closing.
  ~Room() {
    for (auto& [id, m] : members_) {
      {
        std::lock_guard lock(m->mu);
        m->stop = true;
      }
      m->cv.notify_all();
      m->loop.join();
    }
    for (auto& [id, m] : members_) (void)m->mesh.Close();
    WaitForClosedConnections();
  }

  Member& Join(const std::string& id) {
    auto m = std::make_unique<Member>();
    m->id = id;
    Record(m->mesh, m->events);
    // Local candidates go out with an empty sdp. The receiving loop therefore routes them to
    // AddICECandidate only.
    m->mesh.OnSignal = [this, id](const std::string& to, const std::string& sdp, const std::string& ice) {
      Deliver(to, Message{"signal", id, sdp, ice});
    };
    Member& ref = *m;
    // The loop may start before the member is in the map. Until then, Deliver finds no such id and
    // drops messages sent to it.
    m->loop = std::thread([this, &ref] { Loop(ref); });
    std::vector<std::string> present;
    {
      std::lock_guard lock(mu_);
      // Only the ids are gathered under mu_. Deliver takes mu_ itself, so it must be called after
      // unlocking.
      for (auto& [other, _] : members_) present.push_back(other);
      members_[id] = std::move(m);
    }
    // Every member already present makes an offer to the newcomer, so each pair connects once.
    for (const auto& other : present) Deliver(other, Message{"peer_joined", id, "", ""});
    return ref;
  }

  // at() throws for an id that never joined.
  Member& operator[](const std::string& id) {
    std::lock_guard lock(mu_);
    return *members_.at(id);
  }

 private:
  void Deliver(const std::string& to, Message msg) {
    Member* m = nullptr;
    {
      std::lock_guard lock(mu_);
      auto it = members_.find(to);
      // Messages to unknown ids are dropped silently.
      if (it == members_.end()) return;
      m = it->second.get();
    }
    {
      std::lock_guard lock(m->mu);
      m->inbox.push_back(std::move(msg));
    }
    m->cv.notify_all();
  }

  // Members are never erased before the destructor joins this loop, so the pointer from Deliver
  // stays valid.
  void Loop(Member& m) {
    for (;;) {
      Message msg;
      {
        std::unique_lock lock(m.mu);
        m.cv.wait(lock, [&] { return m.stop || !m.inbox.empty(); });
        // stop is checked before the inbox, so messages still queued at shutdown are discarded.
        if (m.stop) return;
        msg = std::move(m.inbox.front());
        m.inbox.pop_front();
      }
      if (msg.type == "peer_joined") {
        auto offer = m.mesh.AddPeerAsOfferer(msg.from);
        if (offer) Deliver(msg.from, Message{"signal", m.id, *offer, ""});
        continue;
      }
      if (!msg.sdp.empty()) {
        // An SDP from a peer already in the table is an answer to our offer; from anyone else, it
        // is an offer.
        if (m.mesh.GetPeer(msg.from)) {
          (void)m.mesh.HandleAnswer(msg.from, msg.sdp);
        } else if (auto answer = m.mesh.AddPeerAsAnswerer(msg.from, msg.sdp)) {
          Deliver(msg.from, Message{"signal", m.id, *answer, ""});
        }
      }
      // A candidate for a peer not yet filed fails with "unknown peer", and the result is ignored.
      if (!msg.ice.empty()) (void)m.mesh.AddICECandidate(msg.from, msg.ice);
    }
  }

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Member>> members_;
};

// With the join order alice, bob, carol, alice offers to bob and carol, and bob offers to carol.
TEST(Mesh, ThreeMembersExchangeAudioByteExactlyInOrder) {
  Room room;
  const std::vector<std::string> ids = {"alice", "bob", "carol"};
  for (const auto& id : ids) room.Join(id);
  for (const auto& id : ids) {
    auto ev = room[id].events;
    // Each member needs two "connected" reports, one for each other member.
    ASSERT_TRUE(ev->WaitFor([&] { return ev->connected.size() >= 2; })) << id << " did not connect to both";
    EXPECT_EQ(room[id].mesh.PeerCount(), 2u);
  }

  // Everyone talks at once: Opus-sized packets, Opus + 32-byte trailer and
  // bare 32-byte probe messages.
  const size_t sizes[] = {90, 90 + 32, 32, 150, 32};
  constexpr int kPackets = 50;
  std::vector<std::thread> talkers;
  for (const auto& id : ids) {
    talkers.emplace_back([&room, id, &sizes] {
      for (int i = 0; i < kPackets; ++i) {
        // i % 5 cycles through the five sizes, so 50 packets cover each size 10 times.
        room[id].mesh.BroadcastAudio(Packet(id, i, sizes[i % 5]));
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  for (auto& t : talkers) t.join();

  for (const auto& me : ids) {
    auto ev = room[me].events;
    for (const auto& other : ids) {
      if (other == me) continue;
      // Each sender is awaited separately; the loop fails on the first pair that falls short.
      ASSERT_TRUE(ev->WaitFor([&] { return ev->audio[other].size() >= kPackets; }))
          << me << " got " << ev->audio[other].size() << " from " << other;
    }
  }
  std::this_thread::sleep_for(200ms);  // a duplicate or stray packet would arrive in this window
  for (const auto& me : ids) {
    auto ev = room[me].events;
    std::lock_guard lock(ev->mu);
    // BroadcastAudio never delivers to the member that sent the audio.
    EXPECT_EQ(ev->audio.count(me), 0u);
    for (const auto& other : ids) {
      if (other == me) continue;
      const auto& got = ev->audio[other];
      ASSERT_EQ(got.size(), static_cast<size_t>(kPackets)) << me << " from " << other;
      // Order and content both count: packet i must equal what the sender built for index i.
      for (int i = 0; i < kPackets; ++i) {
        EXPECT_EQ(got[i], Packet(other, i, sizes[i % 5])) << me << " from " << other << " #" << i;
      }
    }
  }
}

TEST(Mesh, LatenciesAppearForConnectedPeersOnly) {
  Room room;
  Room::Member& a = room.Join("a");
  // With no peer yet, there is nothing to measure.
  EXPECT_TRUE(a.mesh.GetLatencies().empty());
  Room::Member& b = room.Join("b");
  ASSERT_TRUE(a.events->WaitFor([&] { return a.events->Connected("b") > 0; }));
  // Audio at its usual pace until the round trip is known.
  std::map<std::string, double> lat;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (int i = 0; lat.empty() && std::chrono::steady_clock::now() < deadline; ++i) {
    a.mesh.BroadcastAudio(Packet("a", i, 60));
    b.mesh.BroadcastAudio(Packet("b", i, 60));
    std::this_thread::sleep_for(20ms);
    // The test polls every 25 rounds, about every half second of 20 ms sends, until a and b both
    // report a round trip.
    if (i % 25 == 24) lat = a.mesh.GetLatencies();
  }
  ASSERT_EQ(lat.size(), 1u);
  EXPECT_GT(lat["b"], 0.0);
  EXPECT_LT(lat["b"], 1000.0);
}

// Every operation on an id the mesh never saw, and on an empty mesh, either succeeds quietly or
// fails with a fixed text. No hook fires.
TEST(Mesh, UnknownPeersAndEmptyMeshes) {
  Mesh mesh(Loopback());
  auto ev = std::make_shared<Events>();
  Record(mesh, ev);
  struct Case {
    const char* name;
    Status got;
  };
  const Case cases[] = {
      {"answer", mesh.HandleAnswer("ghost", R"({"type":"answer","sdp":""})")},
      {"candidate", mesh.AddICECandidate("ghost", R"({"candidate":""})")},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_EQ(c.got.error().Text(), "unknown peer: ghost") << c.name;
  }
  // Removing an absent id succeeds, as RemovePeer documents.
  EXPECT_TRUE(mesh.RemovePeer("ghost").has_value());
  EXPECT_EQ(mesh.GetPeer("ghost"), nullptr);
  EXPECT_EQ(mesh.PeerCount(), 0u);
  EXPECT_TRUE(mesh.GetLatencies().empty());
  mesh.BroadcastAudio(std::vector<uint8_t>(32, 1));
  EXPECT_TRUE(mesh.Close().has_value());
  WaitForClosedConnections();
  std::lock_guard lock(ev->mu);
  EXPECT_TRUE(ev->disconnected.empty());
  EXPECT_TRUE(ev->connected.empty());
}

// Negotiation errors leave the connections filed: the answerer x from a rejected offer, and
// offerer y after a rejected answer.
TEST(Mesh, FailedNegotiationsStayInTheTable) {
  Mesh mesh(Loopback());
  auto bad = mesh.AddPeerAsAnswerer("x", "not an offer");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Text(), StartsWith("handling offer from x: unmarshaling offer: "));
  auto offer = mesh.AddPeerAsOfferer("y");
  ASSERT_TRUE(offer.has_value()) << offer.error().Text();
  auto badAnswer = mesh.HandleAnswer("y", "{}");
  ASSERT_FALSE(badAnswer.has_value());
  EXPECT_THAT(badAnswer.error().Text(), StartsWith("unmarshaling answer: "));
  // x never accepted an offer, so a candidate for it fails even though x is in the table.
  auto early = mesh.AddICECandidate("x", R"({"candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host","sdpMLineIndex":0})");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(mesh.PeerCount(), 2u);
  EXPECT_NE(mesh.GetPeer("x"), nullptr);
}

// Close clears the table before any "closed" report arrives, and one report arrives per
// connection.
TEST(Mesh, CloseReportsEveryConnectionAfterItsEntryIsGone) {
  Mesh mesh(Loopback());
  auto ev = std::make_shared<Events>();
  Record(mesh, ev);
  std::atomic<int> countSeenInHook{-1};
  // This hook replaces the one Record installed, but it appends the same way and also reads
  // PeerCount from inside the callback.
  mesh.OnPeerDisconnected = [ev, &mesh, &countSeenInHook](const std::string& id) {
    countSeenInHook = static_cast<int>(mesh.PeerCount());  // calling back in is fine
    std::lock_guard lock(ev->mu);
    ev->disconnected.push_back(id);
    ev->cv.notify_all();
  };
  for (const char* id : {"p1", "p2", "p3"}) ASSERT_TRUE(mesh.AddPeerAsOfferer(id).has_value());
  ASSERT_EQ(mesh.PeerCount(), 3u);
  ASSERT_TRUE(mesh.Close().has_value());
  EXPECT_EQ(mesh.PeerCount(), 0u);
  ASSERT_TRUE(ev->WaitFor([&] { return ev->disconnected.size() >= 3; }));
  WaitForClosedConnections();
  std::lock_guard lock(ev->mu);
  EXPECT_EQ(std::set<std::string>(ev->disconnected.begin(), ev->disconnected.end()),
            (std::set<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(ev->disconnected.size(), 3u);
  // 0 means the reports came after the table was emptied, and calling back into the mesh did not
  // deadlock.
  EXPECT_EQ(countSeenInHook.load(), 0);
}

// The hooks live in the shared core, so reports still land after the Mesh object is destroyed.
TEST(Mesh, ReportsStillArriveAfterTheMeshIsDestroyed) {
  auto ev = std::make_shared<Events>();
  {
    auto mesh = std::make_unique<Mesh>(Loopback());
    Record(*mesh, ev);
    ASSERT_TRUE(mesh->AddPeerAsOfferer("p1").has_value());
    ASSERT_TRUE(mesh->AddPeerAsOfferer("p2").has_value());
    ASSERT_TRUE(mesh->RemovePeer("p1").has_value());
  }  // destroyed: closes p2
  // One report comes from removing p1, and one from the destructor closing p2.
  ASSERT_TRUE(ev->WaitFor([&] { return ev->disconnected.size() >= 2; }));
  WaitForClosedConnections();
  EXPECT_EQ(ev->disconnected.size(), 2u);
}

// Replacing a connection under the same id closes the old one silently; only the later explicit
// removal reports "p".
TEST(Mesh, ADisplacedConnectionIsClosedAndReportsNothing) {
  Mesh mesh(Loopback());
  auto ev = std::make_shared<Events>();
  Record(mesh, ev);
  ASSERT_TRUE(mesh.AddPeerAsOfferer("p").has_value());
  auto first = mesh.GetPeer("p");
  ASSERT_TRUE(mesh.AddPeerAsOfferer("p").has_value());
  auto second = mesh.GetPeer("p");
  EXPECT_NE(first, second);
  EXPECT_EQ(mesh.PeerCount(), 1u);
  WaitForClosedConnections();
  // The first connection has been closed, even though no "closed" event was reported for it.
  EXPECT_EQ(first->ConnectionState(), State::Closed);
  EXPECT_NE(second->ConnectionState(), State::Closed);
  {
    std::lock_guard lock(ev->mu);
    EXPECT_TRUE(ev->disconnected.empty());
  }
  // Once "p" is removed, the second connection reports exactly once.
  ASSERT_TRUE(mesh.RemovePeer("p").has_value());
  ASSERT_TRUE(ev->WaitFor([&] { return ev->disconnected.size() >= 1; }));
  WaitForClosedConnections();
  EXPECT_EQ(ev->disconnected, std::vector<std::string>{"p"});
}

// The engine closes a mesh while holding the very lock its handlers take;
// handlers blocked on that lock must not keep Close from returning.
TEST(Mesh, CloseWhileHandlersWaitForTheClosersLock) {
  // Uses the same kind of two-member room as the latency test.
  Room room;
  Room::Member& a = room.Join("a");
  Room::Member& b = room.Join("b");
  ASSERT_TRUE(a.events->WaitFor([&] { return a.events->Connected("b") > 0; }));
  ASSERT_TRUE(b.events->WaitFor([&] { return b.events->Connected("a") > 0; }));

  std::mutex engineMu;
  std::atomic<int> blockedAudio{0};
  std::atomic<int> disconnects{0};
  // Takes engineMu while the test thread holds it, so b's receiving thread blocks inside the hook.
  b.mesh.OnAudio = [&](const std::string&, std::span<const uint8_t>) {
    ++blockedAudio;
    std::lock_guard lock(engineMu);
  };
  b.mesh.OnPeerDisconnected = [&](const std::string&) {
    std::lock_guard lock(engineMu);
    ++disconnects;
  };
  {
    std::lock_guard lock(engineMu);
    a.mesh.BroadcastAudio(Packet("a", 1, 40));
    // From here, one of b's handlers is blocked on engineMu while the test thread still holds it.
    ASSERT_TRUE(talvox::testing::WaitUntil([&] { return blockedAudio.load() > 0; }, 30s));  // b's receive thread now waits for engineMu
    auto closed = std::async(std::launch::async, [&] { return b.mesh.Close(); });
    // Five seconds is the limit. Close must not wait for the blocked handler.
    ASSERT_EQ(closed.wait_for(5s), std::future_status::ready) << "Close blocked on a waiting handler";
    EXPECT_TRUE(closed.get().has_value());
    EXPECT_EQ(b.mesh.PeerCount(), 0u);
  }
  WaitForClosedConnections();
  // The "closed" report for a waited on engineMu and ran once the test released the lock.
  EXPECT_EQ(disconnects.load(), 1);
}

// Three threads broadcast and poll latencies nonstop while peers x0 to x4 are added and removed
// one at a time, then b is removed.
TEST(Mesh, BroadcastWhilePeersComeAndGo) {
  Room room;
  Room::Member& a = room.Join("a");
  room.Join("b");
  ASSERT_TRUE(a.events->WaitFor([&] { return a.events->Connected("b") > 0; }));
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; !stop; ++i) {
        a.mesh.BroadcastAudio(Packet("a", i, 64));
        (void)a.mesh.GetLatencies();
        ++sent;
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  // Each change meets broadcasts in flight: the senders go on for a while
  // after it, counted in broadcasts.
  auto sendersGoOn = [&] {
    // The count is taken before waiting, so each table change overlaps with at least 30 further
    // broadcasts.
    const int from = sent.load();
    return talvox::testing::WaitUntil([&] { return sent.load() >= from + 30; }, 30s);
  };
  // The x peers never receive an answer; they exist only to change the table while the senders
  // run.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(a.mesh.AddPeerAsOfferer("x" + std::to_string(i)).has_value());
    ASSERT_TRUE(sendersGoOn());
    ASSERT_TRUE(a.mesh.RemovePeer("x" + std::to_string(i)).has_value());
  }
  ASSERT_TRUE(a.mesh.RemovePeer("b").has_value());
  ASSERT_TRUE(sendersGoOn());
  stop = true;
  for (auto& t : senders) t.join();
  EXPECT_EQ(a.mesh.PeerCount(), 0u);
}

}  // namespace
}  // namespace talvox::webrtc
