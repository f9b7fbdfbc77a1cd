// One engine at a time against the real room server or a scripted one, with
// fake devices: hosting, joining, every failure text, teardown and the
// message loop. No peer ever connects, so no WebRTC stack runs.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "engine/engine.h"
#include "engine/engine_impl.h"
#include "engine/signaling/messages.h"
#include "server/test_server.h"
#include "tests/support/fake_devices.h"
#include "tests/support/scripted_server.h"

namespace talvox {
namespace {

using namespace std::chrono_literals;
using testing::FakeDevices;
using testing::ScriptedServer;
using testing::WaitUntil;

// A server message with the given fields as JSON text.
std::string Msg(const std::string& type, const std::string& key = "", const std::string& value = "",
                std::vector<signaling::PeerInfo> peers = {}) {
  signaling::ServerMessage m;
  m.Type = type;
  if (key == "message") m.Message = value;
  if (key == "room") m.Room = value;
  if (key == "peer_id") m.PeerID = value;
  m.Peers = std::move(peers);
  return signaling::Encode(m);
}

std::string SignalMsg(const std::string& from, const std::string& ice) {
  signaling::ServerMessage m;
  m.Type = "signal";
  m.From = from;
  m.ICE = ice;
  return signaling::Encode(m);
}

// A loopback port with nobody listening.
int DeadPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Notifications in arrival order, as text.
struct Log {
  void Add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
  int Count(const std::string& s) {
    int n = 0;
    for (const auto& l : Lines()) n += l == s;
    return n;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

struct Rig {
  explicit Rig(std::string url, bool withDevices = true) {
    engine::Options o;
    o.ServerURL = std::move(url);
    if (withDevices) {
      o.CreateAudioInput = devices.InputFactory();
      o.CreateAudioOutput = devices.OutputFactory();
    }
    auto& cb = o.Callbacks;
    cb.OnSelfInfo = [this](const std::string& id, const std::string& nick) { log.Add("self " + id + " " + nick); };
    cb.OnPeerJoined = [this](const std::string& id, const std::string& nick) { log.Add("joined " + id + " " + nick); };
    cb.OnPeerLeft = [this](const std::string& id) { log.Add("left " + id); };
    cb.OnExistingPeers = [this](const std::vector<engine::PeerInfo>& ps) { log.Add("existing " + engine::ToJson(ps)); };
    cb.OnDisconnected = [this] { log.Add("disconnected"); };
    eng = engine::Engine::New({}, o);
    eng->Internals().firstMessageTimeout = 1500ms;
    eng->Internals().redialTiming = {50ms, 100ms};
  }
  engine::Engine::Impl& impl() { return eng->Internals(); }

  FakeDevices devices;
  Log log;
  std::unique_ptr<engine::Engine> eng;
};

class EngineSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TALVOX_STUN_URL", "", 1);
    setenv("TALVOX_ICE_ADDRESSES", "127.0.0.1", 1);
  }
  void SetUp() override {
    auto s = server::TestServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    server = std::move(*s);
  }
  std::unique_ptr<server::TestServer> server;
};

TEST_F(EngineSession, HostThenDisconnectEndsTheSessionOnce) {
  Rig rig(server->Url());
  rig.eng->SetAECEnabled(true);
  auto code = rig.eng->HostRoom("Ann");
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(code->size(), 6u);
  const std::string id = rig.eng->PeerID();
  ASSERT_FALSE(id.empty());
  // The self-info notification came before HostRoom returned.
  EXPECT_EQ(rig.log.Lines(), std::vector<std::string>{"self " + id + " Ann"});
  EXPECT_TRUE(rig.eng->InSession());
  EXPECT_EQ(rig.devices.OpenCount(), 2);
  EXPECT_TRUE(rig.devices.LastInput()->Started());
  EXPECT_TRUE(rig.devices.LastOutput()->Started());
  EXPECT_TRUE(rig.eng->GetPeerLatencies().has_value());

  rig.eng->Disconnect();
  rig.eng->Disconnect();
  ASSERT_TRUE(WaitUntil([&] { return rig.log.Count("disconnected") == 1; }, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.log.Count("disconnected"), 1);
  EXPECT_FALSE(rig.eng->InSession());
  EXPECT_EQ(rig.devices.OpenCount(), 0);
  EXPECT_EQ(rig.eng->PeerID(), id);
  EXPECT_EQ(rig.eng->RoomCode(), *code);
  EXPECT_EQ(rig.eng->Nickname(), "Ann");
  EXPECT_FALSE(rig.eng->GetPeerLatencies().has_value());

  // A second session: switches survive.
  auto again = rig.eng->HostRoom("Ann2");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(rig.impl().aec.Enabled());
  EXPECT_NE(rig.eng->RoomCode(), *code);
  rig.eng->Disconnect();
}

TEST_F(EngineSession, JoinSeesTheMembersAndNewcomers) {
  Rig host(server->Url()), guest(server->Url());
  auto code = host.eng->HostRoom("Ann");
  ASSERT_TRUE(code) << code.error().Text();
  // Codes are matched in upper case; a join that finds nobody is refused.
  auto bad = guest.eng->JoinRoom("ZZZZZZ", "Bob");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "room not found");
  EXPECT_EQ(guest.devices.OpenCount(), 0);
  EXPECT_EQ(guest.eng->Nickname(), "Bob");

  ASSERT_TRUE(guest.eng->JoinRoom(*code, "Bob"));
  const std::string hostID = host.eng->PeerID(), guestID = guest.eng->PeerID();
  EXPECT_EQ(guest.log.Lines(),
            (std::vector<std::string>{"self " + guestID + " Bob",
                                      "existing [{\"id\":\"" + hostID + "\",\"nickname\":\"Ann\"}]"}));
  EXPECT_TRUE(WaitUntil([&] { return host.log.Count("joined " + guestID + " Bob") == 1; }, 5s));
  EXPECT_EQ(guest.eng->RoomCode(), *code);

  // The guest leaves: the host is told by the server.
  guest.eng->Disconnect();
  EXPECT_TRUE(WaitUntil([&] { return host.log.Count("left " + guestID) >= 1; }, 5s));
  host.eng->Disconnect();
}

TEST_F(EngineSession, DeviceFailuresLeaveNothingOpenAndTheEngineIdle) {
  struct Case {
    std::string name;
    bool factories;
    FakeDevices::Config cfg;
    std::string want;
  };
  const Case cases[] = {
      {"no factories", false, {}, "audio I/O factories not configured"},
      {"input cannot open", true, {.failOpenInput = true}, "mic not available"},
      {"output cannot open", true, {.failOpenOutput = true}, "audio output not available"},
      {"input cannot start", true, {.failStartInput = true}, "mic not available"},
      {"output cannot start", true, {.failStartOutput = true}, "audio output not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(server->Url(), c.factories);
    rig.devices.SetConfig(c.cfg);
    auto r = rig.eng->HostRoom("Ann");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(rig.devices.OpenCount(), 0);
    EXPECT_FALSE(rig.eng->InSession());
    EXPECT_TRUE(rig.log.Lines().empty());
    if (!c.factories) continue;
    // Idle again: a later attempt with working devices succeeds.
    rig.devices.SetConfig({});
    auto ok = rig.eng->HostRoom("Ann");
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(rig.devices.OpenCount(), 2);
    rig.eng->Disconnect();
    EXPECT_EQ(rig.devices.OpenCount(), 0);
  }
}

TEST_F(EngineSession, NewDevicesGetTheLastMuteAndVolumes) {
  Rig rig(server->Url());
  rig.eng->SetMuted(true);
  rig.eng->SetMicVolume(0.25);
  rig.eng->SetVolume(0.5);
  ASSERT_TRUE(rig.eng->HostRoom("Ann"));
  auto in = rig.devices.LastInput();
  auto out = rig.devices.LastOutput();
  EXPECT_TRUE(in->Muted());
  EXPECT_EQ(in->Volume(), 0.25);
  EXPECT_EQ(out->Volume(), 0.5);

  // A device change reopens both devices with the stored ids and settings.
  ASSERT_TRUE(rig.eng->SetOutputDevice("spk2"));
  EXPECT_TRUE(in->Closed());
  EXPECT_TRUE(out->Closed());
  EXPECT_EQ(rig.devices.LastOutput()->DeviceID(), "spk2");
  EXPECT_TRUE(rig.devices.LastInput()->Muted());
  EXPECT_EQ(rig.devices.OpenCount(), 2);

  // A device that cannot be opened fails the change and leaves no device;
  // choosing a working one afterwards brings the audio back.
  rig.devices.SetConfig({.failOpenInput = true});
  auto bad = rig.eng->SetInputDevice("broken");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "mic not available");
  EXPECT_EQ(rig.devices.OpenCount(), 0);
  rig.devices.SetConfig({});
  ASSERT_TRUE(rig.eng->SetInputDevice("mic3"));
  EXPECT_EQ(rig.devices.OpenCount(), 2);
  EXPECT_EQ(rig.devices.LastInput()->DeviceID(), "mic3");
  EXPECT_TRUE(rig.devices.LastInput()->Started());
  rig.eng->SetMuted(false);
  EXPECT_FALSE(rig.devices.LastInput()->Muted());
  rig.eng->Disconnect();
  EXPECT_EQ(rig.devices.OpenCount(), 0);
}

TEST(EngineFirstAnswer, FailureTexts) {
  struct Case {
    std::string name;
    bool host;
    std::vector<std::string> reply;  // the server's answer to the request
    std::string want;
  };
  const Case cases[] = {
      {"host refused", true, {Msg("error", "message", "too many rooms")},
       "server error: too many rooms"},
      {"join refused", false, {Msg("error", "message", "anything")}, "room not found"},
      {"host odd answer", true, {Msg("welcome")}, "unexpected response: welcome"},
      {"join odd answer", false, {Msg("created", "room", "AAAAAA")},
       "unexpected response: created"},
      {"silent server", true, {}, "can't reach server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer srv([&](const std::string&) { return c.reply; });
    Rig rig(srv.URL());
    std::string got;
    if (c.host) {
      auto r = rig.eng->HostRoom("Ann");
      ASSERT_FALSE(r);
      got = r.error().Text();
    } else {
      auto r = rig.eng->JoinRoom("ABCDEF", "Ann");
      ASSERT_FALSE(r);
      got = r.error().Text();
    }
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(rig.eng->InSession());
    EXPECT_EQ(rig.devices.OpenCount(), 0);
    // The client was closed: the server sees the connection end.
    EXPECT_TRUE(WaitUntil([&] { return srv.ClosedByClient() == 1; }, 3s));
  }
}

TEST(EngineFirstAnswer, UnreachableServer) {
  Rig rig("ws://127.0.0.1:" + std::to_string(DeadPort()) + "/ws");
  auto r = rig.eng->HostRoom("Ann");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "can't reach server");
  auto j = rig.eng->JoinRoom("ABCDEF", "Ann");
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Text(), "can't reach server");
  EXPECT_EQ(rig.eng->Nickname(), "Ann");
  EXPECT_EQ(rig.devices.OpenCount(), 0);
}

// The message loop with a scripted server: a second "joined" (the answer to a
// rejoin) renames the user, an empty room reports an empty member list, ICE
// before any offer is dropped, unknown types are ignored.
TEST(EngineMessageLoop, DispatchWithoutPeers) {
  ScriptedServer srv([](const std::string& got) -> std::vector<std::string> {
    if (got.find("\"join\"") == std::string::npos) return {};
    return {Msg("joined", "peer_id", "p1"),
            SignalMsg("ghost", "{\"candidate\":\"x\"}"),
            Msg("mystery"),
            Msg("peer_left", "peer_id", "ghost"),
            Msg("joined", "peer_id", "p9", {signaling::PeerInfo{"q", "Quinn"}})};
  });
  Rig rig(srv.URL());
  ASSERT_TRUE(rig.eng->JoinRoom("ABCDEF", "Ann"));
  ASSERT_TRUE(WaitUntil([&] { return rig.eng->PeerID() == "p9"; }, 5s));
  EXPECT_TRUE(WaitUntil([&] { return rig.log.Lines().size() == 5; }, 5s));
  EXPECT_EQ(rig.log.Lines(), (std::vector<std::string>{
                                 "self p1 Ann",
                                 "existing []",
                                 "left ghost",
                                 "self p9 Ann",
                                 "existing [{\"id\":\"q\",\"nickname\":\"Quinn\"}]",
                             }));
  EXPECT_EQ(rig.impl().mesh.load()->PeerCount(), 0u);
  EXPECT_EQ(rig.eng->RoomCode(), "ABCDEF");
  // A live session is not doubled.
  auto again = rig.eng->HostRoom("Ann");
  ASSERT_FALSE(again);
  EXPECT_EQ(rig.devices.OpenCount(), 2);
  rig.eng->Disconnect();
  EXPECT_TRUE(WaitUntil([&] { return rig.log.Count("disconnected") == 1; }, 5s));
}

// When the server goes away for good, the message loop ends and reports it;
// the devices keep running until the next host or join tears the leftover
// session down.
TEST(EngineMessageLoop, LeftoverSessionIsTornDownByTheNextJoin) {
  auto script = [](const std::string& got) -> std::vector<std::string> {
    if (got.find("\"join\"") == std::string::npos) return {};
    return {Msg("joined", "peer_id", "p1")};
  };
  auto srv = std::make_unique<ScriptedServer>(script);
  Rig rig(srv->URL());
  ASSERT_TRUE(rig.eng->JoinRoom("ABCDEF", "Ann"));
  srv.reset();  // the connection drops; the three redials find nobody
  ASSERT_TRUE(WaitUntil([&] { return rig.log.Count("disconnected") == 1; }, 10s));
  EXPECT_EQ(rig.devices.OpenCount(), 2);

  ScriptedServer next(script);
  rig.impl().opts.ServerURL = next.URL();
  ASSERT_TRUE(rig.eng->JoinRoom("ABCDEF", "Ann"));
  EXPECT_EQ(rig.devices.OpenCount(), 2);
  EXPECT_EQ(rig.devices.Inputs().size(), 2u);
  EXPECT_TRUE(rig.devices.Inputs()[0]->Closed());
  rig.eng->Disconnect();
  EXPECT_TRUE(WaitUntil([&] { return rig.log.Count("disconnected") == 2; }, 5s));
}

}  // namespace
}  // namespace talvox
