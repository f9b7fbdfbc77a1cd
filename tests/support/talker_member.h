#pragma once

// The set-up every call member of the cross-module tests shares: fake devices
// whose microphone is a Talker, and engine options that open them. Each test
// adds its own callbacks and settings to the options before it builds the
// engine.

#include <cstdint>
#include <span>
#include <string>

#include "devices/fake/fake_devices.h"
#include "engine/options.h"
#include "tests/support/speech.h"

namespace talvox::testing {

// Points `devices` at `talker` and returns options that open them on `url`.
// Both must outlive the engine built from the options.
inline engine::Options TalkerOptions(const std::string& url, devices::fake::FakeDevices& devices, Talker& talker) {
  devices::fake::FakeDevices::Config cfg;
  cfg.source = [&talker](uint64_t, std::span<int16_t> s) { talker.Fill(s); };
  devices.SetConfig(cfg);
  engine::Options o;
  o.ServerURL = url;
  o.CreateAudioInput = devices.InputFactory();
  o.CreateAudioOutput = devices.OutputFactory();
  return o;
}

}  // namespace talvox::testing
