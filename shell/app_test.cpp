// The bound App without a window: a real engine on fake devices and the real
// room server on loopback, driven through the same method table the page
// calls, with a context that records every event the App emits.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "devices/fake/fake_devices.h"
#include "engine/audio/noise_suppressor.h"
#include "engine/engine.h"
#include "engine/engine_test_access.h"
#include "tests/support/test_server.h"
#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/local_room_server.h"
#include "shell/shell_context.h"

namespace talvox::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using talvox::devices::fake::FakeDevices;
using talvox::testing::WaitUntil;

// Generous: the tests share two cores with other test programs.
constexpr auto kConnectWait = 60s;
constexpr auto kEventWait = 20s;

struct Event {
  std::string name;
  json payload;
};

// Records every event in order. Emit may come from any engine thread.
class RecordingContext : public ShellContext {
 public:
  void Emit(const std::string& event, const json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back(Event{event, payload});
  }
  Status OpenURL(const std::string& address) override {
    std::lock_guard lock(mu_);
    opened_.push_back(address);
    return {};
  }
  void Notify(const std::string& title) override {
    std::lock_guard lock(mu_);
    notified_.push_back(title);
  }
  // Keys the window would hold; "Refused" is refused as a display would.
  Status SetPushToTalkKey(const std::string& code) override {
    std::lock_guard lock(mu_);
    if (code == "Refused") return Fail("another program holds the key Refused outside the window");
    keys_.push_back(code);
    return {};
  }
  std::vector<std::string> Keys() const {
    std::lock_guard lock(mu_);
    return keys_;
  }
  std::vector<std::string> TakeNotifications() {
    std::lock_guard lock(mu_);
    return std::exchange(notified_, {});
  }

  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Everything but the periodic level reports, in order.
  std::vector<Event> SessionEvents() const {
    std::vector<Event> out;
    for (auto& e : Events()) {
      if (e.name != "audio_levels") out.push_back(std::move(e));
    }
    return out;
  }
  std::vector<json> Payloads(const std::string& name) const {
    std::vector<json> out;
    for (auto& e : Events()) {
      if (e.name == name) out.push_back(std::move(e.payload));
    }
    return out;
  }
  size_t Count(const std::string& name) const { return Payloads(name).size(); }
  bool Has(const std::string& name, const json& payload) const {
    for (const auto& p : Payloads(name)) {
      if (p == payload) return true;
    }
    return false;
  }
  bool WaitFor(const std::string& name, const json& payload, std::chrono::milliseconds timeout = kEventWait) const {
    return WaitUntil([&] { return Has(name, payload); }, timeout);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::vector<std::string> opened_;
  std::vector<std::string> notified_;
  std::vector<std::string> keys_;
};

// A device enumerator that lists fixed devices or fails.
class FakeDeviceManager : public engine::DeviceManager {
 public:
  explicit FakeDeviceManager(bool fail) : fail_(fail) {}
  Result<std::vector<engine::DeviceInfo>> ListInputDevices() override {
    if (fail_) return Fail("enumerating capture devices: connection refused");
    return std::vector<engine::DeviceInfo>{{"6d6963", "Test Mic", true}, {"75736221", "USB \"Headset\"", false}};
  }
  Result<std::vector<engine::DeviceInfo>> ListOutputDevices() override {
    if (fail_) return Fail("enumerating playback devices: connection refused");
    return std::vector<engine::DeviceInfo>{{"73706b", "Test Speaker", true}};
  }

 private:
  bool fail_;
};

// One room server for the whole program; rooms keep the tests apart.
const std::string& SharedServerUrl() {
  static std::unique_ptr<testing::TestServer> server;
  static std::string url;
  if (!server) {
    auto started = testing::TestServer::Start();
    if (!started) {
      ADD_FAILURE() << "room server: " << started.error().Text();
      return url;
    }
    server = std::move(*started);
    url = server->Url();
  }
  return url;
}

// One member: an App on fake devices, started as the window would start it,
// with its method table.
struct Member {
  explicit Member(std::shared_ptr<engine::DeviceManager> devicesList = nullptr,
                  const std::string& url = SharedServerUrl()) {
    // The App leaves the server address to the environment.
    setenv("TALVOX_SERVER_URL", url.c_str(), 1);
    std::string tmpl = (std::filesystem::temp_directory_path() / "talvox-app-XXXXXX").string();
    if (mkdtemp(tmpl.data())) settingsDir = tmpl;
    app = std::make_unique<App>(AppDevices{devices.InputFactory(), devices.OutputFactory(), std::move(devicesList)},
                                settingsDir.empty() ? std::filesystem::path() : settingsDir / "settings.json");
    app->startup(&ctx);
    app->BindTo(bridge);
  }
  ~Member() {
    app.reset();
    if (!settingsDir.empty()) std::filesystem::remove_all(settingsDir);
  }

  Result<json> Call(const std::string& method, const json& args = json::array()) {
    return bridge.Invoke(method, args);
  }
  engine::Engine& Engine() { return *app->EngineForTesting(); }
  const engine::Callbacks& Hooks() { return engine::EngineTestAccess::CallbacksOf(Engine()); }
  engine::EngineTestAccess::Controls Controls() { return engine::EngineTestAccess::ControlState(Engine()); }
  std::string PeerID() { return app->EngineForTesting()->PeerID(); }
  // Peers whose connection is up (one decoder each).
  size_t ConnectedPeers() {
    return engine::EngineTestAccess::ConnectedPeers(Engine()).size();
  }
  json PeerInfos() {
    auto r = Call("GetPeerInfos");
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : json();
  }

  std::filesystem::path settingsDir;
  FakeDevices devices;
  RecordingContext ctx;
  std::unique_ptr<App> app;
  Bridge bridge;
};

class AppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Loopback only, no STUN server.
    setenv("TALVOX_STUN_URL", "", 1);
    setenv("TALVOX_ICE_ADDRESSES", "127.0.0.1", 1);
  }
};

