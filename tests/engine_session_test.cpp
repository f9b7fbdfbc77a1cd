// Engines against the real room server or a scripted one, with fake devices:
// hosting, joining, every failure text, teardown, the message loop, the level
// loop and device changes in a session. One case connects two members over
// WebRTC on loopback (peer latencies, the engine's end).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "devices/fake/fake_devices.h"
#include "engine/engine.h"
#include "engine/engine_test_access.h"
#include "engine/signaling/messages.h"
#include "engine/webrtc/gst_runtime.h"
#include "engine/webrtc/ice_settings.h"
#include "tests/support/test_server.h"
#include "tests/support/scripted_server.h"

namespace talvox {
namespace {

using namespace std::chrono_literals;
using devices::fake::FakeDevices;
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

// Level reports in arrival order.
struct Levels {
  void Add(const std::map<std::string, double>& l) {
    std::lock_guard lk(mu);
    reports.push_back(l);
  }
  std::vector<std::map<std::string, double>> All() {
    std::lock_guard lk(mu);
    return reports;
  }
  bool Any(const std::function<bool(const std::map<std::string, double>&)>& pred) {
    for (const auto& r : All()) {
      if (pred(r)) return true;
    }
    return false;
  }
  std::mutex mu;
  std::vector<std::map<std::string, double>> reports;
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
    cb.OnSessionEnded = [this](const std::string& why) { log.Add("ended " + why); };
    cb.OnAudioLevels = [this](const std::map<std::string, double>& l) { levels.Add(l); };
    eng = engine::Engine::New({}, o);
    engine::EngineTestAccess::SetFirstMessageTimeout(*eng, 1500ms);
    engine::EngineTestAccess::SetRedialTiming(*eng, {50ms, 100ms, 500ms});
  }

  // Session threads still registered with the engine (finished or not).
  size_t Tasks() { return engine::EngineTestAccess::BackgroundTasks(*eng); }
  engine::EngineTestAccess::LoopsRunning Loops() { return engine::EngineTestAccess::Loops(*eng); }

  FakeDevices devices;
  Log log;
  Levels levels;
  std::unique_ptr<engine::Engine> eng;
};

class EngineSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TALVOX_STUN_URL", "", 1);
    setenv("TALVOX_ICE_ADDRESSES", "127.0.0.1", 1);
    // The media stack's one-time start (plugin scan) can take seconds on a
    // loaded machine; it happens here, not inside a message loop that a
    // case is waiting on.
    ASSERT_TRUE(webrtc::EnsureGStreamer());
  }
  void SetUp() override {
    auto s = testing::TestServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    server = std::move(*s);
  }
  std::unique_ptr<testing::TestServer> server;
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
  // No second report follows once the first has come to rest.
  EXPECT_TRUE(testing::WaitUntilSteady([&] { return static_cast<uint64_t>(rig.log.Count("disconnected")); },
                                       200ms, 5s));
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
  EXPECT_TRUE(rig.eng->GetEchoCancellerState().Enabled);
  EXPECT_NE(rig.eng->RoomCode(), *code);
  rig.eng->Disconnect();
}

// Leaving and hosting again at once, twenty times, while a guest joins each
// room: every session's notifications (its peers' leaving included) come
// before its "disconnected", and none of an earlier session reaches a later
// one.
TEST_F(EngineSession, QuickLeaveAndHostAgainKeepsSessionsApart) {
  // A server of its own that lets one address create rooms this fast.
  auto own = testing::TestServer::Start({"--rooms-per-minute", "1000"});
  ASSERT_TRUE(own) << own.error().Text();
  Rig host((*own)->Url()), guest((*own)->Url());
  std::vector<std::string> guestIds;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto code = host.eng->HostRoom("Ann");
    ASSERT_TRUE(code) << code.error().Text();
    ASSERT_TRUE(guest.eng->JoinRoom(*code, "Bob"));
    const std::string gid = guest.eng->PeerID();
    guestIds.push_back(gid);
    ASSERT_TRUE(WaitUntil([&] { return host.log.Count("joined " + gid + " Bob") == 1; }, 10s));
    host.eng->Disconnect();
    // Disconnect returns after the session's last word.
    EXPECT_EQ(host.log.Count("disconnected"), round + 1);
    guest.eng->Disconnect();
  }
  // Split the host's log into sessions at its "self" lines.
  std::vector<std::vector<std::string>> sessions;
  for (const auto& l : host.log.Lines()) {
    if (l.rfind("self ", 0) == 0) sessions.emplace_back();
    ASSERT_FALSE(sessions.empty()) << l;
    sessions.back().push_back(l);
  }
  ASSERT_EQ(sessions.size(), 20u);
  for (size_t i = 0; i < sessions.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = sessions[i];
    EXPECT_EQ(s.back(), "disconnected");
    EXPECT_EQ(std::count(s.begin(), s.end(), "disconnected"), 1);
    EXPECT_EQ(std::count(s.begin(), s.end(), "left " + guestIds[i]), 1) << "the guest's leave, once";
    for (const auto& l : s) {
      if (l.rfind("left ", 0) == 0 || l.rfind("joined ", 0) == 0) {
        EXPECT_NE(l.find(guestIds[i]), std::string::npos) << "another session's peer: " << l;
      }
    }
  }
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

