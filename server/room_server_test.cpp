// talvox-server as a program: HTTP routes, limits on the wire, dead members,
// shutdown. Room logic itself is covered by room_hub_test.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "engine/signaling/client.h"
#include "tests/support/raw_client.h"
#include "tests/support/wait_until.h"
#include "server/room_state.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace talvox::server {
namespace {

using talvox::testing::RawClient;
using talvox::testing::TestServer;
using talvox::testing::TempDir;

using namespace std::chrono_literals;
using signaling::NewClient;
using signaling::ServerMessage;

constexpr auto kWait = 30s;  // bounds a failing run only

// The head of the server's answer to a WebSocket upgrade on `path`.
std::string UpgradeHead(RawClient& c, const std::string& path) {
  return c.Http("GET " + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                "\r\n\r\n", kWait);
}

std::unique_ptr<TestServer> MustStart(const std::vector<std::string>& args = {}) {
  auto s = TestServer::Start(args);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
  return s ? std::move(*s) : nullptr;
}

ServerMessage Nothing() {
  ServerMessage m;
  m.Type = "<nothing>";
  return m;
}

ServerMessage Next(signaling::Client& c) {
  auto m = c.Messages()->PopFor(kWait);
  return m ? *m : Nothing();
}

TEST(RoomServer, HelpDocumentsTheSettings) {
  std::string cmd = TestServer::BinaryPath() + " --help";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const char* word : {"--address", "--port", "--max-members", "--max-message", "--tls-cert", "--tls-key",
                           "--idle-timeout", "--silence-hold", "TALVOX_SERVER_PORT", "/healthz", "/ws", "--empty-room-grace",
                           "TALVOX_SERVER_EMPTY_ROOM_GRACE", "--state-file", "TALVOX_SERVER_STATE_FILE",
                           "--stun-url", "--turn-url", "--turn-secret-file", "--turn-ttl", "TALVOX_SERVER_TURN_SECRET",
                           "TALVOX_SERVER_TURN_SECRET_FILE"}) {
    EXPECT_NE(out.find(word), std::string::npos) << word;
  }
}

TEST(RoomServer, AnswersHealthAndRefusesOtherPaths) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  struct Case {
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
  };
  for (const auto& c : cases) {
    RawClient conn(server->Port());
    ASSERT_TRUE(conn.Ok());
    std::string got = conn.Http(c.request, "\r\n\r\n", kWait);
    EXPECT_TRUE(got.starts_with(c.status)) << c.request << " -> " << got;
  }
  RawClient health(server->Port());
  std::string body = health.Http("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "\r\n\r\nok", kWait);
  EXPECT_TRUE(body.ends_with("\r\n\r\nok")) << body;

  RawClient wrongPath(server->Port());
  EXPECT_TRUE(UpgradeHead(wrongPath, "/elsewhere").starts_with("HTTP/1.1 404"));
  RawClient rightPath(server->Port());
  EXPECT_TRUE(UpgradeHead(rightPath, "/ws").starts_with("HTTP/1.1 101"));

  // Garbage instead of HTTP: the connection is dropped, the server lives on.
  RawClient garbage(server->Port());
  garbage.Write(std::string(64, '\x01') + "\r\n\r\n");
  EXPECT_TRUE(garbage.EndedWithin(kWait));
  RawClient again(server->Port());
  EXPECT_TRUE(again.Http("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "\r\n\r\n", kWait)
                  .starts_with("HTTP/1.1 200"));
}

TEST(RoomServer, OversizedMessagesAndFloodsDropOnlyTheSender) {
  auto server = MustStart({"--max-message", "4096", "--burst", "20", "--rate", "5"});
  ASSERT_TRUE(server);
  auto host = NewClient({}, server->Url());
  ASSERT_TRUE(host) << host.error().Text();
  ASSERT_TRUE((*host)->CreateRoom("Ann"));
  ServerMessage created = Next(**host);
  ASSERT_EQ(created.Type, "created");

  RawClient big(server->Port());
  ASSERT_TRUE(big.Upgrade(kWait));
  big.SendText(R"({"type":"join","room":")" + created.Room + R"(","nickname":")" + std::string(5000, 'x') + "\"}");
  EXPECT_TRUE(big.EndedWithin(kWait));

  RawClient flood(server->Port());
  ASSERT_TRUE(flood.Upgrade(kWait));
  for (int i = 0; i < 60; ++i) flood.SendText(R"({"type":"nonsense"})");
  EXPECT_TRUE(flood.EndedWithin(kWait));

  // The host saw none of it and still gets answers.
  ASSERT_TRUE((*host)->Signal("nobody", "s", ""));
  ServerMessage refused = Next(**host);
  EXPECT_EQ(refused.Type, "error");
  EXPECT_EQ(refused.Message, "peer not found");
}