json SelfInfo(const std::string& id, const std::string& nick) { return json{{"peer_id", id}, {"nickname", nick}}; }
json PeerLeft(const std::string& id) { return json{{"peer_id", id}}; }

// ---- the method table ----

TEST_F(AppTest, BindsExactlyTheTableOfMethods) {
  Member m;
  const std::vector<std::string> expected = {
      "Disconnect",        "GetLatencyStats",
      "GetPeerGain",       "GetPeerInfos",
      "GetPeerLatencies",  "GetPeerRoutes",
      "HostRoom",          "SetRelayOnly",
      "JoinRoom",          "ListInputDevices",
      "ListOutputDevices", "MutePeer",
      "GetSettings",       "SaveSettings",
      "SetServerURL",      "TakeLaunchLink",
      "ProbeMode",         "SetAECEnabled",
      "SetAGCEnabled",     "SetCNGEnabled",
      "SetDeReverbEnabled", "SetInputDevice",
      "SetMicVolume",      "SetMonitorEnabled",
      "SetMuted",          "SetNoiseSuppressionAggressive",
      "SetNoiseSuppressionEnabled", "SetOutputDevice",
      "SetPeerGain",       "SetProbeMode",
      "SetPushToTalkKey",  "SetLocalServer",
      "SetVADEnabled",     "SetVolume",
      "Version"};
  auto sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(m.bridge.Names(), sorted);

  auto startup = m.Call("startup");
  ASSERT_FALSE(startup);
  EXPECT_EQ(startup.error().Text(), "unknown method: startup");
}

// Each method declares the argument types of the table: a call with the
// right arguments passes the check, the same call with a wrong type or one
// argument too many is refused before it reaches the engine.
TEST_F(AppTest, ArgumentsAreCheckedAgainstEachMethodsTypes) {
  Member m;
  struct Case {
    std::string method;
    json good;
    json wrongType;  // null: the method takes no arguments
    std::string wrongTypeText;
  };
  const std::vector<Case> cases = {
      {"HostRoom", {"Ann"}, {42}, "HostRoom: argument 1 must be a string"},
      {"JoinRoom", {"ABCDEF", "Bob"}, {"ABCDEF", false}, "JoinRoom: argument 2 must be a string"},
      {"Disconnect", json::array(), nullptr, ""},
      {"SetMuted", {true}, {"true"}, "SetMuted: argument 1 must be true or false"},
      {"SetVolume", {0.5}, {"0.5"}, "SetVolume: argument 1 must be a number"},
      {"SetMicVolume", {1}, {true}, "SetMicVolume: argument 1 must be a number"},
      {"MutePeer", {"p1", true}, {"p1", 1}, "MutePeer: argument 2 must be true or false"},
      {"SetPeerGain", {"p1", 2}, {7, 2}, "SetPeerGain: argument 1 must be a string"},
      {"GetPeerGain", {"p1"}, {nullptr}, "GetPeerGain: argument 1 must be a string"},
      {"SetAECEnabled", {false}, {0}, "SetAECEnabled: argument 1 must be true or false"},
      {"SetNoiseSuppressionEnabled", {false}, {"no"}, "SetNoiseSuppressionEnabled: argument 1 must be true or false"},
      {"SetNoiseSuppressionAggressive", {false}, json::array({json::object()}),
       "SetNoiseSuppressionAggressive: argument 1 must be true or false"},
      {"SetDeReverbEnabled", {false}, {1.0}, "SetDeReverbEnabled: argument 1 must be true or false"},
      {"SetAGCEnabled", {false}, json::array({json::array()}), "SetAGCEnabled: argument 1 must be true or false"},
      {"SetVADEnabled", {false}, {"off"}, "SetVADEnabled: argument 1 must be true or false"},
      {"SetCNGEnabled", {false}, {nullptr}, "SetCNGEnabled: argument 1 must be true or false"},
      {"SetMonitorEnabled", {false}, {0}, "SetMonitorEnabled: argument 1 must be true or false"},
      {"SetInputDevice", {""}, {0}, "SetInputDevice: argument 1 must be a string"},
      {"SetOutputDevice", {""}, {false}, "SetOutputDevice: argument 1 must be a string"},
      {"ListInputDevices", json::array(), nullptr, ""},
      {"ListOutputDevices", json::array(), nullptr, ""},
      {"GetPeerLatencies", json::array(), nullptr, ""},
      {"GetPeerInfos", json::array(), nullptr, ""},
      {"GetPeerRoutes", json::array(), nullptr, ""},
      {"SetRelayOnly", {true}, {"yes"}, "SetRelayOnly: argument 1 must be true or false"},
      {"GetLatencyStats", json::array(), nullptr, ""},
      {"SetProbeMode", {0}, {0.5}, "SetProbeMode: argument 1 must be a whole number"},
      {"ProbeMode", json::array(), nullptr, ""},
      {"Version", json::array(), nullptr, ""},
      {"GetSettings", json::array(), nullptr, ""},
      {"SaveSettings", {{{"nickname", "Ann"}}}, {"Ann"}, "SaveSettings: argument 1 must be an object"},
      {"SetServerURL", {""}, {1}, "SetServerURL: argument 1 must be a string"},
      {"TakeLaunchLink", json::array(), nullptr, ""},
      {"SetPushToTalkKey", {"KeyJ"}, {1}, "SetPushToTalkKey: argument 1 must be a string"},
      {"SetLocalServer", {false}, {"yes"}, "SetLocalServer: argument 1 must be true or false"},
  };
  ASSERT_EQ(cases.size(), m.bridge.Names().size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // One argument too many, whatever the method.
    json tooMany = c.good;
    tooMany.push_back("extra");
    const size_t n = c.good.size();
    auto refused = m.Call(c.method, tooMany);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), c.method + ": expected " + std::to_string(n) +
                                          (n == 1 ? " argument, got " : " arguments, got ") +
                                          std::to_string(n + 1));
    if (!c.wrongType.is_null()) {
      auto wrong = m.Call(c.method, c.wrongType);
      ASSERT_FALSE(wrong);
      EXPECT_EQ(wrong.error().Text(), c.wrongTypeText);
    }
    // Session calls would reach the server; the right arguments are shown
    // to pass the check by the session tests.
    if (c.method == "HostRoom" || c.method == "JoinRoom") continue;
    auto ok = m.Call(c.method, c.good);
    EXPECT_TRUE(ok) << ok.error().Text();
  }
  // Nothing refused reached the engine.
  EXPECT_FALSE(m.app->EngineForTesting()->InSession());
}