// The level loop lives exactly as long as the session: before it and after
// it no loop thread exists; during it every report holds the own id, with 0
// while the muted microphone delivers nothing.
TEST_F(EngineSession, LevelsAreReportedOnlyDuringASession) {
  Rig rig(server->Url());
  rig.devices.SetConfig({.source = [](uint64_t, std::span<int16_t> s) {
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(i % 2 ? 8000 : -8000);
  }});
  EXPECT_EQ(rig.Tasks(), 0u);
  EXPECT_FALSE(rig.Loops().level);

  rig.eng->SetMuted(true);
  ASSERT_TRUE(rig.eng->HostRoom("Ann"));
  const std::string id = rig.eng->PeerID();
  ASSERT_TRUE(WaitUntil([&] { return rig.levels.All().size() >= 3; }, 5s));
  for (const auto& r : rig.levels.All()) EXPECT_EQ(r, (std::map<std::string, double>{{id, 0.0}}));

  rig.eng->SetMuted(false);
  EXPECT_TRUE(WaitUntil([&] {
    return rig.levels.Any([&](const auto& r) { return r.count(id) && r.at(id) > 0.2; });
  }, 5s));

  rig.eng->Disconnect();
  engine::EngineTestAccess::JoinBackgroundTasks(*rig.eng);  // joins the loops: they were told to end
  EXPECT_EQ(rig.Tasks(), 0u);
  EXPECT_FALSE(rig.Loops().level);
  EXPECT_FALSE(rig.Loops().echoReaper);
}

// A device change during a session reopens both devices, whichever id
// changed, started and with the last mute state and volumes.
TEST_F(EngineSession, DeviceChangeInASessionReopensBothDevices) {
  struct Case {
    std::string name;
    bool input;
  };
  for (const Case& c : {Case{"input", true}, Case{"output", false}}) {
    SCOPED_TRACE(c.name);
    Rig rig(server->Url());
    // Outside a session a change only stores the id; hosting opens it.
    auto before = c.input ? rig.eng->SetOutputDevice("kept") : rig.eng->SetInputDevice("kept");
    ASSERT_TRUE(before) << before.error().Text();
    EXPECT_TRUE(rig.devices.Inputs().empty() && rig.devices.Outputs().empty());
    ASSERT_TRUE(rig.eng->HostRoom("Ann"));
    EXPECT_EQ((c.input ? rig.devices.LastOutput()->DeviceID() : rig.devices.LastInput()->DeviceID()), "kept");
    rig.eng->SetMuted(true);
    rig.eng->SetMicVolume(0.25);
    rig.eng->SetVolume(0.5);
    auto oldIn = rig.devices.LastInput();
    auto oldOut = rig.devices.LastOutput();

    auto r = c.input ? rig.eng->SetInputDevice("dev2") : rig.eng->SetOutputDevice("dev2");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(oldIn->Closed());
    EXPECT_TRUE(oldOut->Closed());
    ASSERT_EQ(rig.devices.Inputs().size(), 2u);
    ASSERT_EQ(rig.devices.Outputs().size(), 2u);
    EXPECT_EQ(rig.devices.OpenCount(), 2);
    auto in = rig.devices.LastInput();
    auto out = rig.devices.LastOutput();
    EXPECT_EQ(in->DeviceID(), c.input ? "dev2" : "kept");
    EXPECT_EQ(out->DeviceID(), c.input ? "kept" : "dev2");
    EXPECT_TRUE(in->Started());
    EXPECT_TRUE(out->Started());
    EXPECT_TRUE(in->Muted());
    EXPECT_EQ(in->Volume(), 0.25);
    EXPECT_EQ(out->Volume(), 0.5);
    // The session itself is untouched.
    EXPECT_TRUE(rig.eng->InSession());
    EXPECT_EQ(rig.log.Count("disconnected"), 0);
    rig.eng->Disconnect();
    EXPECT_EQ(rig.devices.OpenCount(), 0);
  }
}