TEST(RoomServer, ADeadMemberIsAnnouncedAsGone) {
  auto server = MustStart({"--idle-timeout", "1", "--silence-hold", "0"});
  ASSERT_TRUE(server);
  auto host = NewClient({}, server->Url());
  ASSERT_TRUE(host) << host.error().Text();
  ASSERT_TRUE((*host)->CreateRoom("Ann"));
  ServerMessage created = Next(**host);
  ASSERT_EQ(created.Type, "created");

  // A member that joins and then never reads again, so never answers a ping.
  RawClient silent(server->Port());
  ASSERT_TRUE(silent.Upgrade(kWait));
  ASSERT_TRUE(silent.SendText(R"({"type":"join","room":")" + created.Room + R"(","nickname":"Zed"})"));
  ServerMessage arrived = Next(**host);
  ASSERT_EQ(arrived.Type, "peer_joined");

  // The live host answers pings and stays; the silent one is dropped.
  ServerMessage left = Next(**host);
  EXPECT_EQ(left.Type, "peer_left");
  EXPECT_EQ(left.PeerID, arrived.PeerID);
  std::this_thread::sleep_for(1500ms);  // past another idle timeout: the host is still there
  ASSERT_TRUE((*host)->Signal(arrived.PeerID, "s", ""));
  EXPECT_EQ(Next(**host).Message, "peer not found");
}

// A member whose connection goes silent keeps its place for the hold: back
// with its token in time it takes the place over and the others hear of no
// departure (only of the one that follows, once); not back, it is announced
// gone when the hold ends.
TEST(RoomServer, ASilentMemberKeepsItsPlaceForTheHold) {
  auto server = MustStart({"--idle-timeout", "1", "--silence-hold", "4"});
  ASSERT_TRUE(server);
  auto host = NewClient({}, server->Url());
  ASSERT_TRUE(host) << host.error().Text();
  ASSERT_TRUE((*host)->CreateRoom("Ann"));
  ServerMessage created = Next(**host);
  ASSERT_EQ(created.Type, "created");

  // Joins by hand; then reads nothing more, so never answers a ping.
  auto joinRaw = [&](RawClient& c, const std::string& extra) -> ServerMessage {
    EXPECT_TRUE(c.Upgrade());
    EXPECT_TRUE(c.SendText(R"({"type":"join","room":")" + created.Room + R"(","nickname":"Zed")" + extra + "}"));
    for (auto f = c.Next(kWait); f; f = c.Next(kWait)) {
      if (f->opcode != 1) continue;
      auto m = signaling::DecodeServerMessage(f->payload);
      return m ? *m : Nothing();
    }
    return Nothing();
  };
  RawClient first(server->Port());
  ServerMessage joined = joinRaw(first, "");
  ASSERT_EQ(joined.Type, "joined");
  ASSERT_FALSE(joined.Token.empty());
  ASSERT_EQ(Next(**host).Type, "peer_joined");
  ASSERT_TRUE(first.EndedWithin(kWait)) << "the silent connection was not dropped";

  // Back under its token: the same peer id, and the host hears nothing.
  {
    RawClient back(server->Port());
    ServerMessage again =
        joinRaw(back, R"(,"token":")" + joined.Token + R"(","peer_id":")" + joined.PeerID + R"(")");
    ASSERT_EQ(again.Type, "joined");
    EXPECT_EQ(again.PeerID, joined.PeerID);
    auto quiet = (*host)->Messages()->TryPop();
    EXPECT_FALSE(quiet.has_value()) << "the host heard " << quiet->Type;
    // Now it closes for good: one departure, at once.
    back.Close();
  }
  ServerMessage left = Next(**host);
  EXPECT_EQ(left.Type, "peer_left");
  EXPECT_EQ(left.PeerID, joined.PeerID);
  // The end of the first connection's hold announces nothing more.
  auto more = (*host)->Messages()->PopFor(6s);
  EXPECT_FALSE(more.has_value()) << "the host heard " << more->Type << " " << more->PeerID;

  // A silent member that does not come back is announced gone after the hold.
  RawClient gone(server->Port());
  ServerMessage joined2 = joinRaw(gone, "");
  ASSERT_EQ(joined2.Type, "joined");
  ASSERT_EQ(Next(**host).Type, "peer_joined");
  ASSERT_TRUE(gone.EndedWithin(kWait));
  auto announced = (*host)->Messages()->PopFor(kWait + 4s);
  ASSERT_TRUE(announced.has_value()) << "the member that stayed away was never announced gone";
  EXPECT_EQ(announced->Type, "peer_left");
  EXPECT_EQ(announced->PeerID, joined2.PeerID);
}

TEST(RoomServer, StopsCleanlyOnSigterm) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  auto c = NewClient({}, server->Url());
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->CreateRoom(""));
  ASSERT_EQ(Next(**c).Type, "created");
  EXPECT_TRUE(server->Stop().has_value());
}

