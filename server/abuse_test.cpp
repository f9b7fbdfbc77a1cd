// talvox-server under attack, as the real program on loopback: each case runs
// one kind of abuse from its own source address (127.0.0.x) in a bounded loop
// and checks that the server holds, that the abuser hears why it is refused,
// and that a legitimate pair from 127.0.0.1 can still create, join and relay.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/signaling/client.h"
#include "tests/support/raw_client.h"
#include "tests/support/wait_until.h"
#include "server/room_hub.h"
#include "tests/support/test_server.h"

namespace talvox::server {
namespace {

using talvox::testing::RawClient;
using talvox::testing::TestServer;

using namespace std::chrono_literals;
using signaling::NewClient;
using signaling::ServerMessage;

constexpr auto kWait = 30s;  // bounds a failing run only

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait) {
  return talvox::testing::WaitUntil(done, limit);
}

ServerMessage Next(signaling::Client& c) {
  auto m = c.Messages()->PopFor(kWait);
  if (m) return *m;
  ServerMessage none;
  none.Type = "<nothing>";
  return none;
}

// The next text frame's JSON (pings skipped); null when none came.
nlohmann::json NextJson(RawClient& c, std::chrono::milliseconds limit = kWait) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto f = c.Next(std::max(left, 0ms));
    if (!f) return nullptr;
    if (f->opcode == 1) return nlohmann::json::parse(f->payload, nullptr, false);
    if (f->opcode == 8) return nullptr;
  }
}

std::string ErrorJson(std::string_view message) { return *RoomHub::ErrorMessage(std::string(message)); }

// A host and a guest from 127.0.0.1 in one room, relaying to each other.
struct LegitimatePair {
  std::shared_ptr<signaling::Client> host, guest;
  std::string code, hostId, guestId;

  // Creates and joins; the error says which step failed.
  Status Meet(const TestServer& server) {
    auto h = NewClient({}, server.Url());
    if (!h) return FailWrap("host connecting", h.error());
    host = *h;
    if (auto s = host->CreateRoom("Host"); !s) return s;
    ServerMessage created = Next(*host);
    if (created.Type != "created") return Fail("create: " + created.Type + " " + created.Message);
    code = created.Room;
    hostId = created.PeerID;
    auto g = NewClient({}, server.Url());
    if (!g) return FailWrap("guest connecting", g.error());
    guest = *g;
    if (auto s = guest->JoinRoom(code, "Guest"); !s) return s;
    ServerMessage joined = Next(*guest);
    if (joined.Type != "joined") return Fail("join: " + joined.Type + " " + joined.Message);
    guestId = joined.PeerID;
    if (ServerMessage arrived = Next(*host); arrived.Type != "peer_joined") return Fail("no arrival: " + arrived.Type);
    return {};
  }

  // One signal from the guest to the host; its relay time.
  Result<std::chrono::microseconds> Relay() {
    auto start = std::chrono::steady_clock::now();
    if (auto s = guest->Signal(hostId, "offer", ""); !s) return std::unexpected(s.error());
    ServerMessage got = Next(*host);
    if (got.Type != "signal" || got.From != guestId) return Fail("relay: " + got.Type + " " + got.Message);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  }
};

struct Abuse {
  TestServer& server;
  std::string name;

  std::uint16_t Port() const { return server.Port(); }

  // A fresh pair meets and relays; its relay time goes into the test's record.
  void ExpectLegitimateRelay(const std::string& when) {
    SCOPED_TRACE("legitimate pair " + when);
    LegitimatePair pair;
    Status met = pair.Meet(server);
    ASSERT_TRUE(met) << met.error().Text();
    ExpectRelay(pair, when);
  }
  void ExpectRelay(LegitimatePair& pair, const std::string& when) {
    auto took = pair.Relay();
    ASSERT_TRUE(took) << when << ": " << took.error().Text();
    std::printf("[%s] legitimate relay %s: %.3f ms\n", name.c_str(), when.c_str(), took->count() / 1000.0);
  }
};

struct AbuseCase {
  const char* name;
  std::vector<std::string> flags;
  std::function<void(Abuse&)> run;
};

std::size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Nanoseconds the process's threads have run or waited to run so far (from
// /proc/PID/task/*/schedstat), or -1 when the kernel does not say. A thread
// that spins is always running or waiting to, however busy the machine, so
// this tells a spinning server from a waiting one also under load.
long long CpuDemandNanos(pid_t pid) {
  std::error_code ec;
  long long total = 0;
  bool any = false;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "schedstat");
    long long running = 0, waiting = 0;
    if (in >> running >> waiting) {
      total += running + waiting;
      any = true;
    }
  }
  return any ? total : -1;
}