// A device that cannot be opened or started fails the change with the
// capture or playback text and leaves the session, still connected, without
// devices. Choosing a working device afterwards succeeds and opens both
// again: the call reports success only when the audio is back.
TEST_F(EngineSession, FailedDeviceChangeLeavesNoDevicesUntilAWorkingOne) {
  struct Case {
    std::string name;
    bool input;
    FakeDevices::Config cfg;
    std::string want;
  };
  const Case cases[] = {
      {"input cannot open", true, {.failOpenInput = true}, "mic not available"},
      {"input cannot start", true, {.failStartInput = true}, "mic not available"},
      {"output cannot open", false, {.failOpenOutput = true}, "audio output not available"},
      {"output cannot start", false, {.failStartOutput = true}, "audio output not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(server->Url());
    ASSERT_TRUE(rig.eng->HostRoom("Ann"));
    rig.eng->SetMuted(true);
    rig.devices.SetConfig(c.cfg);
    auto bad = c.input ? rig.eng->SetInputDevice("broken") : rig.eng->SetOutputDevice("broken");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), c.want);
    EXPECT_EQ(rig.devices.OpenCount(), 0);
    const auto held = engine::EngineTestAccess::ControlState(*rig.eng);
    EXPECT_FALSE(held.inputOpen);
    EXPECT_FALSE(held.outputOpen);
    EXPECT_TRUE(rig.eng->InSession());
    EXPECT_TRUE(engine::EngineTestAccess::MeshPeerCount(*rig.eng).has_value());
    // Controls without devices only remember their values.
    rig.eng->SetMicVolume(0.5);

    rig.devices.SetConfig({});
    auto good = c.input ? rig.eng->SetInputDevice("good") : rig.eng->SetOutputDevice("good");
    ASSERT_TRUE(good) << good.error().Text();
    EXPECT_EQ(rig.devices.OpenCount(), 2);
    auto in = rig.devices.LastInput();
    EXPECT_TRUE(in->Started());
    EXPECT_TRUE(rig.devices.LastOutput()->Started());
    EXPECT_EQ((c.input ? in->DeviceID() : rig.devices.LastOutput()->DeviceID()), "good");
    EXPECT_TRUE(in->Muted());
    EXPECT_EQ(in->Volume(), 0.5);
    rig.eng->Disconnect();
    EXPECT_EQ(rig.devices.OpenCount(), 0);
  }
}

