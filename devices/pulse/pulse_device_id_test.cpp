#include "devices/pulse/pulse_device_id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvox::devices::pulse {
namespace {

TEST(PulseDeviceID, FormatsNameAsLowerCaseHex) {
  EXPECT_EQ(formatPulseDeviceID("AB"), "4142");
  EXPECT_EQ(formatPulseDeviceID("alsa_output.pci-0000_00_1f.3.analog-stereo"),
            "616c73615f6f75747075742e7063692d303030305f30305f31662e332e616e616c6f672d73746572656f");
  EXPECT_EQ(formatPulseDeviceID(std::string("\xff\x0a", 2)), "ff0a");
  EXPECT_EQ(formatPulseDeviceID(""), "00");
}

TEST(PulseDeviceID, ParsesTextsAsNameOrDefault) {
  struct Case {
    std::string id;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"", std::nullopt},                  // empty: default
      {"41x2", std::nullopt},              // not a hexadecimal digit
      {"414", std::nullopt},               // odd number of digits
      {" 4142", std::nullopt},             // blank is not a digit
      {"00", std::nullopt},                // all-zero identifier
      {"0041", std::nullopt},              // the name ends at the first zero byte
      {"4142", "AB"},                      // lower case
      {"6B6C", "kl"},                      // upper case
      {"6b6C", "kl"},                      // mixed
      {"41420000", "AB"},                  // trailing zero bytes dropped
      {"737063", "spc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsePulseDeviceID(c.id), c.name) << "id \"" << c.id << "\"";
  }
}

TEST(PulseDeviceID, LongTextUsesFirst256Bytes) {
  std::string id;
  for (int i = 0; i < 300; ++i) id += "61";  // 600 digits of 'a'
  const auto name = parsePulseDeviceID(id);
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, std::string(256, 'a'));
}

TEST(PulseDeviceID, RoundTripsDeviceNames) {
  for (const std::string& name : std::vector<std::string>{"spk", "mic.monitor", "alsa_input.usb-0d8c_C-Media-00.mono-fallback",
                                 std::string(256, 'z')}) {
    EXPECT_EQ(parsePulseDeviceID(formatPulseDeviceID(name)), name);
  }
}

}  // namespace
}  // namespace talvox::devices::pulse
