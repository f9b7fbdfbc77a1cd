#include "server/room_hub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "engine/signaling/messages.h"
#include "server/ice_server_issuer.h"
#include "server/redis_connection.h"
#include "server/redis_hub.h"
#include "tests/support/test_redis.h"

namespace talvox::server {
namespace {

using talvox::testing::TestRedis;
using signaling::DecodeServerMessage;
using signaling::ServerMessage;

// Where the rooms live: one hub in this process, or three instances sharing
// one Redis (a private redis-server), the members spread over them in turn.
enum class Setup { OneHub, ThreeInstances };

TestRedis* SharedRedis() {
  static auto redis = TestRedis::Start();
  if (!redis) {
    ADD_FAILURE() << redis.error().Text();
    return nullptr;
  }
  return redis->get();
}

class RecordingSink : public Sink {
 public:
  void Deliver(std::shared_ptr<const std::string> text) override { got.push_back(*text); }
  std::vector<ServerMessage> Decoded() const {
    std::vector<ServerMessage> out;
    for (const auto& t : got) {
      auto m = DecodeServerMessage(t);
      EXPECT_TRUE(m.has_value()) << t;
      if (m) out.push_back(*m);
    }
    return out;
  }
  std::vector<std::string> got;
};

// A hub (or three instances) and a few members, each with its own sink; the
// clock advances 1 ms per message. With three instances every call waits
// until what it made the instances tell each other has arrived.
struct Fixture {
  explicit Fixture(HubLimits limits = {}, Setup setup = Setup::OneHub) : hub(limits) {
    if (setup == Setup::OneHub) return;
    redis = SharedRedis();
    if (!redis) return;
    if (auto ok = redis->Flush(); !ok) ADD_FAILURE() << ok.error().Text();
    for (int i = 0; i < 3; ++i) {
      RedisOptions options;
      options.url = redis->Url();
      auto made = RedisHub::New(options, limits, {});
      if (!made) {
        ADD_FAILURE() << made.error().Text();
        return;
      }
      instances.push_back(std::move(*made));
    }
  }
  void SetIceServers(const RoomHub::IceServersFor& issue) {
    hub.SetIceServers(issue);
    for (auto& i : instances) i->SetIceServers(issue);
  }
  struct Member {
    MemberId id;
    std::shared_ptr<RecordingSink> sink;
    int at = -1;  // the instance it is connected to; -1: the hub
  };
  Member Add(const std::string& address = {}) {
    auto sink = std::make_shared<RecordingSink>();
    if (instances.empty()) return {hub.Connect(sink, address), sink};
    const int at = static_cast<int>(added++ % instances.size());
    return {instances[at]->Connect(sink, address), sink, at};
  }
  Outbox Leave(const Member& m) {
    Outbox out = m.at < 0 ? hub.Disconnect(m.id, now) : instances[m.at]->Disconnect(m.id, now);
    out.Deliver();
    Settle();
    return out;
  }
  Outbox Join(const Member& m, const std::string& code) {
    return Send(m, R"({"type":"join","room":")" + code + R"("})");
  }
  Outbox Send(const Member& m, std::string_view text) {
    now += 1'000'000;
    Outbox out = m.at < 0 ? hub.Handle(m.id, text, now) : instances[m.at]->Handle(m.id, text, now);
    out.Deliver();
    Settle();
    return out;
  }
  void Settle() {
    for (auto& i : instances) EXPECT_TRUE(i->Settle(std::chrono::seconds(20)));
  }
  ServerMessage Last(const Member& m) {
    auto all = m.sink->Decoded();
    return all.empty() ? ServerMessage{} : all.back();
  }
  // Creates a room and returns its code.
  std::string Create(const Member& host, const std::string& nick) {
    Send(host, R"({"type":"create","nickname":")" + nick + "\"}");
    return Last(host).Room;
  }
  // What the hub, or Redis, holds.
  std::size_t RoomCount() {
    if (instances.empty()) return hub.RoomCount();
    auto r = Query({"KEYS", "talvox:room:??????"});
    return r ? r->elements.size() : 0;
  }
  std::size_t MemberCount(const std::string& code) {
    if (instances.empty()) return hub.MemberCount(code);
    auto r = Query({"HLEN", "talvox:room:" + code + ":m"});
    return r ? static_cast<std::size_t>(r->integer) : 0;
  }
  Result<RedisReply> Query(const std::vector<std::string>& args) {
    auto address = ParseRedisUrl(redis->Url());
    auto c = RedisConnection::Open(*address, std::chrono::seconds(5));
    if (!c) return std::unexpected(c.error());
    return (*c)->Run(args);
  }
  RoomHub hub;
  TestRedis* redis = nullptr;
  std::vector<std::unique_ptr<RedisHub>> instances;
  std::size_t added = 0;
  std::int64_t now = 1'000'000'000;
};

// The exchanges a member sees, on one hub and on three instances sharing Redis.
class Protocol : public ::testing::TestWithParam<Setup> {};
INSTANTIATE_TEST_SUITE_P(Setups, Protocol, ::testing::Values(Setup::OneHub, Setup::ThreeInstances),
                         [](const auto& c) {
                           return c.param == Setup::OneHub ? std::string("OneHub")
                                                              : std::string("ThreeInstancesThroughRedis");
                         });

bool IsHex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_P(Protocol, CreateHandsOutFreshCodesAndPeerIds) {
  Fixture f({}, GetParam());
  std::set<std::string> codes, ids;
  for (int i = 0; i < 200; ++i) {
    auto host = f.Add();
    f.Send(host, R"({"type":"create"})");
    ServerMessage m = f.Last(host);
    ASSERT_EQ(m.Type, "created");
    ASSERT_EQ(m.Room.size(), kRoomCodeLength);
    EXPECT_EQ(m.Room.find_first_not_of(kRoomCodeAlphabet), std::string::npos) << m.Room;
    EXPECT_TRUE(IsHex32(m.PeerID)) << m.PeerID;
    codes.insert(m.Room);
    ids.insert(m.PeerID);
  }
  EXPECT_EQ(codes.size(), 200u);
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(f.RoomCount(), 200u);
}

TEST_P(Protocol, JoinListsMembersAndAnnouncesTheNewcomer) {
  Fixture f({}, GetParam());
  auto a = f.Add(), b = f.Add(), c = f.Add();
  std::string code = f.Create(a, "Ann");
  std::string aId = f.Last(a).PeerID;

  f.Send(b, R"({"type":"join","room":")" + code + R"(","nickname":"Bo"})");
  ServerMessage bJoined = f.Last(b);
  ASSERT_EQ(bJoined.Type, "joined");
  EXPECT_TRUE(IsHex32(bJoined.PeerID));
  EXPECT_EQ(bJoined.Peers, (std::vector<signaling::PeerInfo>{{aId, "Ann"}}));
  EXPECT_EQ(f.Last(a).Type, "peer_joined");
  EXPECT_EQ(f.Last(a).PeerID, bJoined.PeerID);
  EXPECT_EQ(f.Last(a).Nickname, "Bo");

  // Codes are matched in upper case.
  std::string lower = code;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  f.Send(c, R"({"type":"join","room":")" + lower + R"("})");
  ServerMessage cJoined = f.Last(c);
  ASSERT_EQ(cJoined.Type, "joined");
  ASSERT_EQ(cJoined.Peers.size(), 2u);
  EXPECT_EQ(cJoined.Peers[0].ID, aId);
  EXPECT_EQ(cJoined.Peers[1].ID, bJoined.PeerID);
  EXPECT_EQ(f.Last(a).PeerID, cJoined.PeerID);
  EXPECT_EQ(f.Last(b).PeerID, cJoined.PeerID);
  // The newcomer hears of nobody beyond its "joined".
  EXPECT_EQ(c.sink->got.size(), 1u);
  EXPECT_EQ(f.MemberCount(code), 3u);
}

TEST_P(Protocol, SignalReachesOnlyAMemberOfTheSendersRoom) {
  Fixture f({}, GetParam());
  auto a = f.Add(), b = f.Add(), x = f.Add(), y = f.Add();
  std::string room1 = f.Create(a, "A");
  f.Send(b, R"({"type":"join","room":")" + room1 + R"("})");
  std::string aId = f.Last(a).PeerID.empty() ? "" : a.sink->Decoded()[0].PeerID;
  std::string bId = f.Last(b).PeerID;
  std::string room2 = f.Create(x, "X");
  f.Send(y, R"({"type":"join","room":")" + room2 + R"("})");
  std::string yId = f.Last(y).PeerID;

  for (int i = 0; i < 5; ++i) {
    f.Send(a, R"({"type":"signal","to":")" + bId + R"(","sdp":"offer)" + std::to_string(i) + R"("})");
  }
  f.Send(a, R"({"type":"signal","to":")" + bId + R"(","ice":"cand","sdp":"s"})");
  auto got = b.sink->Decoded();
  ASSERT_EQ(got.size(), 7u);  // joined + 6 signals
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(got[1 + i].Type, "signal");
    EXPECT_EQ(got[1 + i].From, aId);
    EXPECT_EQ(got[1 + i].SDP, "offer" + std::to_string(i));
    EXPECT_TRUE(got[1 + i].ICE.empty());
  }
  EXPECT_EQ(b.sink->got.back(), R"({"type":"signal","from":")" + aId + R"(","sdp":"s","ice":"cand"})");

