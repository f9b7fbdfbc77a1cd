// Devices that come and go: what the engine does with its device manager's
// reports, on fake devices and a scripted device list.

#include <gtest/gtest.h>

#include <optional>

#include "devices/fake/fake_devices.h"
#include "engine/engine.h"
#include "engine/engine_test_access.h"

namespace talvox::engine {
namespace {

class NoBroadcast : public AudioBroadcaster {
 public:
  void BroadcastAudio(std::span<const uint8_t>) override {}
};

// A device list the test sets, and the listener the engine installs.
class ScriptedDeviceManager : public DeviceManager {
 public:
  Result<std::vector<DeviceInfo>> ListInputDevices() override { return list(inputs); }
  Result<std::vector<DeviceInfo>> ListOutputDevices() override { return list(outputs); }
  void SetOnChange(std::function<void(const DeviceEvent&)> onChange) override { listener = std::move(onChange); }

  // Cases remove entries from these lists by id before the report. In each list, only the first
  // entry has the third field true.
  std::vector<DeviceInfo> inputs{{"6d6963", "Built-in Mic", true}, {"757362", "USB Mic", false}};
  std::vector<DeviceInfo> outputs{{"73706b", "Built-in Speakers", true}, {"686470", "USB Headset", false}};
  bool failListing = false;
  std::function<void(const DeviceEvent&)> listener;