// ---- live controls forward to the engine ----

TEST_F(AppTest, ControlsOutsideASessionReachTheEngine) {
  Member m;
  auto& e = m.Engine();
  auto held = [&] { return m.Controls(); };
  struct Case {
    std::string method;
    json args;
    std::function<bool()> applied;
  };
  const std::vector<Case> cases = {
      {"SetAECEnabled", {true}, [&] { return held().aec; }},
      {"SetNoiseSuppressionEnabled", {true}, [&] { return held().noiseSuppression; }},
      {"SetNoiseSuppressionAggressive", {true}, [&] { return held().noiseSuppressionAggressive; }},
      {"SetDeReverbEnabled", {true}, [&] { return held().dereverb; }},
      {"SetAGCEnabled", {true}, [&] { return held().agc; }},
      {"SetVADEnabled", {true}, [&] { return held().vad; }},
      {"SetCNGEnabled", {true}, [&] { return held().cng; }},
      {"SetMonitorEnabled", {true}, [&] { return held().monitor; }},
      {"SetMuted", {true}, [&] { return held().muted; }},
      {"SetVolume", {0.25}, [&] { return held().speakerVolume == 0.25; }},
      {"SetMicVolume", {0.75}, [&] { return held().micVolume == 0.75; }},
      {"MutePeer", {"p1", true}, [&] { return engine::EngineTestAccess::PeerMuted(e, "p1"); }},
      {"SetPeerGain", {"p1", 2.5}, [&] { return e.GetPeerGain("p1") == 2.5; }},
      {"SetInputDevice", {"6d6963"}, [&] { return held().inputDevice == "6d6963"; }},
      {"SetOutputDevice", {"73706b"}, [&] { return held().outputDevice == "73706b"; }},
      {"SetProbeMode", {1}, [&] { return e.ProbeMode() == probe::ModeStats; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_FALSE(c.applied()) << "already set before the call";
    auto r = m.Call(c.method, c.args);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, nullptr);  // resolves with nothing
    EXPECT_TRUE(c.applied());
  }
  // Switches go off again through the same methods.
  ASSERT_TRUE(m.Call("SetAECEnabled", {false}));
  EXPECT_FALSE(held().aec);
  ASSERT_TRUE(m.Call("SetNoiseSuppressionAggressive", {false}));
  EXPECT_FALSE(held().noiseSuppressionAggressive);

  // Readers return the engine's values as JSON.
  EXPECT_EQ(*m.Call("GetPeerGain", {"p1"}), json(2.5));
  EXPECT_EQ(*m.Call("GetPeerGain", {"nobody"}), json(1.0));
  EXPECT_EQ(*m.Call("ProbeMode"), json(1));
  EXPECT_EQ(*m.Call("Version"), json(talvox::kVersion));
  // Device changes outside a session open nothing.
  EXPECT_TRUE(m.devices.Inputs().empty());
  EXPECT_TRUE(m.devices.Outputs().empty());
  // No event comes from controls alone.
  EXPECT_TRUE(m.ctx.Events().empty());
}

// ---- remembered settings and the room server ----

TEST_F(AppTest, SettingsAreRememberedAcrossStartsAndAProblemIsToldOnce) {
  Member first;
  const std::filesystem::path file = first.settingsDir / "settings.json";
  ASSERT_TRUE(first.Call("SaveSettings", {{{"nickname", "Ada"}, {"volume", 30}, {"bogus", true}}}));
  ASSERT_TRUE(first.Call("SaveSettings", {{{"peers", {{"Bob", {{"gain", 2}, {"muted", true}}}}}}}));
  json want = {{"nickname", "Ada"}, {"volume", 30.0}, {"peers", {{"Bob", {{"gain", 2.0}, {"muted", true}}}}}};
  EXPECT_EQ((*first.Call("GetSettings"))["settings"], want);

  // a new start of the program reads them back
  App again(AppDevices{first.devices.InputFactory(), first.devices.OutputFactory(), nullptr}, file);
  again.startup(&first.ctx);
  const json got = again.GetSettings();
  EXPECT_EQ(got["settings"], want);
  EXPECT_TRUE(got["problem"].is_null());

  // a damaged file: the defaults, and the problem once
  { std::ofstream(file) << "{ not json"; }
  App damaged(AppDevices{first.devices.InputFactory(), first.devices.OutputFactory(), nullptr}, file);
  damaged.startup(&first.ctx);
  const json once = damaged.GetSettings();
  EXPECT_EQ(once["settings"], json::object());
  ASSERT_TRUE(once["problem"].is_string());
  EXPECT_NE(once["problem"].get<std::string>().find("not valid JSON"), std::string::npos);
  EXPECT_TRUE(damaged.GetSettings()["problem"].is_null());
}

// The page's push-to-talk key reaches the window, and the window's refusal the page.
TEST_F(AppTest, ThePushToTalkKeyReachesTheWindow) {
  Member m;
  EXPECT_TRUE(m.Call("SetPushToTalkKey", {"KeyJ"}));
  EXPECT_TRUE(m.Call("SetPushToTalkKey", {""}));
  auto refused = m.Call("SetPushToTalkKey", {"Refused"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "another program holds the key Refused outside the window");
  EXPECT_EQ(m.ctx.Keys(), (std::vector<std::string>{"KeyJ", ""}));
}

TEST_F(AppTest, TheLaunchLinkIsTakenOnce) {
  Member m;
  EXPECT_EQ(*m.Call("TakeLaunchLink"), json(nullptr));
  m.app->SetLaunchLink("talvox://join/QX7K2M");
  EXPECT_EQ(*m.Call("TakeLaunchLink"), json("talvox://join/QX7K2M"));
  EXPECT_EQ(*m.Call("TakeLaunchLink"), json(nullptr));
}

TEST_F(AppTest, ALinkReachingTheRunningProgramIsKeptAndAnnounced) {
  Member m;
  m.app->ReceiveLink("talvox://join/ZZ8ZZ8");
  EXPECT_EQ(m.ctx.Payloads("launch_link"), std::vector<json>{json(nullptr)});
  EXPECT_EQ(*m.Call("TakeLaunchLink"), json("talvox://join/ZZ8ZZ8"));
}

TEST_F(AppTest, MembersComingAndGoingAreNotifiedUnlessSwitchedOffOrLeaving) {
  Member m;
  const auto& hooks = m.Hooks();
  using Texts = std::vector<std::string>;
  struct Step {
    std::string name;
    std::function<void()> act;
    Texts want;
  };
  const std::vector<Step> steps = {
      {"a member joins", [&] { hooks.OnPeerJoined("p1", "Bob"); }, {"Bob joined the room"}},
      {"the members already there", [&] { hooks.OnExistingPeers({{"p2", "Cyd"}}); }, {}},
      {"a member leaves", [&] { hooks.OnPeerLeft("p1"); }, {"Bob left the room"}},
      {"the same departure reported again", [&] { hooks.OnPeerLeft("p1"); }, {}},
      {"switched off", [&] { ASSERT_TRUE(m.Call("SaveSettings", {{{"notifications", false}}})); }, {}},
      {"a member joins while switched off", [&] { hooks.OnPeerJoined("p3", "Dee"); }, {}},
      {"switched on again", [&] { ASSERT_TRUE(m.Call("SaveSettings", {{{"notifications", true}}})); }, {}},
      {"a member leaves", [&] { hooks.OnPeerLeft("p3"); }, {"Dee left the room"}},
      {"this member leaves", [&] { m.app->Disconnect(); }, {}},
      {"the departures of its own leaving", [&] { hooks.OnPeerLeft("p2"); }, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    EXPECT_EQ(m.ctx.TakeNotifications(), step.want);
  }
}

TEST_F(AppTest, TheRoomServerComesFromTheEnvironmentThenTheSettings) {
  const std::string shared = SharedServerUrl();
  Member m;
  // the environment names one: it wins over what the page sets
  ASSERT_TRUE(m.Call("SetServerURL", {"ws://127.0.0.1:1/ws"}));
  EXPECT_EQ((*m.Call("GetSettings"))["server"], json({{"url", shared}, {"fromEnvironment", true}, {"local", nullptr}}));
  auto bad = m.Call("SetServerURL", {"http://rooms.example.org"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "the room server address must start with ws:// or wss://");

  // without it, the page's choice is used, and a failure names the server
  unsetenv("TALVOX_SERVER_URL");
  const std::string closed = "ws://127.0.0.1:1/ws";  // nothing listens on port 1
  ASSERT_TRUE(m.Call("SetServerURL", {closed}));
  EXPECT_EQ((*m.Call("GetSettings"))["server"], json({{"url", closed}, {"fromEnvironment", false}, {"local", nullptr}}));
  auto host = m.Call("HostRoom", {"Ada"});
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().Text(), "can't reach server " + closed + ": Connection refused");
  auto join = m.Call("JoinRoom", {"ABCDEF", "Ada"});
  ASSERT_FALSE(join);
  EXPECT_EQ(join.error().Text(), "can't reach server " + closed + ": Connection refused");

  // a remembered server is used from the start
  ASSERT_TRUE(m.Call("SaveSettings", {{{"serverUrl", shared}}}));
  App next(AppDevices{m.devices.InputFactory(), m.devices.OutputFactory(), nullptr}, m.settingsDir / "settings.json");
  next.startup(&m.ctx);
  EXPECT_EQ(next.GetSettings()["server"]["url"], shared);
  auto code = next.HostRoom("Ada");
  EXPECT_TRUE(code) << code.error().Text();
  next.Disconnect();
  setenv("TALVOX_SERVER_URL", shared.c_str(), 1);
}

TEST_F(AppTest, ProbeModeAcceptsOnlyTheThreeModes) {
  Member m;
  for (int mode : {0, 1, 2}) {
    auto r = m.Call("SetProbeMode", {mode});
    ASSERT_TRUE(r) << mode << ": " << r.error().Text();
    EXPECT_EQ(*m.Call("ProbeMode"), json(mode));
  }
  for (json bad : {json(3), json(-1), json(100), json(3.0)}) {
    SCOPED_TRACE(bad.dump());
    auto r = m.Call("SetProbeMode", json::array({bad}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "probe mode must be 0, 1 or 2");
    EXPECT_EQ(*m.Call("ProbeMode"), json(2)) << "a refused mode changes nothing";
  }
}

TEST_F(AppTest, LatencyStatsCrossAsTheAnalysisRecord) {
  Member m;
  auto r = m.Call("GetLatencyStats");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->is_object()) << r->dump();
  for (const char* key : {"FramesJoined", "Stages", "QueueDepth", "EchoRTT", "PerPeerRTT", "VADOnset"}) {
    EXPECT_TRUE(r->contains(key)) << key << " missing in " << r->dump();
  }
  EXPECT_TRUE((*r)["FramesJoined"].is_number_integer());
  // Tables the probe has no figures for yet are null.
  EXPECT_TRUE((*r)["Stages"].is_object() || (*r)["Stages"].is_null()) << r->dump();
  EXPECT_TRUE((*r)["PerPeerRTT"].is_object() || (*r)["PerPeerRTT"].is_null()) << r->dump();
  for (const char* key : {"N", "P50", "P95", "P99", "Min", "Max", "MeanNs"}) {
    EXPECT_TRUE((*r)["EchoRTT"][key].is_number_integer()) << key << " in " << (*r)["EchoRTT"].dump();
  }
  // The echo canceller's state beside it: off, no delay, no figure yet.
  EXPECT_EQ((*r)["EchoCanceller"], json({{"Enabled", false}, {"DelayMs", 0.0}, {"ErleDb", nullptr}})) << r->dump();
  ASSERT_TRUE(m.Call("SetAECEnabled", {true}));
  EXPECT_EQ((*m.Call("GetLatencyStats"))["EchoCanceller"]["Enabled"], json(true));
}

// A missing or failing enumerator resolves with null, never an error; a
// working one gives the devices with the page's keys.
TEST_F(AppTest, DeviceListsResolveWithNullWhenTheyCannotBeRead) {
  struct Case {
    std::string name;
    std::shared_ptr<engine::DeviceManager> manager;
    json inputs, outputs;
  };
  const std::vector<Case> cases = {
      {"missing", nullptr, nullptr, nullptr},
      {"failing", std::make_shared<FakeDeviceManager>(true), nullptr, nullptr},
      {"working", std::make_shared<FakeDeviceManager>(false),
       json::parse(R"([{"id":"6d6963","name":"Test Mic","isDefault":true},
                       {"id":"75736221","name":"USB \"Headset\"","isDefault":false}])"),
       json::parse(R"([{"id":"73706b","name":"Test Speaker","isDefault":true}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Member m(c.manager);
    auto in = m.Call("ListInputDevices");
    auto out = m.Call("ListOutputDevices");
    ASSERT_TRUE(in) << in.error().Text();
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*in, c.inputs);
    EXPECT_EQ(*out, c.outputs);
  }
}

// ---- the event handlers, called as the engine calls them ----

TEST_F(AppTest, EventPayloadsAreExactlyThePagesJson) {
  Member m;
  const auto& hooks = m.Hooks();
  struct Case {
    std::string name;
    std::function<void()> fire;
    std::string event;
    std::string payload;  // exact JSON text
  };
  const std::vector<Case> cases = {
      {"self info", [&] { hooks.OnSelfInfo("p-self", "Ann"); }, "self_info",
       R"({"nickname":"Ann","peer_id":"p-self"})"},
      {"peer joined", [&] { hooks.OnPeerJoined("p1", "Bob"); }, "peer_joined",
       R"({"nickname":"Bob","peer_id":"p1"})"},
      {"peer left", [&] { hooks.OnPeerLeft("p1"); }, "peer_left", R"({"peer_id":"p1"})"},
      {"existing peers in order",
       [&] { hooks.OnExistingPeers({{"p9", "Zed"}, {"p2", "Cat"}}); }, "existing_peers",
       R"([{"id":"p9","nickname":"Zed"},{"id":"p2","nickname":"Cat"}])"},
      {"existing peers of an empty room", [&] { hooks.OnExistingPeers({}); }, "existing_peers", "[]"},
      {"audio levels", [&] { hooks.OnAudioLevels({{"p-self", 0.25}, {"p9", 0.0}}); }, "audio_levels",
       R"({"p-self":0.25,"p9":0.0})"},
      {"no levels", [&] { hooks.OnAudioLevels({}); }, "audio_levels", "{}"},
      {"reconnecting", [&] { hooks.OnReconnecting(2, 3); }, "reconnecting", R"({"attempt":2,"maxAttempts":3})"},
      {"reconnected", [&] { hooks.OnReconnected(); }, "reconnected", "null"},
      {"disconnected", [&] { hooks.OnDisconnected(); }, "disconnected", "null"},
      {"server unreachable", [&] { hooks.OnReconnecting(4, 0); }, "reconnecting", R"({"attempt":4,"maxAttempts":0})"},
      {"peer silent", [&] { hooks.OnPeerReconnecting("p1"); }, "peer_reconnecting", R"({"peer_id":"p1"})"},
      {"peer back", [&] { hooks.OnPeerReconnected("p1"); }, "peer_reconnected", R"({"peer_id":"p1"})"},
      {"session ended", [&] { hooks.OnSessionEnded("lost the room server"); }, "session_ended",
       R"({"reason":"lost the room server"})"},
      {"devices changed", [&] { hooks.OnDevicesChanged(false, false); }, "devices_changed",
       R"({"inputLost":false,"outputLost":false})"},
      {"chosen speakers gone", [&] { hooks.OnDevicesChanged(false, true); }, "devices_changed",
       R"({"inputLost":false,"outputLost":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.ctx.Clear();
    c.fire();
    auto events = m.ctx.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, c.event);
    EXPECT_EQ(events[0].payload.dump(), c.payload);
    if (c.event == "reconnecting") {
      // Integers stay integers for the page.
      EXPECT_TRUE(events[0].payload["attempt"].is_number_integer());
      EXPECT_TRUE(events[0].payload["maxAttempts"].is_number_integer());
    }
  }
}

TEST_F(AppTest, NicknameTableFollowsTheNotifications) {
  Member m;
  const auto& hooks = m.Hooks();
  EXPECT_EQ(m.PeerInfos(), json::object());

  hooks.OnExistingPeers({{"p1", "Ann"}, {"p2", "Bob"}});
  hooks.OnSelfInfo("me", "Cat");  // the local user is never entered
  EXPECT_EQ(m.PeerInfos(), json({{"p1", "Ann"}, {"p2", "Bob"}}));

  // Announced again: one entry, the last nickname.
  hooks.OnPeerJoined("p1", "Annie");
  hooks.OnExistingPeers({{"p2", "Bobby"}});
  EXPECT_EQ(m.PeerInfos(), json({{"p1", "Annie"}, {"p2", "Bobby"}}));

  // Left twice (server notice and connection close): the second removal is
  // harmless and its event is still emitted.
  hooks.OnPeerLeft("p1");
  hooks.OnPeerLeft("p1");
  EXPECT_EQ(m.PeerInfos(), json({{"p2", "Bobby"}}));
  auto left = m.ctx.Payloads("peer_left");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], PeerLeft("p1"));
  EXPECT_EQ(left[1], PeerLeft("p1"));
  // A peer never seen leaves without harm too.
  hooks.OnPeerLeft("ghost");
  EXPECT_EQ(m.ctx.Count("peer_left"), 3u);
  EXPECT_EQ(m.PeerInfos(), json({{"p2", "Bobby"}}));
}

// The end of a session empties the nickname table: a member of the last
// room never shows up in the next one.
TEST_F(AppTest, SessionEndForgetsTheNicknames) {
  Member m;
  m.Hooks().OnExistingPeers({{"p1", "Ann"}, {"p2", "Bob"}});
  m.Hooks().OnDisconnected();
  EXPECT_EQ(m.PeerInfos(), json::object());
  m.Hooks().OnPeerJoined("p3", "Cat");
  EXPECT_EQ(m.PeerInfos(), json({{"p3", "Cat"}}));
}

TEST_F(AppTest, PeerInfosIsACopy) {
  Member m;
  m.Hooks().OnPeerJoined("p1", "Ann");
  auto copy = m.app->GetPeerInfos();
  copy["p1"] = "Mallory";
  copy["p2"] = "Eve";
  copy.erase("p1");
  json page = m.PeerInfos();
  page["p3"] = "Trent";
  EXPECT_EQ(m.app->GetPeerInfos(), (std::map<std::string, std::string>{{"p1", "Ann"}}));
  EXPECT_EQ(m.PeerInfos(), json({{"p1", "Ann"}}));
}

// The existing-peers handler runs inside JoinRoom with the engine mutex held:
// the handlers and GetPeerInfos must finish without it, also while other
// threads read and write the table.
TEST_F(AppTest, HandlersAndPeerInfosNeverWaitForTheEngine) {
  Member m;
  const auto& hooks = m.Hooks();
  std::unique_lock engineLock = engine::EngineTestAccess::HoldSessionLock(m.Engine());
  auto run = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        const std::string id = "p" + std::to_string(t);
        for (int i = 0; i < 200; ++i) {
          hooks.OnExistingPeers({{id, "n" + std::to_string(i)}});
          hooks.OnPeerJoined(id, "j" + std::to_string(i));
          (void)m.Call("GetPeerInfos");
          hooks.OnPeerLeft(id);
        }
        hooks.OnPeerJoined(id, "last");
      });
    }
    for (auto& th : threads) th.join();
  });
  const bool finished = run.wait_for(30s) == std::future_status::ready;
  engineLock.unlock();
  run.wait();
  ASSERT_TRUE(finished) << "a handler or GetPeerInfos waited for the engine mutex";
  EXPECT_EQ(m.PeerInfos(), json({{"p0", "last"}, {"p1", "last"}, {"p2", "last"}, {"p3", "last"}}));
  EXPECT_EQ(m.ctx.Count("peer_left"), 800u);
}

