/*
 * Tests device listing against the server named by PULSE_SERVER, and skips when none is set. It
 * checks sink IDs, descriptions and the single default. It checks that no monitor source appears
 * among the inputs. It checks that repeated listing does not stall a capture that is already
 * running.
 */
#include "devices/pulse/pulse_device_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "devices/pulse/pulse_device_id.h"
#include "devices/pulse/pulse_input.h"
#include "tests/support/frame_log.h"

namespace talvox::devices::pulse {
namespace {

using namespace std::chrono_literals;

// The test command's server has the sinks "spk" (default, "TestSpeaker"),
// "mic" and "sinkhole", and the source "micsrc" (default, "TestMic"); other
// tests may add null sinks of their own meanwhile.
class PulseDeviceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* server = std::getenv("PULSE_SERVER");
    // An empty value counts as unset.
    if (server == nullptr || *server == '\0') {
      GTEST_SKIP() << "PULSE_SERVER is not set: these tests need a PulseAudio server "
                      "(scripts/test starts one)";
    }
  }

  // Looks up by hex ID, so each lookup also checks formatPulseDeviceID; nullptr when absent.
  static const engine::DeviceInfo* find(const std::vector<engine::DeviceInfo>& ds,
                                        const std::string& name) {
    const std::string id = formatPulseDeviceID(name);
    auto it = std::find_if(ds.begin(), ds.end(), [&](const auto& d) { return d.ID == id; });
    return it == ds.end() ? nullptr : &*it;
  }
};

TEST_F(PulseDeviceManagerTest, ListsSinksWithHexIdsDescriptionsAndTheDefault) {
  PulseDeviceManager m;
  auto outs = m.ListOutputDevices();
  ASSERT_TRUE(outs) << outs.error().Text();
  const auto* spk = find(*outs, "spk");
  ASSERT_NE(spk, nullptr);
  // The bytes of "spk", 0x73 0x70 0x6b, two digits each.
  EXPECT_EQ(spk->ID, "73706b");
  EXPECT_EQ(spk->Name, "TestSpeaker");
  EXPECT_TRUE(spk->IsDefault);
  ASSERT_NE(find(*outs, "mic"), nullptr);
  ASSERT_NE(find(*outs, "sinkhole"), nullptr);
  EXPECT_FALSE(find(*outs, "mic")->IsDefault);
  // Exactly one default, even when other tests have added null sinks of their own.
  EXPECT_EQ(std::count_if(outs->begin(), outs->end(), [](const auto& d) { return d.IsDefault; }), 1);
}

TEST_F(PulseDeviceManagerTest, ListsSourcesWithoutMonitors) {
  PulseDeviceManager m;
  auto ins = m.ListInputDevices();
  ASSERT_TRUE(ins) << ins.error().Text();
  const auto* mic = find(*ins, "micsrc");
  ASSERT_NE(mic, nullptr);
  EXPECT_EQ(mic->Name, "TestMic");
  EXPECT_TRUE(mic->IsDefault);
  // Every listed ID must parse back to a name, and none may be a monitor.
  for (const auto& d : *ins) {
    const auto name = parsePulseDeviceID(d.ID);
    ASSERT_TRUE(name.has_value()) << d.ID;
    EXPECT_FALSE(name->ends_with(".monitor")) << "monitor listed: " << *name;
  }
  // spk's monitor source exists on the server but must not be listed.
  EXPECT_EQ(find(*ins, "spk.monitor"), nullptr);
}

TEST_F(PulseDeviceManagerTest, ListedIdsOpenAndListingLeavesRunningDevicesAlone) {
  PulseDeviceManager m;
  auto ins = m.ListInputDevices();
  ASSERT_TRUE(ins) << ins.error().Text();
  const auto* mic = find(*ins, "micsrc");
  ASSERT_NE(mic, nullptr);
  // Opening the listed ID shows that IDs produced by listing are accepted by the input adapter.
  auto in = NewPulseInput(mic->ID);
  ASSERT_TRUE(in) << in.error().Text();
  testing::FrameLog log;
  (*in)->SetOnFrame([&](std::span<uint8_t> f) { log.Add(f); });
  ASSERT_TRUE((*in)->Start());
  // Three frames show capture is running before the listing starts.
  ASSERT_TRUE(log.WaitCalls(3, 5s));
  // Five rounds of both listings, each opening and closing a connection of its own.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(m.ListInputDevices());
    ASSERT_TRUE(m.ListOutputDevices());
  }
  const std::size_t after = log.Calls();
  // Ten more frames within two seconds show that listing did not stall capture.
  EXPECT_TRUE(log.WaitCalls(after + 10, 2s)) << "capture stalled by listing";
  EXPECT_TRUE((*in)->Stop());
  (*in)->Close();
}

}  // namespace
}  // namespace talvox::devices::pulse
