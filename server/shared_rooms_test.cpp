// Several talvox-server instances sharing their rooms through one private
// redis-server: members of a room on different instances, an instance killed
// or stopped, Redis restarted, Redis missing at start, and two instances
// handing out room codes at once.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/signaling/messages.h"
#include "tests/support/raw_client.h"
#include "server/redis_connection.h"
#include "server/redis_hub.h"
#include "tests/support/test_redis.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"
#include "tests/support/wait_until.h"

namespace talvox::server {
namespace {

using talvox::testing::RawClient;
using talvox::testing::TestRedis;
using talvox::testing::TestServer;
using talvox::testing::TempDir;

using namespace std::chrono_literals;
using signaling::DecodeServerMessage;
using signaling::ServerMessage;

// A member speaking the protocol by hand to one instance.
struct Member {
  explicit Member(std::uint16_t port) : conn(std::make_unique<RawClient>(port)) {
    EXPECT_TRUE(conn->Ok() && conn->Upgrade());
  }
  void Send(const std::string& text) { EXPECT_TRUE(conn->SendText(text)); }
  // The next message of this type (others are skipped); an empty one after 30 s.
  ServerMessage Await(const std::string& type) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = conn->Next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now()));
      if (!f) break;
      if (f->opcode != 1) continue;
      auto m = DecodeServerMessage(f->payload);
      if (m && m->Type == type) return *m;
    }
    ADD_FAILURE() << "no \"" << type << "\" within 30 s";
    return {};
  }
  std::unique_ptr<RawClient> conn;
};

std::string JoinText(const std::string& room, const std::string& nick, const std::string& token = {},
                     const std::string& peer = {}) {
  std::string t = R"({"type":"join","room":")" + room + R"(","nickname":")" + nick + "\"";
  if (!token.empty()) t += R"(,"token":")" + token + R"(","peer_id":")" + peer + "\"";
  return t + "}";
}

std::string SignalText(const std::string& to, const std::string& sdp) {
  return R"({"type":"signal","to":")" + to + R"(","sdp":")" + sdp + R"("})";
}

struct Cluster {
  explicit Cluster(int n, const std::string& heartbeat = "1", const std::vector<std::string>& extra = {}) {
    auto r = TestRedis::Start();
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      return;
    }
    redis = std::move(*r);
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> args{"--redis", redis->Url(), "--redis-heartbeat", heartbeat};
      args.insert(args.end(), extra.begin(), extra.end());
      auto s = TestServer::Start(args);
      if (!s) {
        ADD_FAILURE() << s.error().Text();
        return;
      }
      servers.push_back(std::move(*s));
    }
  }
  bool Ready() const { return redis && !servers.empty(); }
  // Instances subscribed to their channels right now.
  std::size_t Subscribed() {
    auto address = ParseRedisUrl(redis->Url());
    auto c = RedisConnection::Open(*address, 2s);
    if (!c) return 0;
    auto r = (*c)->Run({"PUBSUB", "CHANNELS", "talvox:ch:*"});
    return r ? r->elements.size() : 0;
  }
  // Removes the instances' heartbeat keys, as if an outage of Redis had
  // outlasted them.
  void DropHeartbeats() {
    auto address = ParseRedisUrl(redis->Url());
    auto c = RedisConnection::Open(*address, 2s);
    ASSERT_TRUE(c) << c.error().Text();
    auto keys = (*c)->Run({"KEYS", "talvox:inst:*"});
    ASSERT_TRUE(keys) << keys.error().Text();
    for (const auto& k : keys->elements) {
      if (!k.str.ends_with(":m")) {
        EXPECT_TRUE((*c)->Run({"DEL", k.str}));
      }
    }
  }
  std::unique_ptr<TestRedis> redis;
  std::vector<std::unique_ptr<TestServer>> servers;
};