  // Across rooms, to oneself, or to nobody: refused, and nothing reaches anyone else.
  size_t xBefore = x.sink->got.size(), yBefore = y.sink->got.size(), bBefore = b.sink->got.size();
  for (const std::string& to : {yId, aId, std::string("nobody")}) {
    f.Send(a, R"({"type":"signal","to":")" + to + R"(","sdp":"x"})");
    EXPECT_EQ(f.Last(a).Type, "error");
    EXPECT_EQ(f.Last(a).Message, "peer not found");
  }
  EXPECT_EQ(x.sink->got.size(), xBefore);
  EXPECT_EQ(y.sink->got.size(), yBefore);
  EXPECT_EQ(b.sink->got.size(), bBefore);
}

TEST_P(Protocol, BadInputGetsAnErrorAndReachesNobodyElse) {
  Fixture f(HubLimits{.maxMembers = 2, .maxNickname = 8}, GetParam());
  auto host = f.Add(), guest = f.Add(), third = f.Add(), loner = f.Add();
  std::string code = f.Create(host, "H");
  f.Send(guest, R"({"type":"join","room":")" + code + R"("})");
  std::string hostId = host.sink->Decoded()[0].PeerID;

  struct Case {
    const Fixture::Member* who;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {&loner, "not json", "invalid message"},
      {&loner, "[1,2]", "invalid message"},
      {&loner, "{}", "missing type"},
      {&loner, R"({"type":7})", "missing type"},
      {&loner, R"({"type":"dance"})", "unknown message type"},
      {&loner, R"({"type":"join"})", "missing room"},
      {&loner, R"({"type":"join","room":5})", "missing room"},
      {&loner, R"({"type":"join","room":"ZZZZZZ"})", "room not found"},
      {&loner, R"({"type":"create","nickname":"far too long a name"})", "nickname too long"},
      {&loner, R"({"type":"create","nickname":{}})", "invalid nickname"},
      {&loner, R"({"type":"signal","to":")" + hostId + R"(","sdp":"x"})", "not in a room"},
      {&guest, R"({"type":"create"})", "already in a room"},
      {&guest, R"({"type":"join","room":")" + code + R"("})", "already in a room"},
      {&guest, R"({"type":"signal","sdp":"x"})", "missing to"},
      {&guest, R"({"type":"signal","to":")" + hostId + R"(","sdp":1})", "invalid signal"},
      {&guest, R"({"type":"signal","to":")" + hostId + R"("})", "empty signal"},
      {&third, R"({"type":"join","room":")" + code + R"("})", "room is full"},
  };
  for (const auto& c : cases) {
    size_t hostBefore = host.sink->got.size();
    size_t before = c.who->sink->got.size();
    Outbox out = f.Send(*c.who, c.text);
    EXPECT_FALSE(out.dropSender) << c.text;
    ASSERT_EQ(c.who->sink->got.size(), before + 1) << c.text;
    EXPECT_EQ(c.who->sink->got.back(), R"({"type":"error","message":")" + c.error + "\"}") << c.text;
    EXPECT_EQ(host.sink->got.size(), hostBefore) << c.text;
  }
  EXPECT_EQ(f.RoomCount(), 1u);
  EXPECT_EQ(f.MemberCount(code), 2u);
}