// ---- the room server inside the program ----

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(AppTest, TheLocalServerHostsRoomsOthersJoinAndStopsGivingBackTheServer) {
  ScopedEnv address("TALVOX_LOCAL_SERVER_ADDRESS", "127.0.0.1");
  ScopedEnv port("TALVOX_LOCAL_SERVER_PORT", "0");
  Member a;
  auto on = a.Call("SetLocalServer", {true});
  ASSERT_TRUE(on) << on.error().Text();
  const std::string url = (*on)["url"].get<std::string>();
  EXPECT_TRUE(url.starts_with("ws://127.0.0.1:") && url.ends_with("/ws")) << url;
  EXPECT_NE(url, SharedServerUrl());
  EXPECT_EQ(*on, json({{"url", url}, {"fromEnvironment", false}, {"local", url}}));
  EXPECT_EQ((*a.Call("GetSettings"))["server"], *on);
  EXPECT_EQ(*a.Call("SetLocalServer", {true}), *on) << "switching on twice keeps the one server";

  auto code = a.Call("HostRoom", {"Ann"});
  ASSERT_TRUE(code) << code.error().Text();
  {
    // A member dialling the local server finds the room.
    Member b(nullptr, url);
    auto joined = b.Call("JoinRoom", {*code, "Bob"});
    ASSERT_TRUE(joined) << joined.error().Text();
    ASSERT_TRUE(a.ctx.WaitFor("peer_joined", SelfInfo(b.PeerID(), "Bob")));
  }
  setenv("TALVOX_SERVER_URL", SharedServerUrl().c_str(), 1);
  a.Call("Disconnect");

  auto off = a.Call("SetLocalServer", {false});
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_EQ(*off, json({{"url", SharedServerUrl()}, {"fromEnvironment", true}, {"local", nullptr}}));
  // The port is given up with it: nothing answers there any more.
  Member c(nullptr, url);
  auto refused = c.Call("HostRoom", {"Cyd"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("can't reach server " + url)) << refused.error().Text();
}

TEST_F(AppTest, TheLocalServerSaysWhyItCannotStart) {
  // A port another program listens on.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string taken = std::to_string(ntohs(sa.sin_port));

  struct Case {
    std::string address;  // empty: the computer's own
    std::string port;
    std::string error;    // empty: starts
  };
  // The test runs in a network namespace of its own, with only loopback:
  // there, the computer has no network address to offer.
  const bool onlyLoopback = !LocalRoomServer::NetworkAddress();
  std::vector<Case> cases = {
      {"127.0.0.1", taken, "port " + taken + " is in use on 127.0.0.1 by another program"},
      {"198.18.0.77", "0", "the address 198.18.0.77 is not this computer's"},
      {"127.0.0.1", "http", "TALVOX_LOCAL_SERVER_PORT must be a port number, not \"http\""},
  };
  if (onlyLoopback) cases.push_back({"", "0", "no network address found: this computer is on no local network"});
  Member m;
  const json before = (*m.Call("GetSettings"))["server"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " " + c.port);
    std::optional<ScopedEnv> address;
    if (!c.address.empty()) address.emplace("TALVOX_LOCAL_SERVER_ADDRESS", c.address);
    else unsetenv("TALVOX_LOCAL_SERVER_ADDRESS");
    ScopedEnv port("TALVOX_LOCAL_SERVER_PORT", c.port);
    auto r = m.Call("SetLocalServer", {true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    // Nothing changed: the server in use is the one before.
    EXPECT_EQ((*m.Call("GetSettings"))["server"], before);
  }
  close(holder);
}

// ---- sessions against the real room server ----

TEST_F(AppTest, HostAndJoinEmitTheirEventsBeforeResolving) {
  Member a, b;
  auto code = a.Call("HostRoom", {"Ann"});
  ASSERT_TRUE(code) << code.error().Text();
  ASSERT_TRUE(code->is_string()) << code->dump();
  EXPECT_EQ(code->get<std::string>().size(), 6u);
  const std::string aID = a.PeerID();
  ASSERT_FALSE(aID.empty());
  {
    // Hosting: self_info only, already there when the call resolves.
    auto events = a.ctx.SessionEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "self_info");
    EXPECT_EQ(events[0].payload, SelfInfo(aID, "Ann"));
  }

  auto joined = b.Call("JoinRoom", {*code, "Bob"});
  ASSERT_TRUE(joined) << joined.error().Text();
  EXPECT_EQ(*joined, nullptr);
  const std::string bID = b.PeerID();
  ASSERT_FALSE(bID.empty());
  EXPECT_NE(aID, bID);
  {
    // Joining: self_info, then the members already there, before resolving.
    auto events = b.ctx.SessionEvents();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].name, "self_info");
    EXPECT_EQ(events[0].payload, SelfInfo(bID, "Bob"));
    EXPECT_EQ(events[1].name, "existing_peers");
    EXPECT_EQ(events[1].payload, json::parse(R"([{"id":")" + aID + R"(","nickname":"Ann"}])"));
  }
  EXPECT_EQ(b.PeerInfos(), json({{aID, "Ann"}}));

  ASSERT_TRUE(a.ctx.WaitFor("peer_joined", SelfInfo(bID, "Bob")));
  EXPECT_EQ(a.PeerInfos(), json({{bID, "Bob"}}));
  EXPECT_EQ(a.ctx.Count("existing_peers"), 0u);

  // Levels: an object of numbers that includes the local user.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& p : a.ctx.Payloads("audio_levels")) {
          if (p.is_object() && p.contains(aID)) return true;
        }
        return false;
      },
      kEventWait));
  for (const auto& p : a.ctx.Payloads("audio_levels")) {
    ASSERT_TRUE(p.is_object()) << p.dump();
    for (const auto& [id, level] : p.items()) {
      EXPECT_TRUE(level.is_number()) << id << ": " << level.dump();
    }
  }

  // Joining a room that does not exist fails with the engine's text.
  Member c;
  auto refused = c.Call("JoinRoom", {"ZZZZZZ", "Cat"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "room not found");
  EXPECT_EQ(c.ctx.SessionEvents().size(), 0u);
}

