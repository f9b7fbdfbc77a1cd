// The sound server going away mid-stream: nothing crashes or hangs, the
// adapters report errors, and a new server serves new devices again. This
// program starts (and kills) servers of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "devices/pulse/pulse_device_manager.h"
#include "devices/pulse/pulse_input.h"
#include "devices/pulse/pulse_output.h"
#include "tests/support/child_process.h"
#include "tests/support/frame_log.h"
#include "tests/support/private_pulse_server.h"
#include "tests/support/wait_until.h"

namespace talvox::devices::pulse {
namespace {

using namespace std::chrono_literals;
using testing::PrivatePulseServer;

constexpr auto kWait = 30s;       // bounds a failing run only
constexpr auto kHangBound = 15s;  // longer than any wait Stop or Close may do

class PulseServerLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* server = std::getenv("PULSE_SERVER");
    if (server == nullptr || *server == '\0') {
      GTEST_SKIP() << "PULSE_SERVER is not set: this test runs where the test command provides "
                      "PulseAudio (it starts servers of its own)";
    }
  }

  // Starts a private server and points the adapters at it. Only called while
  // no adapter threads run, as setenv requires.
  std::unique_ptr<PrivatePulseServer> StartServer() {
    auto s = PrivatePulseServer::Start();
    EXPECT_TRUE(s) << s.error().Text();
    if (!s) return nullptr;
    setenv("PULSE_SERVER", (*s)->Address().c_str(), 1);
    return std::move(*s);
  }

  template <class F>
  static std::chrono::steady_clock::duration timed(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::steady_clock::now() - t0;
  }
};

TEST_F(PulseServerLossTest, KilledServerStopsDevicesWithoutCrashOrHang) {
  auto server = StartServer();
  ASSERT_TRUE(server);

  auto in = NewPulseInput("");
  ASSERT_TRUE(in) << in.error().Text();
  auto out = NewPulseOutput("");
  ASSERT_TRUE(out) << out.error().Text();
  testing::FrameLog captured;
  std::atomic<int> played{0};
  (*in)->SetOnFrame([&](std::span<uint8_t> f) { captured.Add(f); });
  (*out)->SetOnNeedData([&](uint32_t, std::span<uint8_t>) -> size_t {
    ++played;
    return 0;
  });
  ASSERT_TRUE((*in)->Start());
  ASSERT_TRUE((*out)->Start());
  ASSERT_TRUE(captured.WaitCalls(5, kWait));

  // The devices notice the loss on their own and fall silent: no call for a
  // while (a running device makes fifteen in this window), then none in a
  // second such window.
  server->Kill();
  const auto calls = [&] { return static_cast<uint64_t>(captured.Calls()) + static_cast<uint64_t>(played.load()); };
  EXPECT_TRUE(talvox::testing::WaitUntilSteady(calls, 300ms, kWait)) << "the devices went on without a server";
  const std::size_t capturedAfterKill = captured.Calls();
  const int playedAfterKill = played.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(captured.Calls(), capturedAfterKill) << "capture went on without a server";
  EXPECT_EQ(played.load(), playedAfterKill) << "playback went on without a server";

  // Stop may report the loss or not; it must return either way (how long it
  // takes is a benchmark figure, the bound here only catches a hang).
  EXPECT_LT(timed([&] { (void)(*in)->Stop(); }), kHangBound);
  EXPECT_LT(timed([&] { (void)(*out)->Stop(); }), kHangBound);
  auto restartIn = (*in)->Start();
  auto restartOut = (*out)->Start();
  ASSERT_FALSE(restartIn);
  ASSERT_FALSE(restartOut);
  EXPECT_FALSE(restartIn.error().Text().empty());
  EXPECT_FALSE(restartOut.error().Text().empty());
  EXPECT_LT(timed([&] { (*in)->Close(); }), kHangBound);
  EXPECT_LT(timed([&] { (*out)->Close(); }), kHangBound);

  // Without a server, opening and listing fail with the context's error.
  for (const auto& err : {NewPulseInput("").error(), Error(NewPulseOutput("").error()),
                          PulseDeviceManager().ListInputDevices().error()}) {
    EXPECT_TRUE(err.Text().starts_with("initializing audio context: ")) << err.Text();
  }

  // The next session on a server that is back works again.
  server.reset();
  auto again = StartServer();
  ASSERT_TRUE(again);
  auto in2 = NewPulseInput("");
  ASSERT_TRUE(in2) << in2.error().Text();
  testing::FrameLog captured2;
  (*in2)->SetOnFrame([&](std::span<uint8_t> f) { captured2.Add(f); });
  ASSERT_TRUE((*in2)->Start());
  EXPECT_TRUE(captured2.WaitCalls(5, kWait));
  EXPECT_TRUE((*in2)->Stop());
  (*in2)->Close();
}

// The device watcher outlives a restart of the sound server: it connects
// again by itself and reports devices coming and going as before.
TEST_F(PulseServerLossTest, DeviceWatcherConnectsAgainAfterTheServerRestarts) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  testing::ChildProcess::Options pactl;
  pactl.env = {{"PULSE_SERVER", server->Address()}};
  auto loadSink = [&](const std::string& name) {
    auto r = testing::ChildProcess::Run({"pactl", "load-module", "module-null-sink", "sink_name=" + name}, pactl);
    EXPECT_TRUE(r) << r.error().Text();
  };

  auto manager = std::make_unique<PulseDeviceManager>();
  std::atomic<int> reports{0};
  manager->SetOnChange([&](const engine::DeviceEvent&) { ++reports; });
  loadSink("before");
  ASSERT_TRUE(talvox::testing::WaitUntil([&] { return reports.load() >= 1; }, kWait)) << "no report before the restart";

  // Restarted: the watcher is back on its own and says so with a report,
  // then reports what changes on the new server.
  const int beforeRestart = reports.load();
  ASSERT_TRUE(server->Restart());
  ASSERT_TRUE(talvox::testing::WaitUntil([&] { return reports.load() > beforeRestart; }, kWait))
      << "no report after the server came back";
  const int afterRestart = reports.load();
  loadSink("after");
  EXPECT_TRUE(talvox::testing::WaitUntil([&] { return reports.load() > afterRestart; }, kWait))
      << "a device added after the restart went unreported";

  // Gone for good: the watcher keeps trying, and stopping it never hangs.
  server->Kill();
  EXPECT_LT(timed([&] { manager.reset(); }), kHangBound);
}

}  // namespace
}  // namespace talvox::devices::pulse