// Bad Redis settings stop the server at start with a clear error.
TEST(SharedRooms, BadRedisSettingsStopTheStart) {
  TempDir dir;
  struct Case {
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {"--redis redis://127.0.0.1:1/0", "Error: connecting to Redis at 127.0.0.1:1/0: Connection refused"},
      {"--redis http://127.0.0.1:6379", "Error: --redis: Redis address must start with redis://"},
      {"--redis redis://127.0.0.1:0", "Error: --redis: bad Redis port \"0\""},
      {"--redis redis://:secret@127.0.0.1:1/0", "Error: connecting to Redis at 127.0.0.1:1/0: Connection refused"},
      {"--redis redis://127.0.0.1:1/0 --redis-password-file " + dir.File("missing"),
       "Error: --redis-password-file: cannot read " + dir.File("missing")},
      {"--redis redis://127.0.0.1:1/0 --state-file " + dir.File("rooms"),
       "Error: --state-file and --redis do not go together: Redis keeps the rooms"},
  };
  for (const auto& c : cases) {
    const std::string command = TestServer::BinaryPath() + " --port 0 " + c.args + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << c.args;
    EXPECT_NE(out.find(c.error), std::string::npos) << c.args << "\n" << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << "the password is never printed";
  }
}

// A room spread over three instances; one is killed: the others see its
// member leave once its heartbeat expired, and come back through another
// instance with its old peer id. One stopped cleanly takes its member out at once.
TEST(SharedRooms, MembersOfAKilledInstanceLeaveAndRejoinElsewhere) {
  Cluster cluster(3);
  ASSERT_TRUE(cluster.Ready());
  auto& s = cluster.servers;
  Member ann(s[0]->Port()), bo(s[1]->Port());
  auto cy = std::make_unique<Member>(s[2]->Port());
  ann.Send(R"({"type":"create","nickname":"Ann"})");
  const ServerMessage created = ann.Await("created");
  bo.Send(JoinText(created.Room, "Bo"));
  const ServerMessage boJoined = bo.Await("joined");
  cy->Send(JoinText(created.Room, "Cy"));
  const ServerMessage cyJoined = cy->Await("joined");
  ASSERT_EQ(cyJoined.Peers.size(), 2u);
  EXPECT_EQ(ann.Await("peer_joined").PeerID, boJoined.PeerID);
  EXPECT_EQ(ann.Await("peer_joined").PeerID, cyJoined.PeerID);
  EXPECT_EQ(bo.Await("peer_joined").PeerID, cyJoined.PeerID);

  s[2]->Kill();
  cy.reset();
  EXPECT_EQ(ann.Await("peer_left").PeerID, cyJoined.PeerID);
  EXPECT_EQ(bo.Await("peer_left").PeerID, cyJoined.PeerID);

  Member back(s[0]->Port());
  back.Send(JoinText(created.Room, "Cy", cyJoined.Token, cyJoined.PeerID));
  const ServerMessage rejoined = back.Await("joined");
  EXPECT_EQ(rejoined.PeerID, cyJoined.PeerID);
  EXPECT_EQ(rejoined.Peers.size(), 2u);
  EXPECT_EQ(ann.Await("peer_joined").PeerID, cyJoined.PeerID);
  EXPECT_EQ(bo.Await("peer_joined").PeerID, cyJoined.PeerID);
  // Relays across instances keep their order.
  for (int i = 0; i < 20; ++i) back.Send(SignalText(boJoined.PeerID, "o" + std::to_string(i)));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(bo.Await("signal").SDP, "o" + std::to_string(i));

  ASSERT_TRUE(s[1]->Stop());
  EXPECT_EQ(ann.Await("peer_left").PeerID, boJoined.PeerID);
  EXPECT_EQ(back.Await("peer_left").PeerID, boJoined.PeerID);
}