TEST_F(AppTest, LiveControlsReachTheSessionsDevices) {
  Member a, b;
  auto code = a.Call("HostRoom", {"Ann"});
  ASSERT_TRUE(code) << code.error().Text();
  ASSERT_TRUE(b.Call("JoinRoom", {*code, "Bob"}));
  const std::string aID = a.PeerID();
  const std::string bID = b.PeerID();

  auto input = a.devices.LastInput();
  auto output = a.devices.LastOutput();
  ASSERT_TRUE(input && output);
  ASSERT_TRUE(a.Call("SetMuted", {true}));
  ASSERT_TRUE(a.Call("SetMicVolume", {0.5}));
  ASSERT_TRUE(a.Call("SetVolume", {0.25}));
  EXPECT_TRUE(input->Muted());
  EXPECT_EQ(input->Volume(), 0.5);
  EXPECT_EQ(output->Volume(), 0.25);

  // Latencies in a session: an object keyed by connected peers.
  // Latencies in a session: an object keyed by connected peers, once the
  // first round trip is measured (on b, whose microphone sends).
  ASSERT_TRUE(WaitUntil([&] { return a.ConnectedPeers() == 1 && b.ConnectedPeers() == 1; }, kConnectWait));
  json lat;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto r = b.Call("GetPeerLatencies");
        if (!r || !r->is_object() || r->empty()) return false;
        lat = *r;
        return true;
      },
      kConnectWait));
  ASSERT_EQ(lat.size(), 1u) << lat.dump();
  ASSERT_TRUE(lat.contains(aID)) << lat.dump();
  ASSERT_TRUE(lat[aID].is_number()) << lat.dump();
  EXPECT_GT(lat[aID].get<double>(), 0.0);

  // A device change reopens both devices with the chosen id, keeping the
  // remembered settings.
  ASSERT_TRUE(a.Call("SetInputDevice", {"6d6963"}));
  ASSERT_TRUE(WaitUntil([&] { return a.devices.LastInput() != input; }, kEventWait));
  EXPECT_TRUE(input->Closed());
  EXPECT_EQ(a.devices.LastInput()->DeviceID(), "6d6963");
  EXPECT_TRUE(a.devices.LastInput()->Muted());
  EXPECT_EQ(a.devices.LastOutput()->Volume(), 0.25);

  // The engine's device errors pass through unchanged.
  auto cfg = a.devices.GetConfig();
  cfg.failOpenOutput = true;
  a.devices.SetConfig(cfg);
  auto failed = a.Call("SetOutputDevice", {"73706b"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "audio output not available");
  cfg.failOpenOutput = false;
  a.devices.SetConfig(cfg);
  ASSERT_TRUE(a.Call("SetOutputDevice", {""}));
  EXPECT_EQ(a.devices.LastOutput()->DeviceID(), "");

  // Outside the session again: latencies are null.
  ASSERT_TRUE(a.Call("Disconnect"));
  auto after = a.Call("GetPeerLatencies");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, nullptr);
  (void)aID;
}

