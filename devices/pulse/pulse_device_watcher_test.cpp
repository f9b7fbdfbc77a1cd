// Devices that come and go on a real PulseAudio server: the device manager
// reports them, and an engine in a room follows them (a chosen device that
// goes away gives way to the default; a new default is followed). The
// program runs a server of its own, so changing the defaults disturbs no
// other test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "devices/pulse/pulse_device_id.h"
#include "devices/pulse/pulse_device_manager.h"
#include "devices/pulse/pulse_input.h"
#include "devices/pulse/pulse_output.h"
#include "engine/engine.h"
#include "tests/support/test_server.h"
#include "tests/support/child_process.h"
#include "tests/support/null_sink.h"
#include "tests/support/private_pulse_server.h"

namespace talvox::devices::pulse {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::NullSink;
using testing::PrivatePulseServer;

// Generous: it only bounds a failing run on a loaded machine.
constexpr auto kDeadline = 30s;

// Everything reported so far, and waiting for a condition on it.
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<engine::DeviceEvent> events;
  std::vector<std::pair<bool, bool>> lost;  // the engine's OnDevicesChanged
  std::vector<std::string> inputsOpened, outputsOpened;

  template <class F>
  bool WaitFor(F&& pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kDeadline, [&] { return pred(); });
  }
  void Add(auto& list, auto value) {
    {
      std::lock_guard lk(mu);
      list.push_back(std::move(value));
    }
    cv.notify_all();
  }
  size_t EventCount() {
    std::lock_guard lk(mu);
    return events.size();
  }
};

class PulseDeviceWatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* pulse = std::getenv("PULSE_SERVER");
    if (pulse == nullptr || *pulse == '\0') return;
    auto s = PrivatePulseServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s).release();
    // Before any adapter thread runs, as setenv requires.
    setenv("PULSE_SERVER", server_->Address().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) {
      GTEST_SKIP() << "PULSE_SERVER is not set: these tests run where the test command provides "
                      "PulseAudio (they start a server of their own)";
    }
  }

  static bool Listed(PulseDeviceManager& m, bool output, const std::string& name) {
    auto ds = output ? m.ListOutputDevices() : m.ListInputDevices();
    const std::string id = formatPulseDeviceID(name);
    return ds && std::any_of(ds->begin(), ds->end(), [&](const auto& d) { return d.ID == id; });
  }
  static Status Pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = ChildProcess::Run(argv);
    if (!out) return std::unexpected(out.error());
    return {};
  }

  static inline PrivatePulseServer* server_ = nullptr;
};