// Two members connected over WebRTC on loopback: each lists the other's
// round-trip time. Destroying an engine waits until its connections have
// finished closing, so the peer-left report of that closing has reached the
// shell before the destructor returns, never after.
TEST_F(EngineSession, PeerLatenciesListConnectedPeersAndTheEngineEndsAfterItsConnections) {
  Rig host(server->Url()), guest(server->Url());
  EXPECT_FALSE(host.eng->GetPeerLatencies().has_value());
  auto code = host.eng->HostRoom("Ann");
  ASSERT_TRUE(code) << code.error().Text();
  ASSERT_TRUE(guest.eng->JoinRoom(*code, "Bob"));
  const std::string hostID = host.eng->PeerID(), guestID = guest.eng->PeerID();

  auto lists = [](Rig& r, const std::string& peer) {
    auto l = r.eng->GetPeerLatencies();
    return l && l->size() == 1 && l->count(peer) == 1;
  };
  ASSERT_TRUE(WaitUntil([&] { return lists(host, guestID) && lists(guest, hostID); }, 30s));
  // A round trip in milliseconds: loopback, so well under ten seconds (a value
  // in micro- or nanoseconds would land far above).
  const double rtt = host.eng->GetPeerLatencies()->at(guestID);
  EXPECT_GT(rtt, 0.0);
  EXPECT_LT(rtt, 10000.0);

  EXPECT_EQ(host.log.Count("left " + guestID), 0);
  host.eng.reset();
  // (A connection that went "disconnected" before closing reports twice.)
  EXPECT_GE(host.log.Count("left " + guestID), 1);
  EXPECT_EQ(host.log.Count("disconnected"), 1);
  // The guest learns of it from the server and from its own connection.
  EXPECT_TRUE(WaitUntil([&] { return guest.log.Count("left " + hostID) >= 1; }, 10s));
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
      {"silent server", true, {}, "can't reach server: no answer from the server"},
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

// A server that cannot be reached keeps the headline "can't reach server"
// and says why after it: refused, a name nobody knows, not speaking TLS, a
// certificate nobody trusts, a certificate for another name.
TEST(EngineFirstAnswer, UnreachableServerSaysWhy) {
  char tmpl[] = "/tmp/talvox-engine-tls.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                          "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                          dir + "/s.key -out " + dir + "/s.crt 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto plain = testing::TestServer::Start();
  ASSERT_TRUE(plain) << plain.error().Text();
  auto secure = testing::TestServer::Start({"--tls-cert", dir + "/s.crt", "--tls-key", dir + "/s.key"});
  ASSERT_TRUE(secure) << secure.error().Text();
  const std::string securePort = std::to_string((*secure)->Port());
  struct Case {
    std::string name;
    std::string url;
    std::string trusted;  // SSL_CERT_FILE, "" for the system's
    std::string detail;   // part of the text after "can't reach server: "
  };
  const Case cases[] = {
      {"nobody listens", "ws://127.0.0.1:" + std::to_string(DeadPort()) + "/ws", "", "Connection refused"},
      {"name not found", "wss://no-such-host.invalid/ws", "", "Host not found"},
      // (It closes the connection on the handshake it cannot read.)
      {"wss to a server without TLS", "wss://127.0.0.1:" + std::to_string((*plain)->Port()) + "/ws", "",
       "TLS handshake failed: "},
      {"certificate nobody trusts", "wss://localhost:" + securePort + "/ws", "",
       "the server's certificate is not trusted (self-signed certificate)"},
      {"certificate for another name", "wss://127.0.0.1:" + securePort + "/ws", dir + "/s.crt",
       "the server's certificate is not for 127.0.0.1"},
  };
  const char* old = std::getenv("SSL_CERT_FILE");
  const std::string oldCertFile = old ? old : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.trusted.empty()) {
      unsetenv("SSL_CERT_FILE");
    } else {
      setenv("SSL_CERT_FILE", c.trusted.c_str(), 1);
    }
    Rig rig(c.url);
    for (bool host : {true, false}) {
      std::string text;
      if (host) {
        auto r = rig.eng->HostRoom("Ann");
        ASSERT_FALSE(r);
        text = r.error().Text();
      } else {
        auto r = rig.eng->JoinRoom("ABCDEF", "Ann");
        ASSERT_FALSE(r);
        text = r.error().Text();
      }
      EXPECT_TRUE(text.starts_with("can't reach server: ")) << text;
      EXPECT_NE(text.find(c.detail), std::string::npos) << text;
    }
    EXPECT_EQ(rig.eng->Nickname(), "Ann");
    EXPECT_FALSE(rig.eng->InSession());
    EXPECT_EQ(rig.devices.OpenCount(), 0);
  }
  if (old) {
    setenv("SSL_CERT_FILE", oldCertFile.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  std::filesystem::remove_all(dir);
}

// The message loop with a scripted server: a second "joined" (the answer to a
// rejoin) renames the user, an empty room reports an empty member list, ICE
// before any offer is dropped, unknown types are ignored, and the departure
// of a peer never reported present is not reported either.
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
  EXPECT_TRUE(WaitUntil([&] { return rig.log.Lines().size() == 4; }, 5s));
  EXPECT_EQ(rig.log.Lines(), (std::vector<std::string>{
                                 "self p1 Ann",
                                 "existing []",
                                 "self p9 Ann",
                                 "existing [{\"id\":\"q\",\"nickname\":\"Quinn\"}]",
                             }));
  EXPECT_EQ(engine::EngineTestAccess::MeshPeerCount(*rig.eng), 0u);
  EXPECT_EQ(rig.eng->RoomCode(), "ABCDEF");
  // A live session is not doubled.
  auto again = rig.eng->HostRoom("Ann");
  ASSERT_FALSE(again);
  EXPECT_EQ(rig.devices.OpenCount(), 2);
  rig.eng->Disconnect();
  EXPECT_TRUE(WaitUntil([&] { return rig.log.Count("disconnected") == 1; }, 5s));
}