void DescriptorExhaustion(Abuse& a) {
  const pid_t pid = a.server.Pid();
  rlimit few{64, 64};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<std::unique_ptr<RawClient>> hogs;
  for (int i = 0; i < 150; ++i) {
    hogs.push_back(std::make_unique<RawClient>(a.Port(), "127.0.0.2"));
    ASSERT_TRUE(hogs.back()->Ok()) << i;
  }
  ASSERT_TRUE(WaitFor([&] { return OpenDescriptors(pid) >= 60; })) << OpenDescriptors(pid);

  // Out of descriptors, with connections waiting: the server must wait, not spin.
  long long before = CpuDemandNanos(pid);
  if (before < 0) GTEST_SKIP() << "the kernel gives no scheduler statistics (/proc/PID/task/*/schedstat)";
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);  // the measuring window
  double nanos = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  double share = static_cast<double>(CpuDemandNanos(pid) - before) / nanos;
  std::printf("[%s] server CPU (run or waiting to) while out of descriptors: %.1f %% of a core\n", a.name.c_str(),
              share * 100);
  EXPECT_LT(share, 0.30);

  // A health check waiting behind them is answered once they are gone.
  RawClient health(a.Port());
  ASSERT_TRUE(health.Ok());
  ASSERT_TRUE(health.Write("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  hogs.clear();
  std::string answer = health.Http("", "\r\n\r\nok", 20s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  a.ExpectLegitimateRelay("after the descriptors were freed");
}

void ConnectionsPerAddress(Abuse& a) {
  std::vector<std::unique_ptr<RawClient>> conns;
  int upgraded = 0;
  for (int i = 0; i < 10; ++i) {
    conns.push_back(std::make_unique<RawClient>(a.Port(), "127.0.0.3"));
    if (conns.back()->Ok() && conns.back()->Upgrade()) ++upgraded;
  }
  EXPECT_EQ(upgraded, 4);
  a.ExpectLegitimateRelay("while one address holds its maximum");
  // A connection that ends makes room for another from the same address.
  conns.clear();
  EXPECT_TRUE(WaitFor([&] {
    RawClient again(a.Port(), "127.0.0.3");
    return again.Ok() && again.Upgrade();
  }));
}

void NeverJoins(Abuse& a) {
  LegitimatePair pair;
  Status met = pair.Meet(a.server);
  ASSERT_TRUE(met) << met.error().Text();
  RawClient idle(a.Port(), "127.0.0.4");
  ASSERT_TRUE(idle.Upgrade());
  RawClient::Ending end = idle.ReadToEnd(kWait);
  ASSERT_TRUE(end.close) << "no close frame";
  EXPECT_EQ(end.close->closeCode, 1008);
  EXPECT_EQ(end.close->payload, "did not join a room in time");
  EXPECT_TRUE(end.ended);
  // Members of a room are not subject to the join deadline.
  a.ExpectRelay(pair, "by a pair older than the join deadline");
  a.ExpectLegitimateRelay("after an idle connection was dropped");
}

void GuessingAcrossReconnects(Abuse& a) {
  LegitimatePair pair;
  Status met = pair.Meet(a.server);
  ASSERT_TRUE(met) << met.error().Text();
  int notFound = 0;
  bool shutOut = false;
  // Two guesses per connection (the per-connection limit), then a reconnect.
  for (int i = 0; i < 20 && !shutOut; ++i) {
    RawClient g(a.Port(), "127.0.0.5");
    ASSERT_TRUE(g.Upgrade());
    for (int k = 0; k < 2 && !shutOut; ++k) {
      std::string guess = std::string("QQQQ") + "23456789"[i % 8] + "23456789"[k];
      ASSERT_TRUE(g.SendText(R"({"type":"join","room":")" + guess + R"("})"));
      nlohmann::json reply = NextJson(g);
      ASSERT_TRUE(reply.is_object()) << "no reply to guess " << i << "/" << k;
      std::string message = reply.value("message", "");
      if (message == "room not found") ++notFound;
      shutOut = message == kTooManyAttempts;
    }
  }
  EXPECT_TRUE(shutOut);
  EXPECT_GE(notFound, 5);
  EXPECT_LE(notFound, 7) << "the address's budget, plus what refilled meanwhile";

  // During the cool-down even the right code is refused, with the reason in the close frame.
  RawClient lucky(a.Port(), "127.0.0.5");
  ASSERT_TRUE(lucky.Upgrade());
  ASSERT_TRUE(lucky.SendText(R"({"type":"join","room":")" + pair.code + R"("})"));
  RawClient::Ending end = lucky.ReadToEnd(kWait);
  ASSERT_FALSE(end.texts.empty());
  EXPECT_EQ(end.texts.back(), ErrorJson(kTooManyAttempts));
  ASSERT_TRUE(end.close);
  EXPECT_EQ(end.close->closeCode, 1013);
  EXPECT_EQ(end.close->payload, kTooManyAttempts);
  a.ExpectRelay(pair, "while an address is shut out");
  a.ExpectLegitimateRelay("while an address is shut out");

  // After the cool-down the address may join again.
  EXPECT_TRUE(WaitFor([&] {
    RawClient back(a.Port(), "127.0.0.5");
    if (!back.Upgrade() || !back.SendText(R"({"type":"join","room":")" + pair.code + R"("})")) return false;
    return NextJson(back).value("type", "") == "joined";
  }));
}

// Connects from `source`, creates a room, and returns its code ("" on failure).
std::string CreateFrom(std::uint16_t port, const std::string& source, nlohmann::json* reply = nullptr) {
  RawClient c(port, source);
  if (!c.Upgrade() || !c.SendText(R"({"type":"create"})")) return {};
  nlohmann::json got = NextJson(c);
  if (reply) *reply = got;
  return got.is_object() ? got.value("room", "") : "";
}

std::string JoinFrom(std::uint16_t port, const std::string& source, const std::string& code) {
  RawClient c(port, source);
  if (!c.Upgrade() || !c.SendText(R"({"type":"join","room":")" + code + R"("})")) return "<no connection>";
  nlohmann::json got = NextJson(c);
  return got.is_object() ? got.value("type", "") + " " + got.value("message", "") : "<no reply>";
}

void EvictionFlood(Abuse& a) {
  std::string kept = CreateFrom(a.Port(), "127.0.0.1");
  ASSERT_FALSE(kept.empty());
  std::vector<std::string> flood;
  for (int i = 0; i < 100; ++i) {
    flood.push_back(CreateFrom(a.Port(), "127.0.0.6"));
    ASSERT_FALSE(flood.back().empty()) << i;
  }
  // The emptied room of someone else survives; of the flooder's own, the newest are kept.
  EXPECT_EQ(JoinFrom(a.Port(), "127.0.0.1", kept), "joined ");
  EXPECT_TRUE(WaitFor([&] { return JoinFrom(a.Port(), "127.0.0.7", flood.front()) == "error room not found"; }));
  EXPECT_EQ(JoinFrom(a.Port(), "127.0.0.7", flood.back()), "joined ");
  a.ExpectLegitimateRelay("after a create-and-leave flood");
}

void CreationFlood(Abuse& a) {
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(CreateFrom(a.Port(), "127.0.0.8").empty()) << i;
  nlohmann::json refused;
  EXPECT_TRUE(CreateFrom(a.Port(), "127.0.0.8", &refused).empty());
  EXPECT_EQ(refused.value("message", ""), "too many rooms, try again later");
  a.ExpectLegitimateRelay("while an address may create no more rooms");
}

void ByteFlood(Abuse& a) {
  // The victim reads nothing while the flood lasts.
  RawClient victim(a.Port(), "127.0.0.9");
  ASSERT_TRUE(victim.Upgrade());
  ASSERT_TRUE(victim.SendText(R"({"type":"create"})"));
  nlohmann::json created = NextJson(victim);
  ASSERT_EQ(created.value("type", ""), "created");
  RawClient flooder(a.Port(), "127.0.0.10");
  ASSERT_TRUE(flooder.Upgrade());
  ASSERT_TRUE(flooder.SendText(R"({"type":"join","room":")" + created.value("room", "") + R"("})"));
  ASSERT_EQ(NextJson(flooder).value("type", ""), "joined");
  nlohmann::json big = {{"type", "signal"}, {"to", created.value("peer_id", "")}, {"sdp", std::string(60000, 's')}};
  for (int i = 0; i < 5; ++i) flooder.SendText(big.dump());

  RawClient::Ending end = flooder.ReadToEnd(kWait);
  ASSERT_FALSE(end.texts.empty());
  EXPECT_EQ(end.texts.back(), ErrorJson("too much data"));
  ASSERT_TRUE(end.close);
  EXPECT_EQ(end.close->closeCode, 1008);
  EXPECT_EQ(end.close->payload, "too much data");
  a.ExpectLegitimateRelay("during a byte flood");

  // The victim was spared: it gets what was within the budget, sees the flooder leave and goes on.
  int signals = 0;
  for (;;) {
    nlohmann::json m = NextJson(victim);
    ASSERT_TRUE(m.is_object()) << "the victim was dropped";
    std::string type = m.value("type", "");
    if (type == "signal") ++signals;
    if (type == "peer_left") break;
  }
  EXPECT_GE(signals, 1);
  ASSERT_TRUE(victim.SendText(R"({"type":"signal","to":"nobody","sdp":"x"})"));
  EXPECT_EQ(NextJson(victim).value("message", ""), "peer not found");
}

void MessageFlood(Abuse& a) {
  RawClient f(a.Port(), "127.0.0.11");
  ASSERT_TRUE(f.Upgrade());
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(f.SendText(R"({"type":"nonsense"})"));
  RawClient::Ending end = f.ReadToEnd(kWait);
  // Every refusal before the drop is answered, then the reason comes, then the close frame.
  ASSERT_GE(end.texts.size(), 21u);
  for (std::size_t i = 0; i + 1 < end.texts.size(); ++i) EXPECT_EQ(end.texts[i], ErrorJson("unknown message type")) << i;
  EXPECT_EQ(end.texts.back(), ErrorJson("too many messages"));
  ASSERT_TRUE(end.close);
  EXPECT_EQ(end.close->closeCode, 1008);
  EXPECT_EQ(end.close->payload, "too many messages");
  EXPECT_TRUE(end.ended);
  a.ExpectLegitimateRelay("after a message flood");
}

void DeepNesting(Abuse& a) {
  RawClient deep(a.Port(), "127.0.0.12");
  ASSERT_TRUE(deep.Upgrade());
  const std::size_t depth = 4u << 20;
  std::thread send([&] { deep.SendText(std::string(depth, '[') + std::string(depth, ']')); });
  a.ExpectLegitimateRelay("while a deeply nested message arrives");
  nlohmann::json reply = NextJson(deep, 30s);
  send.join();
  EXPECT_EQ(reply.value("message", ""), "message nested too deeply");
  a.ExpectLegitimateRelay("after a deeply nested message");
}

const AbuseCase kCases[] = {
    {"DescriptorExhaustion", {"--max-connections", "1000", "--max-connections-per-address", "1000"},
     DescriptorExhaustion},
    {"ConnectionsPerAddress", {"--max-connections-per-address", "4"}, ConnectionsPerAddress},
    {"NeverJoins", {"--join-timeout", "2"}, NeverJoins},
    {"GuessingAcrossReconnects",
     {"--failed-joins-per-minute", "5", "--failed-join-cool-down", "2", "--max-failed-joins", "2"},
     GuessingAcrossReconnects},
    {"EvictionFlood",
     {"--max-empty-rooms", "30", "--max-empty-rooms-per-address", "3", "--rooms-per-minute", "100000",
      "--max-connections-per-address", "1000", "--failed-joins-per-minute", "100000"},
     EvictionFlood},
    {"CreationFlood", {"--rooms-per-minute", "3"}, CreationFlood},
    {"ByteFlood", {"--byte-rate", "20000", "--byte-burst", "100000"}, ByteFlood},
    {"MessageFlood", {"--rate", "5", "--burst", "20"}, MessageFlood},
    {"DeepNesting", {"--max-message", "16777216"}, DeepNesting},
};

void PrintTo(const AbuseCase& c, std::ostream* os) { *os << c.name; }

class ServerAbuse : public ::testing::TestWithParam<AbuseCase> {};

TEST_P(ServerAbuse, HoldsAndServesLegitimateClients) {
  const AbuseCase& c = GetParam();
  auto server = TestServer::Start(c.flags);
  ASSERT_TRUE(server) << server.error().Text();
  Abuse abuse{**server, c.name};
  c.run(abuse);
  // Whatever happened, the server is still healthy and stops cleanly.
  RawClient health((*server)->Port());
  EXPECT_TRUE(health.Http("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "\r\n\r\nok")
                  .starts_with("HTTP/1.1 200"));
  EXPECT_TRUE((*server)->Stop());
}

INSTANTIATE_TEST_SUITE_P(Table, ServerAbuse, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<AbuseCase>& c) { return c.param.name; });

}  // namespace
}  // namespace talvox::server