TEST_F(PulseDeviceWatch, ReportsDevicesComingAndGoingAndNewDefaults) {
  PulseDeviceManager m;
  Reports r;
  m.SetOnChange([&](const engine::DeviceEvent& e) { r.Add(r.events, e); });

  // A sink (and with it its monitor source) comes: reported, and listed by then.
  size_t before = r.EventCount();
  auto sink = NullSink::Load("watch");
  ASSERT_TRUE(sink) << sink.error().Text();
  EXPECT_TRUE(r.WaitFor([&] { return r.events.size() > before; })) << "no report of a new sink";
  EXPECT_TRUE(Listed(m, true, (*sink)->Name()));

  // A source of its own comes and goes.
  before = r.EventCount();
  auto src = ChildProcess::Run({"pactl", "load-module", "module-remap-source", "source_name=watchsrc",
                                "master=" + (*sink)->MonitorName(), "channels=1"});
  ASSERT_TRUE(src) << src.error().Text();
  std::string srcModule = *src;
  while (!srcModule.empty() && srcModule.back() == '\n') srcModule.pop_back();
  EXPECT_TRUE(r.WaitFor([&] { return r.events.size() > before; })) << "no report of a new source";
  EXPECT_TRUE(Listed(m, false, "watchsrc"));

  // New defaults, each reported as what it is.
  struct Step {
    std::vector<std::string> command;
    bool input, output;
  };
  const Step steps[] = {
      {{"set-default-sink", (*sink)->Name()}, false, true},
      {{"set-default-source", "watchsrc"}, true, false},
      {{"set-default-source", "micsrc"}, true, false},
      {{"set-default-sink", "spk"}, false, true},
  };
  for (const auto& step : steps) {
    before = r.EventCount();
    ASSERT_TRUE(Pactl(step.command)) << step.command[1];
    auto changed = [&] {
      for (size_t i = before; i < r.events.size(); ++i) {
        if ((step.input && r.events[i].DefaultInputChanged) || (step.output && r.events[i].DefaultOutputChanged)) {
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(r.WaitFor(changed)) << step.command[0] << " " << step.command[1] << " not reported";
    std::lock_guard lk(r.mu);
    for (size_t i = before; i < r.events.size(); ++i) {
      EXPECT_FALSE(!step.input && r.events[i].DefaultInputChanged) << step.command[1];
      EXPECT_FALSE(!step.output && r.events[i].DefaultOutputChanged) << step.command[1];
    }
  }

  // Both go: reported, and no longer listed.
  before = r.EventCount();
  ASSERT_TRUE(Pactl({"unload-module", srcModule}));
  sink->reset();
  EXPECT_TRUE(r.WaitFor([&] { return r.events.size() > before; })) << "no report of devices gone";
  EXPECT_FALSE(Listed(m, false, "watchsrc"));

  // Once cleared, the handler is never called again: a report still under
  // way would touch `r` after this test ends (AddressSanitizer, ThreadSanitizer).
  m.SetOnChange(nullptr);
  auto again = NullSink::Load("after");
  ASSERT_TRUE(again) << again.error().Text();
}

// A member alone in a room on the private server's devices.
TEST_F(PulseDeviceWatch, AnEngineInARoomFollowsItsDevices) {
  setenv("TALVOX_STUN_URL", "", 1);
  setenv("TALVOX_ICE_ADDRESSES", "127.0.0.1", 1);
  auto rooms = testing::TestServer::Start();
  ASSERT_TRUE(rooms) << rooms.error().Text();
  auto headset = NullSink::Load("headset");
  ASSERT_TRUE(headset) << headset.error().Text();

  Reports r;
  engine::Options o;
  o.ServerURL = (*rooms)->Url();
  o.CreateAudioInput = [&](const std::string& id) {
    r.Add(r.inputsOpened, id);
    return NewPulseInput(id);
  };
  o.CreateAudioOutput = [&](const std::string& id) {
    r.Add(r.outputsOpened, id);
    return NewPulseOutput(id);
  };
  o.DeviceManager = std::make_shared<PulseDeviceManager>();
  o.Callbacks.OnDevicesChanged = [&](bool in, bool out) { r.Add(r.lost, std::make_pair(in, out)); };
  auto eng = engine::Engine::New({}, o);
  ASSERT_TRUE(eng->SetOutputDevice(formatPulseDeviceID((*headset)->Name())));
  auto code = eng->HostRoom("Ann");
  ASSERT_TRUE(code) << code.error().Text();
  {
    std::lock_guard lk(r.mu);
    ASSERT_EQ(r.outputsOpened, std::vector<std::string>{formatPulseDeviceID((*headset)->Name())});
  }

  // The headset is unplugged mid-call: the engine says so and plays on the default.
  headset->reset();
  EXPECT_TRUE(r.WaitFor([&] {
    return std::find(r.lost.begin(), r.lost.end(), std::make_pair(false, true)) != r.lost.end() &&
           r.outputsOpened.size() >= 2 && r.outputsOpened.back().empty();
  })) << "the playback did not move to the default";

  // A new default appears while the default is in use: the engine follows it.
  auto dock = NullSink::Load("dock");
  ASSERT_TRUE(dock) << dock.error().Text();
  size_t opened;
  {
    std::lock_guard lk(r.mu);
    opened = r.outputsOpened.size();
  }
  ASSERT_TRUE(Pactl({"set-default-sink", (*dock)->Name()}));
  EXPECT_TRUE(r.WaitFor([&] { return r.outputsOpened.size() > opened && r.outputsOpened.back().empty(); }))
      << "the engine did not follow the new default";
  // And the sound server shows the new stream on the new default.
  EXPECT_TRUE(r.WaitFor([&] {
    auto out = ChildProcess::Run({"pactl", "list", "short", "sink-inputs"});
    auto sinks = ChildProcess::Run({"pactl", "list", "short", "sinks"});
    if (!out || !sinks) return false;
    // The dock's index is the first column of its line in the sink list.
    std::string index;
    size_t at = sinks->find((*dock)->Name());
    if (at == std::string::npos) return false;
    size_t lineStart = sinks->rfind('\n', at);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    index = sinks->substr(lineStart, sinks->find('\t', lineStart) - lineStart);
    // A sink-input line: index, sink, client, driver, spec; ours comes from protocol-native.
    size_t pos = 0;
    while (pos < out->size()) {
      const size_t end = out->find('\n', pos);
      const std::string line = out->substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? out->size() : end + 1;
      const size_t t1 = line.find('\t');
      if (t1 == std::string::npos) continue;
      const size_t t2 = line.find('\t', t1 + 1);
      if (line.substr(t1 + 1, t2 - t1 - 1) == index && line.find("protocol-native") != std::string::npos) return true;
    }
    return false;
  })) << "no stream of ours plays on the new default";
  ASSERT_TRUE(Pactl({"set-default-sink", "spk"}));
  eng->Disconnect();
  eng.reset();
}

}  // namespace
}  // namespace talvox::devices::pulse