// TURN credentials from the room server expire: the engine asks for fresh
// ones before they do, and takes those of a rejoin's "joined"; connections
// made afterwards use them.
TEST(EngineMessageLoop, OfferedTurnCredentialsAreRenewed) {
  // Taken again for each case: a case that ran long must not leave the next
  // one's first credential too close to its expiry to be renewed.
  int64_t now = 0;
  // A message of `type` offering a TURN server with this credential, valid for `ttl` seconds.
  auto offering = [&now](const std::string& type, int64_t ttl, const std::string& credential) {
    signaling::ServerMessage m;
    m.Type = type;
    m.PeerID = "p1";
    m.IceServers = {{{"turn:198.18.0.1:3478?transport=udp"}, std::to_string(now + ttl) + ":p1", credential}};
    return signaling::Encode(m);
  };
  // The TURN URL the connections get for that credential.
  auto inUse = [&now](int64_t ttl, const std::string& credential) {
    auto url = webrtc::TURNURLWithCredentials("turn:198.18.0.1:3478?transport=udp", std::to_string(now + ttl) + ":p1",
                                              credential);
    return url ? *url : "";
  };
  struct Case {
    std::string name;
    std::string answerType;  // of the answer to the request for fresh servers
    int64_t ttl;
    std::string credential;
  };
  const Case cases[] = {
      {"an answer to the request", "ice_servers", 3600, "fresh"},
      {"a rejoin", "joined", 7200, "rejoined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string first = offering("joined", 6, "first");
    const std::string answer = offering(c.answerType, c.ttl, c.credential);
    const std::string fresh = inUse(c.ttl, c.credential);
    ScriptedServer srv([&](const std::string& got) -> std::vector<std::string> {
      if (got.find("\"join\"") != std::string::npos) return {first};
      if (got == R"({"type":"ice_servers"})") return {answer};
      return {};
    });
    Rig rig(srv.URL());
    ASSERT_TRUE(rig.eng->JoinRoom("ABCDEF", "Ann"));
    auto turnInUse = [&] {
      auto ice = engine::EngineTestAccess::MeshICESettings(*rig.eng).value_or(webrtc::ICESettings{});
      return ice.TURNURLs.empty() ? std::string() : ice.TURNURLs.front();
    };
    EXPECT_EQ(turnInUse(), inUse(6, "first"));
    // Asked once half the lifetime is gone, well before it ends.
    EXPECT_TRUE(WaitUntil([&] { return turnInUse() == fresh; }, 10s)) << turnInUse();
    rig.eng->Disconnect();
  }
}

// When the server goes away for good, the session ends by itself once the
// retry budget is spent: its devices close, the reason comes before
// "disconnected", and the next join starts afresh.
TEST(EngineMessageLoop, ASessionWhoseServerIsGoneForGoodEndsByItself) {
  auto script = [](const std::string& got) -> std::vector<std::string> {
    if (got.find("\"join\"") == std::string::npos) return {};
    return {Msg("joined", "peer_id", "p1")};
  };
  auto srv = std::make_unique<ScriptedServer>(script);
  Rig rig(srv->URL());
  ASSERT_TRUE(rig.eng->JoinRoom("ABCDEF", "Ann"));
  srv.reset();  // the connection drops; the redials find nobody
  ASSERT_TRUE(WaitUntil([&] { return rig.log.Count("disconnected") == 1; }, 10s));
  EXPECT_EQ(rig.log.Count("ended lost the room server"), 1);
  EXPECT_EQ(rig.devices.OpenCount(), 0);
  EXPECT_FALSE(rig.eng->InSession());

  ScriptedServer next(script);
  rig.eng->SetServerURL(next.URL());
  ASSERT_TRUE(rig.eng->JoinRoom("ABCDEF", "Ann"));
  EXPECT_EQ(rig.devices.OpenCount(), 2);
  rig.eng->Disconnect();
  EXPECT_EQ(rig.log.Count("disconnected"), 2) << "the end is reported before Disconnect returns";
  EXPECT_EQ(rig.log.Count("ended lost the room server"), 1);
}

}  // namespace
}  // namespace talvox