TEST_F(AppTest, DisconnectReportsEveryPeerAndEndsOnce) {
  Member a, b, c;
  auto code = a.Call("HostRoom", {"Ann"});
  ASSERT_TRUE(code) << code.error().Text();
  ASSERT_TRUE(b.Call("JoinRoom", {*code, "Bob"}));
  ASSERT_TRUE(c.Call("JoinRoom", {*code, "Cat"}));
  const std::string aID = a.PeerID(), bID = b.PeerID(), cID = c.PeerID();
  ASSERT_TRUE(WaitUntil([&] { return a.ConnectedPeers() == 2 && b.ConnectedPeers() == 2 && c.ConnectedPeers() == 2; },
                        kConnectWait))
      << a.ConnectedPeers() << " " << b.ConnectedPeers() << " " << c.ConnectedPeers();
  EXPECT_EQ(a.PeerInfos(), json({{bID, "Bob"}, {cID, "Cat"}}));
  EXPECT_EQ(c.ctx.Payloads("existing_peers").at(0),
            json::parse(R"([{"id":")" + aID + R"(","nickname":"Ann"},{"id":")" + bID + R"(","nickname":"Bob"}])"));

  // The user leaves twice in a row: one peer_left per closed connection, one
  // "disconnected".
  ASSERT_TRUE(a.Call("Disconnect"));
  ASSERT_TRUE(a.Call("Disconnect"));
  EXPECT_TRUE(a.ctx.WaitFor("peer_left", PeerLeft(bID)));
  EXPECT_TRUE(a.ctx.WaitFor("peer_left", PeerLeft(cID)));
  ASSERT_TRUE(a.ctx.WaitFor("disconnected", nullptr));
  EXPECT_EQ(a.PeerInfos(), json::object());
  EXPECT_EQ(a.devices.OpenCount(), 0);

  // The others hear of it, possibly twice (server notice and connection
  // close); the table stays right.
  ASSERT_TRUE(b.ctx.WaitFor("peer_left", PeerLeft(aID)));
  ASSERT_TRUE(c.ctx.WaitFor("peer_left", PeerLeft(aID)));
  EXPECT_TRUE(WaitUntil([&] { return b.PeerInfos() == json({{cID, "Cat"}}); }, kEventWait)) << b.PeerInfos().dump();
  EXPECT_TRUE(WaitUntil([&] { return c.PeerInfos() == json({{bID, "Bob"}}); }, kEventWait)) << c.PeerInfos().dump();
  for (const auto& p : b.ctx.Payloads("peer_left")) EXPECT_EQ(p, PeerLeft(aID));
  EXPECT_EQ(b.ctx.Count("disconnected"), 0u);

  // Same App, new session: a fresh room and a fresh self_info.
  a.ctx.Clear();
  auto again = a.Call("HostRoom", {"Ann2"});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_NE(*again, *code);
  ASSERT_EQ(a.ctx.SessionEvents().size(), 1u);
  EXPECT_EQ(a.ctx.SessionEvents()[0].payload, SelfInfo(a.PeerID(), "Ann2"));
  EXPECT_EQ(a.PeerInfos(), json::object());
  ASSERT_TRUE(a.Call("Disconnect"));
  ASSERT_TRUE(a.ctx.WaitFor("disconnected", nullptr));

  // Only now, long after the first teardown: still exactly one
  // "disconnected" per session.
  for (Member* m : {&b, &c}) ASSERT_TRUE(m->Call("Disconnect"));
  ASSERT_TRUE(b.ctx.WaitFor("disconnected", nullptr));
  ASSERT_TRUE(c.ctx.WaitFor("disconnected", nullptr));
  EXPECT_EQ(a.ctx.Count("disconnected"), 1u);
  EXPECT_EQ(b.ctx.Count("disconnected"), 1u);
  EXPECT_EQ(c.ctx.Count("disconnected"), 1u);
}