TEST_P(Protocol, LeavingAnnouncesAndTheLastOneRemovesTheRoom) {
  Fixture f(HubLimits{.emptyRoomGraceNanos = 0}, GetParam());
  auto a = f.Add(), b = f.Add(), c = f.Add();
  std::string code = f.Create(a, "A");
  f.Send(b, R"({"type":"join","room":")" + code + R"("})");
  f.Send(c, R"({"type":"join","room":")" + code + R"("})");
  std::string bId = b.sink->Decoded()[0].PeerID;

  f.Leave(b);
  EXPECT_EQ(f.Last(a).Type, "peer_left");
  EXPECT_EQ(f.Last(a).PeerID, bId);
  EXPECT_EQ(f.Last(c).PeerID, bId);
  EXPECT_EQ(f.MemberCount(code), 2u);

  f.Leave(a);
  const Outbox last = f.Leave(c);
  if (GetParam() == Setup::OneHub) {
    EXPECT_TRUE(last.roomsChanged);
  }
  EXPECT_EQ(f.RoomCount(), 0u);
  auto d = f.Add();
  f.Send(d, R"({"type":"join","room":")" + code + R"("})");
  EXPECT_EQ(f.Last(d).Message, "room not found");
  // Disconnecting twice, or an unknown member, is harmless.
  EXPECT_TRUE(f.Leave(a).sends.empty());
}