TEST(RoomServer, RefusesABadListenSetting) {
  auto bad = TestServer::Start({"--address", "not-an-address"});
  EXPECT_FALSE(bad.has_value());
  auto mismatched = TestServer::Start({"--tls-cert", "/nonexistent.crt"});
  EXPECT_FALSE(mismatched.has_value());
}

// A client that has created a room (its code in `code`) or joined one.
struct Member {
  std::shared_ptr<signaling::Client> client;
  ServerMessage answer;
};

Member Create(const TestServer& server) {
  Member m;
  auto c = NewClient({}, server.Url());
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  if (!c) return m;
  m.client = std::move(*c);
  EXPECT_TRUE(m.client->CreateRoom("Host"));
  m.answer = Next(*m.client);
  return m;
}

Member Join(const TestServer& server, const std::string& code) {
  Member m;
  auto c = NewClient({}, server.Url());
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  if (!c) return m;
  m.client = std::move(*c);
  EXPECT_TRUE(m.client->JoinRoom(code, "Guest"));
  m.answer = Next(*m.client);
  return m;
}

// Polls the state file until `want` holds (the server writes it in the background).
bool StateBecomes(const std::string& path, const std::function<bool(const std::vector<std::string>&)>& want) {
  return talvox::testing::WaitUntil(
      [&] {
        auto codes = LoadRoomCodes(path);
        return codes && want(*codes);
      },
      kWait);
}

bool Holds(const std::vector<std::string>& codes, const std::string& code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

TEST(RoomServer, RoomsSurviveARestartThroughTheStateFile) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string state = dir.File("rooms");
  const auto args = TestServer::StateArgs(state, 30);
  auto server = MustStart(args);
  ASSERT_TRUE(server);
  const std::uint16_t port = server->Port();

  Member live = Create(*server);
  ASSERT_EQ(live.answer.Type, "created");
  Member left = Create(*server);
  ASSERT_EQ(left.answer.Type, "created");
  const std::string liveCode = live.answer.Room, leftCode = left.answer.Room;
  ASSERT_TRUE(StateBecomes(state, [&](const auto& c) { return Holds(c, liveCode) && Holds(c, leftCode); }));
  std::filesystem::perms perms = std::filesystem::status(state).permissions();
  EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // One room is empty (kept for its grace), the other still has its host when the server stops.
  left.client->Close();
  left.client.reset();
  ASSERT_TRUE(server->Stop().has_value());
  server.reset();

  auto restarted = TestServer::StartOnPort(port, args);
  ASSERT_TRUE(restarted) << restarted.error().Text();
  for (const std::string& code : {liveCode, leftCode}) {
    Member back = Join(**restarted, code);
    EXPECT_EQ(back.answer.Type, "joined") << back.answer.Message;
    EXPECT_TRUE(back.answer.Peers.empty()) << "a restored room starts empty";
  }
  Member stranger = Join(**restarted, "ZZZZZZ");
  EXPECT_EQ(stranger.answer.Message, "room not found");
}

TEST(RoomServer, AnEmptiedRoomIsJoinableUntilTheGraceEnds) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string state = dir.File("rooms");
  // A grace long enough for the rejoin below on a loaded machine.
  auto server = MustStart(TestServer::StateArgs(state, 5));
  ASSERT_TRUE(server);

  Member host = Create(*server);
  ASSERT_EQ(host.answer.Type, "created");
  const std::string code = host.answer.Room;
  host.client->Close();
  host.client.reset();
  std::this_thread::sleep_for(300ms);  // the server sees the room empty before the rejoin
  Member back = Join(*server, code);
  EXPECT_EQ(back.answer.Type, "joined");

  back.client->Close();
  back.client.reset();
  // Nobody comes back: the room leaves the state file and then refuses joins.
  ASSERT_TRUE(StateBecomes(state, [](const auto& c) { return c.empty(); }));
  EXPECT_EQ(Join(*server, code).answer.Message, "room not found");
}

TEST(RoomServer, ABadStateFileCostsItsRoomsNotTheService) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  struct Case {
    const char* what;
    std::string path;
    std::string contents;  // written first unless empty
  };
  const Case cases[] = {
      {"garbage", dir.File("garbage"), "\x01\x02 not a state file\n"},
      {"a directory", dir.Path(), ""},
      {"in a missing directory", dir.File("missing/rooms"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.contents.empty()) std::ofstream(c.path, std::ios::binary) << c.contents;
    auto server = MustStart(TestServer::StateArgs(c.path));
    ASSERT_TRUE(server);
    Member m = Create(*server);
    EXPECT_EQ(m.answer.Type, "created");
    EXPECT_EQ(Join(*server, m.answer.Room).answer.Type, "joined");
    EXPECT_TRUE(server->Stop().has_value());
  }
  // The garbage was replaced by the rooms of the server that started over it.
  auto codes = LoadRoomCodes(dir.File("garbage"));
  ASSERT_TRUE(codes) << codes.error().Text();
  EXPECT_EQ(codes->size(), 1u);
}

}  // namespace
}  // namespace talvox::server