// The room server goes away and comes back on the same port: "reconnecting"
// with the attempt (and 0: no fixed maximum), then "reconnected" with null.
// Gone for good: attempts until the retry budget is spent, then
// "session_ended" with the reason and one "disconnected"; the session is
// torn down by itself.
TEST_F(AppTest, LosingTheServerReportsReconnectionAndTheEnd) {
  auto server = testing::TestServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  const uint16_t port = (*server)->Port();
  Member a(nullptr, (*server)->Url());
  engine::EngineTestAccess::SetRedialTiming(a.Engine(), {std::chrono::milliseconds(500), std::chrono::milliseconds(2000),
                                                         std::chrono::milliseconds(3000)});
  auto code = a.Call("HostRoom", {"Ann"});
  ASSERT_TRUE(code) << code.error().Text();

  (*server)->Kill();
  ASSERT_TRUE(a.ctx.WaitFor("reconnecting", json{{"attempt", 1}, {"maxAttempts", 0}}));
  auto back = testing::TestServer::StartOnPort(port);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_TRUE(a.ctx.WaitFor("reconnected", nullptr, 30s));
  EXPECT_EQ(a.ctx.Count("disconnected"), 0u);
  for (const auto& p : a.ctx.Payloads("reconnecting")) {
    EXPECT_EQ(p["maxAttempts"], json(0));
    EXPECT_TRUE(p["attempt"].is_number_integer());
  }

  // Now for good.
  (*back)->Kill();
  ASSERT_TRUE(a.ctx.WaitFor("disconnected", nullptr, 60s));
  EXPECT_EQ(a.ctx.Payloads("session_ended"), (std::vector<json>{json{{"reason", "lost the room server"}}}));
  EXPECT_EQ(a.devices.OpenCount(), 0);
  ASSERT_TRUE(a.Call("Disconnect"));
  EXPECT_EQ(a.ctx.Count("disconnected"), 1u);
}

}  // namespace
}  // namespace talvox::shell