TEST(RoomHub, GuessingCodesOrFloodingDropsTheConnection) {
  Fixture guesses(HubLimits{.maxFailedJoins = 3});
  auto g = guesses.Add();
  EXPECT_FALSE(guesses.Send(g, R"({"type":"join","room":"AAAAAA"})").dropSender);
  EXPECT_FALSE(guesses.Send(g, R"({"type":"join","room":"BBBBBB"})").dropSender);
  Outbox third = guesses.Send(g, R"({"type":"join","room":"CCCCCC"})");
  EXPECT_TRUE(third.dropSender);
  EXPECT_EQ(third.reason, "too many failed joins");

  Fixture flood(HubLimits{.messagesPerSecond = 10, .burst = 5});
  auto m = flood.Add();
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(flood.hub.Handle(m.id, R"({"type":"dance"})", 1'000'000'000).dropSender);
  }
  EXPECT_TRUE(flood.hub.Handle(m.id, R"({"type":"dance"})", 1'000'000'000).dropSender);
  // At the sustained rate nothing is dropped.
  auto n = flood.Add();
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(flood.hub.Handle(n.id, R"({"type":"dance"})", 2'000'000'000LL + i * 100'000'000LL).dropSender);
  }
}

constexpr std::int64_t kSecond = 1'000'000'000;

TEST(RoomHub, AnEmptiedRoomStaysJoinableForTheGracePeriod) {
  Fixture f(HubLimits{.emptyRoomGraceNanos = 10 * kSecond});
  auto a = f.Add(), b = f.Add();
  std::string code = f.Create(a, "A");
  f.Join(b, code);

  // Both connections drop at once: the room stays, nobody is told anything.
  EXPECT_FALSE(f.Leave(a).roomsChanged);
  EXPECT_FALSE(f.Leave(b).roomsChanged);
  EXPECT_EQ(f.hub.RoomCodes(), std::vector<std::string>{code});
  EXPECT_EQ(f.hub.EmptyRoomCount(), 1u);

  // Just before the grace ends the first one back finds it empty, the second one finds the first.
  f.now += 10 * kSecond - 10'000'000;
  auto a2 = f.Add(), b2 = f.Add();
  EXPECT_FALSE(f.Join(a2, code).roomsChanged);
  ServerMessage first = f.Last(a2);
  EXPECT_EQ(first.Type, "joined");
  EXPECT_TRUE(first.Peers.empty());
  f.Join(b2, code);
  ASSERT_EQ(f.Last(b2).Type, "joined");
  ASSERT_EQ(f.Last(b2).Peers.size(), 1u);
  EXPECT_EQ(f.Last(b2).Peers[0].ID, first.PeerID);
  EXPECT_EQ(f.Last(a2).Type, "peer_joined");
  EXPECT_EQ(f.hub.EmptyRoomCount(), 0u);

  // Occupied again, the room no longer expires; emptied again, the grace starts anew.
  f.now += 60 * kSecond;
  EXPECT_FALSE(f.hub.Expire(f.now).roomsChanged);
  f.Leave(a2);
  f.Leave(b2);
  f.now += 10 * kSecond - 10'000'000;
  EXPECT_FALSE(f.hub.Expire(f.now).roomsChanged);
  EXPECT_EQ(f.hub.RoomCount(), 1u);

  // Once the grace is over the room is gone, whether a join or the sweep notices first.
  f.now += 20'000'000;
  auto late = f.Add();
  EXPECT_TRUE(f.Join(late, code).roomsChanged);
  EXPECT_EQ(f.Last(late).Message, "room not found");
  EXPECT_EQ(f.hub.RoomCount(), 0u);

  std::string other = f.Create(late, "L");
  f.Leave(late);
  f.now += 10 * kSecond;
  EXPECT_TRUE(f.hub.Expire(f.now).roomsChanged);
  EXPECT_TRUE(f.hub.RoomCodes().empty());
  EXPECT_EQ(f.hub.MemberCount(other), 0u);
}

TEST(RoomHub, KeptRoomsKeepTheLimitsAndAreBounded) {
  Fixture f(HubLimits{.maxMembers = 2, .maxFailedJoins = 2, .maxEmptyRooms = 3});
  // Five rooms emptied one after the other: only the three emptied last are kept.
  std::vector<std::string> codes;
  for (int i = 0; i < 5; ++i) {
    auto m = f.Add();
    codes.push_back(f.Create(m, "M"));
    f.now += kSecond;
    Outbox left = f.Leave(m);
    EXPECT_EQ(left.roomsChanged, i >= 3) << i;
  }
  EXPECT_EQ(f.hub.RoomCount(), 3u);
  EXPECT_EQ(f.hub.EmptyRoomCount(), 3u);
  for (int i = 0; i < 5; ++i) {
    auto m = f.Add();
    f.Join(m, codes[i]);
    EXPECT_EQ(f.Last(m).Type, i < 2 ? "error" : "joined") << i;
  }
  // A kept room fills up like any other, and guessing still costs the connection.
  auto third = f.Add();
  f.Join(third, codes[4]);
  auto x = f.Add();
  f.Join(x, codes[4]);
  EXPECT_EQ(f.Last(x).Message, "room is full");
  auto g = f.Add();
  EXPECT_FALSE(f.Join(g, "AAAAAA").dropSender);
  EXPECT_TRUE(f.Join(g, "BBBBBB").dropSender);

  // Codes made while rooms are kept never collide with them.
  std::set<std::string> all(codes.begin(), codes.end());
  for (int i = 0; i < 20; ++i) {
    auto m = f.Add();
    EXPECT_TRUE(all.insert(f.Create(m, "N")).second);
  }
}

TEST(RoomHub, RestoredRoomsStartEmptyWithTheGracePeriod) {
  Fixture f(HubLimits{.emptyRoomGraceNanos = 5 * kSecond});
  auto host = f.Add();
  std::string live = f.Create(host, "H");
  EXPECT_EQ(f.hub.Restore({"ABCDEF", "not-a-code", "abcdef", "ABCDEF", live, "ZZZZZ2"}, f.now), 2u);
  EXPECT_EQ(f.hub.RoomCount(), 3u);
  EXPECT_EQ(f.hub.MemberCount(live), 1u) << "a live room is left as it is";

  auto m = f.Add();
  f.Join(m, "abcdef");  // codes match in upper case
  EXPECT_EQ(f.Last(m).Type, "joined");
  f.now += 5 * kSecond;
  EXPECT_TRUE(f.hub.Expire(f.now).roomsChanged);
  std::vector<std::string> left = {"ABCDEF", live};  // the joined one and the live one
  std::sort(left.begin(), left.end());
  EXPECT_EQ(f.hub.RoomCodes(), left);

  Fixture none(HubLimits{.emptyRoomGraceNanos = 0});
  EXPECT_EQ(none.hub.Restore({"ABCDEF"}, none.now), 0u);
  EXPECT_EQ(none.hub.RoomCount(), 0u);
}

TEST(RoomHub, AnAddressGuessingCodesIsShutOutAcrossItsConnections) {
  Fixture f(HubLimits{.maxFailedJoins = 100, .failedJoinsPerMinute = 3, .failedJoinCoolDownNanos = 10 * kSecond});
  auto host = f.Add("host");
  std::string code = f.Create(host, "H");
  // Each guess on a fresh connection, as a reconnecting guesser does.
  for (const char* guess : {"AAAAAA", "BBBBBB", "CCCCCC"}) {
    auto g = f.Add("guesser");
    EXPECT_FALSE(f.Join(g, guess).dropSender);
    EXPECT_EQ(f.Last(g).Message, "room not found");
  }
  // Now even the right code is refused, and the connection dropped with the reason.
  auto lucky = f.Add("guesser");
  Outbox refused = f.Join(lucky, code);
  EXPECT_TRUE(refused.dropSender);
  EXPECT_EQ(refused.reason, kTooManyAttempts);
  EXPECT_EQ(f.hub.MemberCount(code), 1u);
  // Other addresses are untouched, and so is the guesser after the cool-down.
  auto other = f.Add("neighbour");
  f.Join(other, code);
  EXPECT_EQ(f.Last(other).Type, "joined");
  f.now += 10 * kSecond;
  auto later = f.Add("guesser");
  f.Join(later, code);
  EXPECT_EQ(f.Last(later).Type, "joined");
}

TEST(RoomHub, RoomsCreatedPerAddressAreRateLimited) {
  Fixture f(HubLimits{.roomsPerMinute = 2});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(f.Create(f.Add("busy"), "B").size(), kRoomCodeLength);
  auto third = f.Add("busy");
  Outbox out = f.Send(third, R"({"type":"create"})");
  EXPECT_FALSE(out.dropSender);
  EXPECT_EQ(f.Last(third).Message, "too many rooms, try again later");
  EXPECT_EQ(f.Create(f.Add("calm"), "C").size(), kRoomCodeLength);
  // Half a minute later one more is allowed.
  f.now += 31 * kSecond;
  EXPECT_EQ(f.Create(f.Add("busy"), "B").size(), kRoomCodeLength);
}

TEST(RoomHub, CreateAndLeaveFloodsEvictOnlyTheFloodersRooms) {
  Fixture f(HubLimits{.maxEmptyRooms = 20, .roomsPerMinute = 1e6, .maxEmptyRoomsPerAddress = 3});
  auto victim = f.Add("victim");
  std::string kept = f.Create(victim, "V");
  f.Leave(victim);
  std::vector<std::string> flood;
  for (int i = 0; i < 100; ++i) {
    auto m = f.Add("flooder");
    flood.push_back(f.Create(m, "F"));
    f.Leave(m);
  }
  EXPECT_EQ(f.hub.EmptyRoomCount(), 4u);
  auto back = f.Add("victim");
  f.Join(back, kept);
  EXPECT_EQ(f.Last(back).Type, "joined");
  // Among the flooder's rooms the oldest went first.
  for (std::size_t i = 0; i < flood.size(); ++i) {
    auto probe = f.Add();
    f.Join(probe, flood[i]);
    EXPECT_EQ(f.Last(probe).Type, i + 3 >= flood.size() ? "joined" : "error") << i;
  }
}

TEST_P(Protocol, TheByteBudgetDropsTheSenderNotTheReceiver) {
  Fixture f(HubLimits{.bytesPerSecond = 1000, .byteBurst = 2500}, GetParam());
  auto host = f.Add(), guest = f.Add();
  std::string code = f.Create(host, "H");
  f.Join(guest, code);
  std::string hostId = host.sink->Decoded()[0].PeerID;
  std::string signal = R"({"type":"signal","to":")" + hostId + R"(","sdp":")" + std::string(1000, 's') + R"("})";
  std::size_t before = host.sink->got.size();
  EXPECT_FALSE(f.Send(guest, signal).dropSender);
  EXPECT_FALSE(f.Send(guest, signal).dropSender);
  Outbox third = f.Send(guest, signal);
  EXPECT_TRUE(third.dropSender);
  EXPECT_EQ(third.reason, "too much data");
  EXPECT_EQ(host.sink->got.size(), before + 2);
  EXPECT_EQ(f.MemberCount(code), 2u) << "dropping is the server's part; the hub only says so";
  // The receiver goes on as before.
  EXPECT_FALSE(f.Send(host, R"({"type":"signal","to":"nobody","sdp":"x"})").dropSender);
  EXPECT_EQ(f.Last(host).Message, "peer not found");
}

TEST(RoomHub, DeepNestingIsRefusedBeforeParsing) {
  Fixture f(HubLimits{.maxNesting = 16});
  auto m = f.Add();
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deepInside = R"({"type":"create","nickname":)" + std::string(20, '[') + std::string(20, ']') + "}";
  for (const std::string& text : {deep, deepInside}) {
    Outbox out = f.Send(m, text);
    EXPECT_FALSE(out.dropSender);
    EXPECT_EQ(f.Last(m).Message, "message nested too deeply");
  }
  EXPECT_EQ(f.hub.RoomCount(), 0u);
  f.Send(m, R"({"type":"create","nickname":"fine"})");
  EXPECT_EQ(f.Last(m).Type, "created");
}

// A rejoin that presents the member's session token gets its peer id back:
// taking over from a connection the server still holds (nobody hears of it),
// after the old connection went (the others hear it arrive again), and, on a
// server that lost its rooms, by the member's own word within the grace
// period. A wrong token, a taken id or the end of that period give a fresh
// member or "room not found". Every case runs on a hub that hands out ICE
// servers and on one that does not: each "created" and "joined" (a rejoin's
// too) carries the servers issued for the peer id it gives, or no
// "ice_servers" key at all.
TEST_P(Protocol, SessionTokensGiveBackThePeerId) {
  struct Case {
    const char* name;
    bool oldConnectionGone;  // the server saw the old connection close first
    bool serverRestarted;    // a new hub that never saw the room
    std::string token;       // presented; "<own>" is the one handed out
    std::int64_t restartAfterNanos;
    bool sameId;
    bool othersHear;  // "peer_joined" reaches the member who stayed
    const char* refusal;
  };
  const std::string forged(32, 'a');
  const Case cases[] = {
      {"takeover", false, false, "<own>", 0, true, false, nullptr},
      {"after the drop", true, false, "<own>", 0, true, true, nullptr},
      {"wrong token", true, false, forged, 0, false, true, nullptr},
      {"restarted server", true, true, "<own>", 0, true, true, nullptr},
      {"restarted long ago", true, true, "<own>", 61'000'000'000, false, false, "room not found"},
  };
  // Stands in for the issuer: what it hands out depends on the peer id.
  auto issue = [](const std::string& peerId) {
    return std::vector<signaling::IceServer>{{{"stun:s:3478"}, "", ""}, {{"turn:t:3478"}, "9:" + peerId, "c" + peerId}};
  };
  std::vector<std::pair<bool, const Case*>> runs;
  for (const bool handsOutIce : {false, true}) {
    for (const auto& c : cases) runs.emplace_back(handsOutIce, &c);
  }
  for (const auto& [handsOutIce, run] : runs) {
    const Case& c = *run;
    SCOPED_TRACE(std::string(c.name) + (handsOutIce ? ", handing out ICE servers" : ""));
    // The last reply a member got: with the ICE servers of its peer id, or without the key.
    auto reply = [&](const Fixture::Member& m) {
      const std::string& bytes = m.sink->got.back();
      auto decoded = DecodeServerMessage(bytes);
      EXPECT_TRUE(decoded) << bytes;
      if (handsOutIce) {
        EXPECT_EQ(decoded->IceServers, issue(decoded->PeerID)) << bytes;
      } else {
        EXPECT_EQ(bytes.find("ice_servers"), std::string::npos) << bytes;
      }
      return decoded ? *decoded : ServerMessage{};
    };
    // Shared rooms are not lost when an instance restarts: no claims there.
    if (c.serverRestarted && GetParam() != Setup::OneHub) continue;
    Fixture f({}, GetParam());
    if (handsOutIce) f.SetIceServers(issue);
    auto host = f.Add(), guest = f.Add();
    const std::string code = f.Create(host, "Ann");
    const ServerMessage created = reply(host);
    EXPECT_TRUE(IsHex32(created.Token));
    f.Join(guest, code);
    const ServerMessage joined = reply(guest);
    EXPECT_TRUE(IsHex32(joined.Token));
    EXPECT_NE(joined.Token, created.Token);
    if (c.oldConnectionGone) f.Leave(guest);

    Fixture restarted;
    if (handsOutIce) restarted.SetIceServers(issue);
    Fixture& at = c.serverRestarted ? restarted : f;
    auto stay = c.serverRestarted ? at.Add() : host;
    if (c.serverRestarted) {
      // Someone else's room starts the new server's clock.
      auto other = at.Add();
      at.Create(other, "Eve");
      at.now += c.restartAfterNanos;
      // The host is back first, by its own word.
      at.Send(stay, R"({"type":"join","room":")" + code + R"(","token":")" + created.Token + R"(","peer_id":")" +
                        created.PeerID + R"("})");
      if (c.refusal) {
        EXPECT_EQ(at.Last(stay).Type, "error");
        EXPECT_EQ(at.Last(stay).Message, c.refusal);
        EXPECT_EQ(at.MemberCount(code), 0u);
        continue;
      }
      ASSERT_EQ(reply(stay).PeerID, created.PeerID);
    }
    const std::size_t heardBefore = stay.sink->got.size();
    auto back = at.Add();
    const std::string token = c.token == "<own>" ? joined.Token : c.token;
    at.Send(back, R"({"type":"join","room":")" + code + R"(","nickname":"Bo","token":")" + token +
                      R"(","peer_id":")" + joined.PeerID + R"("})");
    const ServerMessage answer = reply(back);
    ASSERT_EQ(answer.Type, "joined");
    EXPECT_EQ(answer.PeerID == joined.PeerID, c.sameId) << answer.PeerID;
    ASSERT_EQ(answer.Peers.size(), 1u);
    EXPECT_EQ(answer.Peers[0].ID, created.PeerID);
    const auto heard = stay.sink->Decoded();
    const bool othersHeard = heard.size() > heardBefore && heard.back().Type == "peer_joined";
    EXPECT_EQ(othersHeard, c.othersHear);
    EXPECT_EQ(at.MemberCount(code), 2u);
    // The replaced connection goes without a word to the others.
    if (!c.oldConnectionGone) {
      const std::size_t n = stay.sink->got.size();
      at.Leave(guest);
      EXPECT_EQ(stay.sink->got.size(), n);
      EXPECT_EQ(at.MemberCount(code), 2u);
    }
  }
}

// TURN credentials expire: a member asks again with "ice_servers" and gets
// credentials valid from now, as does a member back by rejoin; a hub with
// no ICE servers answers without the key, and only members in a room are
// answered. The issuer runs on a clock the test moves.
TEST_P(Protocol, FreshIceServersOnRequestAndOnRejoin) {
  std::int64_t unixNow = 1'800'000'000;
  auto issuer = IceServerIssuer::New({.turnUrls = {"turn:t:3478"}, .turnSecret = "s3cret", .turnTtlSeconds = 2},
                                     [&unixNow] { return unixNow; });
  ASSERT_TRUE(issuer) << issuer.error().Text();
  // The expiry of the TURN credential in the member's last message, after
  // checking it is the issuer's for that member.
  auto expiry = [](const ServerMessage& m, const std::string& peerId) -> std::int64_t {
    EXPECT_EQ(m.IceServers.size(), 1u) << m.Type;
    if (m.IceServers.size() != 1) return -1;
    const auto& turn = m.IceServers[0];
    EXPECT_EQ(turn.URLs, std::vector<std::string>{"turn:t:3478"});
    EXPECT_EQ(turn.Username.substr(turn.Username.find(':') + 1), peerId);
    EXPECT_EQ(turn.Credential, TurnCredential("s3cret", turn.Username));
    return std::stoll(turn.Username.substr(0, turn.Username.find(':')));
  };
  Fixture f({}, GetParam());
  f.SetIceServers([&issuer](const std::string& peerId) { return issuer->For(peerId); });
  auto host = f.Add(), guest = f.Add();
  f.Send(host, R"({"type":"ice_servers"})");
  EXPECT_EQ(f.Last(host).Type, "error");
  EXPECT_EQ(f.Last(host).Message, "not in a room");
  const std::string code = f.Create(host, "Ann");
  const ServerMessage created = f.Last(host);
  EXPECT_EQ(expiry(created, created.PeerID), unixNow + 2);
  f.Join(guest, code);
  const ServerMessage joined = f.Last(guest);
  const std::size_t guestHeard = guest.sink->got.size();

  unixNow += 100;
  f.Send(host, R"({"type":"ice_servers"})");
  const ServerMessage fresh = f.Last(host);
  EXPECT_EQ(fresh.Type, "ice_servers");
  EXPECT_EQ(expiry(fresh, created.PeerID), unixNow + 2);
  EXPECT_EQ(guest.sink->got.size(), guestHeard);  // nobody else hears of it

  unixNow += 100;
  f.Leave(guest);
  auto back = f.Add();
  f.Send(back, R"({"type":"join","room":")" + code + R"(","token":")" + joined.Token + R"(","peer_id":")" +
                   joined.PeerID + R"("})");
  const ServerMessage rejoined = f.Last(back);
  ASSERT_EQ(rejoined.Type, "joined");
  EXPECT_EQ(rejoined.PeerID, joined.PeerID);
  EXPECT_EQ(expiry(rejoined, joined.PeerID), unixNow + 2);

  Fixture plain({}, GetParam());
  auto member = plain.Add();
  plain.Create(member, "Cy");
  plain.Send(member, R"({"type":"ice_servers"})");
  EXPECT_EQ(member.sink->got.back(), R"({"type":"ice_servers"})");
}

}  // namespace
}  // namespace talvox::server