 private:
  Result<std::vector<DeviceInfo>> list(const std::vector<DeviceInfo>& ds) const {
    // Lets a case check that the chosen devices are kept when the manager cannot say what is
    // present.
    if (failListing) return Fail("enumerating devices: Connection refused");
    return ds;
  }
};

// One scenario: the devices chosen, the report, and what must follow. inputLost and outputLost are
// the flags the shell callback must receive, and reopened says whether any new input was opened.
struct Case {
  const char* name;
  bool inSession;
  std::string input, output;              // chosen before the report
  std::vector<std::string> removeIDs;     // devices gone from the lists
  DeviceEvent event;
  bool failListing;
  bool inputLost, outputLost;             // reported
  bool reopened;
  std::string inputAfter, outputAfter;    // opened (in a session) or stored
};

class DeviceChanges : public ::testing::TestWithParam<Case> {};

TEST_P(DeviceChanges, GoneDevicesGiveWayToTheDefaultAndTheDefaultIsFollowed) {
  const Case& c = GetParam();
  auto manager = std::make_shared<ScriptedDeviceManager>();
  devices::fake::FakeDevices devices;
  std::optional<std::pair<bool, bool>> reported;
  Options o;
  o.CreateAudioInput = devices.InputFactory();
  o.CreateAudioOutput = devices.OutputFactory();
  o.DeviceManager = manager;
  // Keeps the flags of the last OnDevicesChanged call; an empty optional afterwards means no
  // report reached the shell.
  o.Callbacks.OnDevicesChanged = [&](bool in, bool out) { reported = std::make_pair(in, out); };
  auto engine = Engine::New({}, o);
  ASSERT_TRUE(manager->listener) << "the engine listens to its device manager";

  if (c.inSession) EngineTestAccess::StandInSession(*engine, std::make_shared<NoBroadcast>(), "me");
  ASSERT_TRUE(engine->SetInputDevice(c.input));
  ASSERT_TRUE(engine->SetOutputDevice(c.output));
  // In a session each setter reopens both devices, so two inputs have been opened by now (one per
  // call); outside a session none have.
  const size_t opened = devices.Inputs().size();
  EXPECT_EQ(opened, c.inSession ? 2u : 0u);

  // Each id is removed from whichever list holds it. The lists share no ids, so only the matching
  // device goes.
  for (const auto& id : c.removeIDs) {
    std::erase_if(manager->inputs, [&](const DeviceInfo& d) { return d.ID == id; });
    std::erase_if(manager->outputs, [&](const DeviceInfo& d) { return d.ID == id; });
  }
  manager->failListing = c.failListing;
  // Calls the engine's listener directly on this thread. The checks below rely on the report being
  // handled before this call returns.
  manager->listener(c.event);

  ASSERT_TRUE(reported.has_value()) << "every report reaches the shell";
  EXPECT_EQ(reported->first, c.inputLost);
  EXPECT_EQ(reported->second, c.outputLost);
  // A reopen shows as more inputs opened than before the report, because both devices reopen
  // together.
  EXPECT_EQ(devices.Inputs().size() > opened, c.reopened);
  if (c.inSession) {
    EXPECT_EQ(devices.LastInput()->DeviceID(), c.inputAfter);
    EXPECT_EQ(devices.LastOutput()->DeviceID(), c.outputAfter);
  }
  // The stored choices must match the expected ids both in and out of a session.
  const auto held = EngineTestAccess::ControlState(*engine);
  EXPECT_EQ(held.inputDevice, c.inputAfter);
  EXPECT_EQ(held.outputDevice, c.outputAfter);
  // Ends the session first, so the restart on the next line runs outside a session.
  ASSERT_TRUE(EngineTestAccess::EndStandInSession(*engine));
  ASSERT_TRUE(engine->SetInputDevice(""));  // closes the devices outside the session
}

const DeviceEvent kNothing{};
const DeviceEvent kNewDefaultMic{true, false};
const DeviceEvent kNewDefaultSpeakers{false, true};

// For example, in AnotherDeviceCameOrWent only a device that was not chosen leaves the lists:
// nothing is lost, nothing reopens, and both choices stay. In
// OutsideASessionOnlyTheChoiceIsForgotten the chosen mic goes, so it is reported lost and its
// choice becomes empty, yet no device opens despite the speaker event.
INSTANTIATE_TEST_SUITE_P(
    Engine, DeviceChanges,
    ::testing::Values(
        Case{"ChosenMicUnplugged", true, "757362", "", {"757362"}, kNothing, false, true, false, true, "", ""},
        Case{"ChosenHeadsetUnplugged", true, "", "686470", {"686470"}, kNothing, false, false, true, true, "", ""},
        Case{"BothUnpluggedAtOnce", true, "757362", "686470", {"757362", "686470"}, kNothing, false, true, true,
             true, "", ""},
        Case{"AnotherDeviceCameOrWent", true, "757362", "686470", {"6d6963"}, kNothing, false, false, false, false,
             "757362", "686470"},
        Case{"NewDefaultSpeakersFollowed", true, "757362", "", {}, kNewDefaultSpeakers, false, false, false, true,
             "757362", ""},
        Case{"NewDefaultMicFollowed", true, "", "686470", {}, kNewDefaultMic, false, false, false, true, "",
             "686470"},
        Case{"NewDefaultIgnoredWhileADeviceIsChosen", true, "757362", "686470", {}, kNewDefaultMic, false, false,
             false, false, "757362", "686470"},
        // A device the manager never lists (a monitor of an output, chosen by
        // id) is not taken for gone when something else changes.
        Case{"UnlistedChosenDevicesStay", true, "6d6f6e", "686470", {"6d6963"}, kNothing, false, false, false,
             false, "6d6f6e", "686470"},
        Case{"ListingFailsChosenDevicesStay", true, "757362", "686470", {}, kNothing, true, false, false, false,
             "757362", "686470"},
        Case{"OutsideASessionOnlyTheChoiceIsForgotten", false, "757362", "", {"757362"}, kNewDefaultSpeakers,
             false, true, false, false, "", ""}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// Destroying the engine must clear the listener it installed, so the manager no longer holds a
// callback into the destroyed engine.
TEST(DeviceChangesLifetime, TheEngineStopsListeningWhenItGoes) {
  auto manager = std::make_shared<ScriptedDeviceManager>();
  Options o;
  o.DeviceManager = manager;
  auto engine = Engine::New({}, o);
  EXPECT_TRUE(manager->listener);
  engine.reset();
  EXPECT_FALSE(manager->listener);
}

}  // namespace
}  // namespace talvox::engine
