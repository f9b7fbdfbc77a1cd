/*
 * Checks the fake devices against the adapters' rules: a paced capture device with volume and
 * mute, a playback device that pads short answers and keeps what it played, and factories that
 * fail to open or start when configured to.
 */
#include "devices/fake/fake_devices.h"

#include <gtest/gtest.h>

namespace talvox::devices::fake {
namespace {

using namespace std::chrono_literals;

TEST(FakeInput, DeliversPacedFramesAndHonoursMuteAndVolume) {
  // A 2 ms period brings frames quickly; the source sets only the first two samples of each frame.
  FakeDevices devices(FakeDevices::Config{
      .inputPeriod = 2ms,
      .source = [](uint64_t, std::span<int16_t> s) {
        s[0] = 3;
        s[1] = -3;
      }});
  auto in = devices.InputFactory()("dev");
  ASSERT_TRUE(in.has_value());
  std::mutex mu;
  std::vector<std::vector<uint8_t>> frames;
  (*in)->SetOnFrame([&](std::span<uint8_t> f) {
    std::lock_guard lk(mu);
    frames.emplace_back(f.begin(), f.end());
  });
  (*in)->SetVolume(0.5);
  ASSERT_TRUE((*in)->Start().has_value());
  ASSERT_TRUE(devices.WaitForInputFrames(3, 2s));
  (*in)->SetMuted(true);
  ASSERT_TRUE((*in)->Stop().has_value());
  const auto delivered = devices.LastInput()->FramesDelivered();
  (*in)->Close();
  EXPECT_EQ(devices.OpenCount(), 0);

  std::lock_guard lk(mu);
  // The count read after Stop must match what the hook collected, so no frame reached the hook
  // after Stop returned.
  EXPECT_EQ(frames.size(), delivered);
  ASSERT_FALSE(frames.empty());
  // One frame is 960 samples of 2 bytes: 1920 bytes.
  ASSERT_EQ(frames[0].size(), 1920u);
  // 3 * 0.5 truncates to 1, -3 * 0.5 to -1.
  EXPECT_EQ(frames[0][0], 1);
  // -1 as a little-endian 16-bit sample is 0xffff, so both bytes are 0xff.
  EXPECT_EQ(frames[0][2], 0xff);
  EXPECT_EQ(frames[0][3], 0xff);
}

TEST(FakeOutput, PadsShortAnswersAndKeepsWhatItPlayed) {
  FakeOutput out("", 0us);
  // Four samples of silence are 8 zero bytes.
  EXPECT_EQ(out.Pull(4), std::vector<uint8_t>(8, 0));  // no hook: silence
  out.SetOnNeedData([](uint32_t, std::span<uint8_t> buf) {
    buf[0] = 0x10;
    buf[1] = 0x00;
    return size_t{2};
  });
  // The hook answers 2 bytes (one sample, 0x0010 = 16) for 3 samples, so the other 4 bytes are
  // padded with zeros.
  auto played = out.Pull(3);
  EXPECT_EQ(played, (std::vector<uint8_t>{0x10, 0, 0, 0, 0, 0}));
  // The first pull's four silent samples come first, then 16, 0, 0.
  EXPECT_EQ(out.Played(), (std::vector<int16_t>{0, 0, 0, 0, 16, 0, 0}));
  EXPECT_EQ(out.PlayedSince(4), (std::vector<int16_t>{16, 0, 0}));
  EXPECT_TRUE(out.PlayedSince(99).empty());
}

TEST(FakeDevices, FactoriesFailOnRequest) {
  FakeDevices devices(FakeDevices::Config{.failOpenInput = true, .failOpenOutput = true});
  EXPECT_FALSE(devices.InputFactory()("").has_value());
  EXPECT_FALSE(devices.OutputFactory()("").has_value());
  // The new config applies to devices opened after it; a failed Start leaves both devices open, so
  // the count is 2.
  devices.SetConfig(FakeDevices::Config{.failStartInput = true, .failStartOutput = true});
  auto in = devices.InputFactory()("a");
  auto out = devices.OutputFactory()("b");
  ASSERT_TRUE(in && out);
  EXPECT_FALSE((*in)->Start().has_value());
  EXPECT_FALSE((*out)->Start().has_value());
  EXPECT_EQ(devices.OpenCount(), 2);
  EXPECT_EQ(devices.LastInput()->DeviceID(), "a");
}

}  // namespace
}  // namespace talvox::devices::fake
