// Two engines on the PulseAudio server's null devices, a real room server and
// real WebRTC on loopback: a tone played into one member's microphone comes
// out of the other member's speaker.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "devices/pulse/pulse_device_id.h"
#include "devices/pulse/pulse_device_manager.h"
#include "devices/pulse/pulse_input.h"
#include "devices/pulse/pulse_output.h"
#include "engine/engine.h"
#include "tests/support/test_server.h"
#include "tests/support/child_process.h"
#include "tests/support/frame_log.h"
#include "tests/support/null_sink.h"

namespace talvox::devices::pulse {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::NullSink;

constexpr double kPi = 3.14159265358979323846;

// Amplitude (normalised) of the component at hz.
double toneAmplitude(std::span<const int16_t> s, double hz) {
  if (s.empty()) return 0;
  double re = 0, im = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double w = 2 * kPi * hz * static_cast<double>(i) / 48000.0;
    re += s[i] / 32768.0 * std::cos(w);
    im -= s[i] / 32768.0 * std::sin(w);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(s.size());
}

// A member: its own "microphone" and "speaker" null sinks and an engine on
// them.
struct Member {
  Member(const std::string& url, const std::string& tag) {
    auto m = NullSink::Load(tag + "mic");
    auto s = NullSink::Load(tag + "spk");
    if (!m || !s) return;
    mic = std::move(*m);
    spk = std::move(*s);
    engine::Options o;
    o.ServerURL = url;
    o.CreateAudioInput = NewPulseInput;
    o.CreateAudioOutput = NewPulseOutput;
    o.DeviceManager = std::make_shared<PulseDeviceManager>();
    eng = engine::Engine::New({}, o);
    // Outside a session the ids are only stored for the next one.
    (void)eng->SetInputDevice(formatPulseDeviceID(mic->MonitorName()));
    (void)eng->SetOutputDevice(formatPulseDeviceID(spk->Name()));
  }

  // Plays a steady tone into the microphone sink until the member goes.
  void Speak(double hz, const std::filesystem::path& dir) {
    std::vector<int16_t> tone(48000 * 60);
    for (std::size_t i = 0; i < tone.size(); ++i) {
      tone[i] = static_cast<int16_t>(std::lround(6000 * std::sin(2 * kPi * hz * i / 48000.0)));
    }
    const auto bytes = testing::ToBytes(tone);
    const auto file = dir / (mic->Name() + ".raw");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    auto p = ChildProcess::Spawn({"pacat", "-d", mic->Name(), "--raw", "--rate=48000", "--channels=1",
                                  "--format=s16le", file.string()},
                                 {});
    ASSERT_TRUE(p) << p.error().Text();
    player = std::move(*p);
  }

  // One second of what the speaker plays.
  std::vector<int16_t> Listen() {
    ChildProcess::Options o;
    o.captureStdout = true;
    auto p = ChildProcess::Spawn({"parec", "-d", spk->MonitorName(), "--raw", "--rate=48000",
                                  "--channels=1", "--format=s16le"},
                                 o);
    if (!p) return {};
    std::vector<uint8_t> bytes;
    (*p)->ReadFor(1000ms, bytes, 48000 * 2 * 2);
    return testing::ToSamples(bytes);
  }

  ~Member() {
    if (eng) eng->Disconnect();
    eng.reset();
    player.reset();
  }

  std::unique_ptr<NullSink> mic, spk;
  std::unique_ptr<engine::Engine> eng;
  std::unique_ptr<ChildProcess> player;
};

TEST(PulseEngine, TwoEnginesOnNullDevicesHearEachOther) {
  const char* pulse = std::getenv("PULSE_SERVER");
  if (pulse == nullptr || *pulse == '\0') {
    GTEST_SKIP() << "PULSE_SERVER is not set: this test needs a PulseAudio server "
                    "(scripts/test starts one)";
  }
  setenv("TALVOX_STUN_URL", "", 1);
  setenv("TALVOX_ICE_ADDRESSES", "127.0.0.1", 1);
  auto server = testing::TestServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  const auto dir = std::filesystem::temp_directory_path() /
                   ("talvox-pulse-engine-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  {
    Member a((*server)->Url(), "a"), b((*server)->Url(), "b");
    ASSERT_TRUE(a.eng && b.eng) << "could not set up the null devices";
    auto code = a.eng->HostRoom("Ann");
    ASSERT_TRUE(code) << code.error().Text();
    auto joined = b.eng->JoinRoom(*code, "Bob");
    ASSERT_TRUE(joined) << joined.error().Text();
    a.Speak(440, dir);
    b.Speak(660, dir);

    // Each hears the other's tone, not its own, once the connection is up.
    auto hears = [](Member& listener, double want, double own) {
      for (int attempt = 0; attempt < 30; ++attempt) {
        const auto s = listener.Listen();
        const double heard = toneAmplitude(s, want);
        if (heard > 0.05) {
          EXPECT_LT(toneAmplitude(s, own), heard / 10) << "own voice in the speaker";
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(hears(b, 440, 660)) << "Bob never heard Ann";
    EXPECT_TRUE(hears(a, 660, 440)) << "Ann never heard Bob";

    a.eng->Disconnect();
    b.eng->Disconnect();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace talvox::devices::pulse