// An instance silent for longer than the heartbeat (here stopped) is taken
// for dead: the others see its member leave. Once it wakes up it tells its
// members to reconnect, and they come back under their own ids.
TEST(SharedRooms, AnInstanceTakenForDeadSendsItsMembersBack) {
  Cluster cluster(2);
  ASSERT_TRUE(cluster.Ready());
  auto& s = cluster.servers;
  Member ann(s[0]->Port()), bo(s[1]->Port());
  ann.Send(R"({"type":"create","nickname":"Ann"})");
  const ServerMessage created = ann.Await("created");
  bo.Send(JoinText(created.Room, "Bo"));
  const ServerMessage boJoined = bo.Await("joined");
  EXPECT_EQ(ann.Await("peer_joined").PeerID, boJoined.PeerID);

  ASSERT_EQ(kill(s[1]->Pid(), SIGSTOP), 0);
  EXPECT_EQ(ann.Await("peer_left").PeerID, boJoined.PeerID);
  ASSERT_EQ(kill(s[1]->Pid(), SIGCONT), 0);
  const RawClient::Ending end = bo.conn->ReadToEnd(30s);
  ASSERT_TRUE(end.close) << "the member of the instance taken for dead was not told to reconnect";
  EXPECT_EQ(end.close->closeCode, 1013);
  EXPECT_EQ(end.close->payload, "this server lost your place in the room, reconnect");

  Member back(s[1]->Port());
  back.Send(JoinText(created.Room, "Bo", boJoined.Token, boJoined.PeerID));
  const ServerMessage rejoined = back.Await("joined");
  EXPECT_EQ(rejoined.PeerID, boJoined.PeerID);
  EXPECT_EQ(ann.Await("peer_joined").PeerID, boJoined.PeerID);
  ann.Send(SignalText(boJoined.PeerID, "welcome back"));
  EXPECT_EQ(back.Await("signal").SDP, "welcome back");
}

// Redis restarted under two instances: they reconnect, the room kept in
// Redis' append-only file is there again, and members meet through it.
// Heartbeats that expired during the outage cost nobody their place, and a
// signal sent while Redis is away reaches its receiver once Redis is back.
TEST(SharedRooms, RoomsComeBackAfterARedisRestart) {
  Cluster cluster(2);
  ASSERT_TRUE(cluster.Ready());
  auto& s = cluster.servers;
  Member ann(s[0]->Port());
  ann.Send(R"({"type":"create","nickname":"Ann"})");
  const ServerMessage created = ann.Await("created");

  ASSERT_TRUE(cluster.redis->Restart());
  cluster.DropHeartbeats();
  ASSERT_TRUE(testing::WaitUntil([&] { return cluster.Subscribed() == 2; }, 30s))
      << "the instances did not subscribe again";
  std::optional<Member> bo;
  ServerMessage joined;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        bo.emplace(s[1]->Port());
        bo->Send(JoinText(created.Room, "Bo"));
        auto f = bo->conn->Next(10s);
        if (!f) return false;
        auto m = DecodeServerMessage(f->payload);
        if (m && m->Type == "joined") joined = *m;
        return m && m->Type == "joined";
      },
      30s));
  EXPECT_EQ(joined.Peers.size(), 1u);
  EXPECT_EQ(ann.Await("peer_joined").PeerID, joined.PeerID);
  ann.Send(SignalText(joined.PeerID, "hello"));
  EXPECT_EQ(bo->Await("signal").SDP, "hello");

  cluster.redis->Stop();
  ann.Send(SignalText(joined.PeerID, "while away"));
  ann.Send(SignalText(joined.PeerID, "and after it"));
  ASSERT_TRUE(cluster.redis->Restart());
  EXPECT_EQ(bo->Await("signal").SDP, "while away");
  EXPECT_EQ(bo->Await("signal").SDP, "and after it");
  for (auto& server : s) EXPECT_EQ(kill(server->Pid(), 0), 0) << "an instance is gone";
}

// The first reply to one message sent from `source` on a fresh connection.
ServerMessage FirstReply(std::uint16_t port, const std::string& source, const std::string& text) {
  RawClient c(port, source);
  if (!c.Upgrade() || !c.SendText(text)) return {};
  auto f = c.Next(30s);
  if (!f || f->opcode != 1) return {};
  auto m = DecodeServerMessage(f->payload);
  return m ? *m : ServerMessage{};
}

// The limits per source address count across instances: what an address
// did through one instance is taken from what it may do through the other.
TEST(SharedRooms, LimitsPerAddressHoldAcrossInstances) {
  Cluster cluster(2, "1", {"--rooms-per-minute", "2", "--failed-joins-per-minute", "2"});
  ASSERT_TRUE(cluster.Ready());
  const std::uint16_t a = cluster.servers[0]->Port(), b = cluster.servers[1]->Port();
  const std::string create = R"({"type":"create"})";
  const ServerMessage first = FirstReply(a, "127.0.0.2", create);
  EXPECT_EQ(first.Type, "created");
  EXPECT_EQ(FirstReply(b, "127.0.0.2", create).Type, "created");
  const ServerMessage refused = FirstReply(a, "127.0.0.2", create);
  EXPECT_EQ(refused.Type, "error");
  EXPECT_EQ(refused.Message, "too many rooms, try again later");
  EXPECT_EQ(FirstReply(b, "127.0.0.3", create).Type, "created") << "another address is not held back";

  // Two joins of unknown rooms, one through each instance, use up the
  // address's failed joins: then even the right code is refused, anywhere.
  for (auto [port, guess] : {std::pair{a, "QQQQ22"}, std::pair{b, "QQQQ23"}}) {
    EXPECT_EQ(FirstReply(port, "127.0.0.4", JoinText(guess, "Guess")).Message, "room not found");
  }
  RawClient lucky(a, "127.0.0.4");
  ASSERT_TRUE(lucky.Upgrade());
  ASSERT_TRUE(lucky.SendText(JoinText(first.Room, "Lucky")));
  const RawClient::Ending end = lucky.ReadToEnd(30s);
  ASSERT_TRUE(end.close);
  EXPECT_EQ(end.close->closeCode, 1013);
  EXPECT_EQ(end.close->payload, kTooManyAttempts);
  EXPECT_EQ(FirstReply(b, "127.0.0.5", JoinText(first.Room, "Other")).Type, "joined") << "another address is not held back";
}

// Two instances create rooms at the same time: 10,000 codes, none twice.
TEST(SharedRooms, TwoInstancesNeverHandOutTheSameCode) {
  auto redis = TestRedis::Start();
  ASSERT_TRUE(redis) << redis.error().Text();
  struct Collector : Sink {
    void Deliver(std::shared_ptr<const std::string> text) override {
      auto m = DecodeServerMessage(*text);
      if (m && m->Type == "created") codes.push_back(m->Room);
    }
    std::vector<std::string> codes;
  };
  constexpr int kPerInstance = 5000;
  std::vector<std::shared_ptr<Collector>> got;
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<RedisHub>> hubs;
  for (int i = 0; i < 2; ++i) {
    RedisOptions options;
    options.url = (*redis)->Url();
    auto hub = RedisHub::New(options, {}, {});
    ASSERT_TRUE(hub) << hub.error().Text();
    hubs.push_back(std::move(*hub));
    got.push_back(std::make_shared<Collector>());
  }
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kPerInstance; ++k) {
        MemberId id = hubs[i]->Connect(got[i], {});
        hubs[i]->Handle(id, R"({"type":"create"})", RoomHub::SteadyNanos());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& g : got) {
    EXPECT_EQ(g->codes.size(), static_cast<std::size_t>(kPerInstance));
    all.insert(g->codes.begin(), g->codes.end());
  }
  EXPECT_EQ(all.size(), 2u * kPerInstance);
}

}  // namespace
}  // namespace talvox::server
