// Echo cancellation on the real sound server. Ann speaks; Bob plays what he
// hears to a sink whose monitor is his microphone, directly (the sound
// server's own delay, about 50 ms) or through a loopback that adds latency,
// so Ann's voice comes back to her unless Bob's echo canceller removes it.
// Each loop is run with Bob's canceller off and on; "echo heard" is the level
// of what Ann records (Bob says nothing else). One loop changes its delay in
// the middle of the call; in another Bob talks over the echo.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devices/pulse/pulse_device_id.h"
#include "tests/support/test_server.h"
#include "tests/support/cli_process.h"
#include "tests/support/recording.h"

namespace talvox {
namespace {

using namespace std::chrono_literals;
using testing::Cli;
using testing::RecordedSoFar;
namespace fs = std::filesystem;

constexpr size_t kRate = 48000;
// Seconds from the start of the echo to the stretch that is measured. The
// canceller gets there in about 3 s on an idle machine; the sound server of
// a loaded one stretches and drops audio at first, so the test allows 5.
constexpr size_t kSettleSeconds = 5;
// Seconds from a change of the echo path in the middle of a call to the
// stretch that is measured.
constexpr size_t kAfterChangeSeconds = 3;

// Output of a shell command, or nullopt when it failed.
std::optional<std::string> Shell(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (pclose(p) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Sound-server modules loaded for one loop, unloaded again by the destructor.
class Modules {
 public:
  ~Modules() {
    for (auto it = loaded_.rbegin(); it != loaded_.rend(); ++it) (void)Shell("pactl unload-module " + *it);
  }
  bool Load(const std::string& args) {
    auto index = Shell("pactl load-module " + args);
    if (!index || index->empty()) return false;
    loaded_.push_back(*index);
    return true;
  }

 private:
  std::vector<std::string> loaded_;
};

// Bob's loudspeaker and microphone: `spk` is played to; `mic` records the
// monitor of `spk`, or of a second sink that a loopback with `latencyMs`
// feeds from it.
struct EchoPath {
  Modules modules;
  std::string spk, mic;

  bool Build(const std::string& tag, int latencyMs) {
    spk = "echo_spk_" + tag;
    mic = "echo_mic_" + tag;
    const std::string format = " rate=48000 channels=1 format=s16le";
    if (!modules.Load("module-null-sink sink_name=" + spk + format)) return false;
    std::string master = spk + ".monitor";
    if (latencyMs > 0) {
      const std::string room = "echo_room_" + tag;
      if (!modules.Load("module-null-sink sink_name=" + room + format)) return false;
      if (!modules.Load("module-loopback source=" + master + " sink=" + room + " latency_msec=" +
                        std::to_string(latencyMs) + " source_dont_move=true sink_dont_move=true adjust_time=0")) {
        return false;
      }
      master = room + ".monitor";
    }
    return modules.Load("module-remap-source source_name=" + mic + " master=" + master + " channels=1");
  }
};

// Two loudspeakers in one room: `spk` and `spk2` both reach the microphone
// `mic`, through loopbacks of `latencyMs` and `latency2Ms`. Moving Bob's
// playback from one to the other (as a user does in the sound settings)
// changes the echo's delay in the middle of a call.
struct SwitchedEchoPath : EchoPath {
  std::string spk2;

  bool Build(const std::string& tag, int latencyMs, int latency2Ms) {
    spk = "echo_spk_" + tag;
    spk2 = "echo_spk2_" + tag;
    mic = "echo_mic_" + tag;
    const std::string air = "echo_air_" + tag;
    const std::string format = " rate=48000 channels=1 format=s16le";
    for (const std::string& sink : {spk, spk2, air}) {
      if (!modules.Load("module-null-sink sink_name=" + sink + format)) return false;
    }
    for (auto [from, ms] : {std::pair{spk, latencyMs}, std::pair{spk2, latency2Ms}}) {
      if (!modules.Load("module-loopback source=" + from + ".monitor sink=" + air + " latency_msec=" +
                        std::to_string(ms) + " source_dont_move=true sink_dont_move=true adjust_time=0")) {
        return false;
      }
    }
    return modules.Load("module-remap-source source_name=" + mic + " master=" + air + ".monitor channels=1");
  }

  // Moves what plays on `spk` (Bob's call) to `spk2`.
  bool MovePlayback() const {
    auto sinks = Shell("pactl list short sinks");
    auto inputs = Shell("pactl list short sink-inputs");
    if (!sinks || !inputs) return false;
    std::string index;
    for (const std::string& line : Lines(*sinks)) {
      auto f = Fields(line);
      if (f.size() > 1 && f[1] == spk) index = f[0];
    }
    bool moved = false;
    for (const std::string& line : Lines(*inputs)) {
      auto f = Fields(line);
      if (f.size() > 1 && f[1] == index) moved = Shell("pactl move-sink-input " + f[0] + " " + spk2).has_value();
    }
    return moved;
  }

 private:
  static std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t at; (at = text.find(sep, from)) != std::string::npos; from = at + 1) out.push_back(text.substr(from, at - from));
    out.push_back(text.substr(from));
    return out;
  }
  static std::vector<std::string> Lines(const std::string& text) { return Split(text, '\n'); }
  static std::vector<std::string> Fields(const std::string& line) { return Split(line, '\t'); }
};

double Dbfs(const std::vector<int16_t>& s, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to && i < s.size(); ++i) sum += static_cast<double>(s[i]) * s[i];
  const double n = static_cast<double>(std::min(to, s.size()) - std::min(from, s.size()));
  const double rms = n > 0 ? std::sqrt(sum / n) / 32768.0 : 0.0;
  return 20 * std::log10(std::max(rms, 1e-6));
}

struct Loop {
  const char* name;
  int latencyMs;  // added to the sound server's own delay; 0: none
};

class EchoLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no private sound server (PULSE_SERVER)";
    char tmpl[] = "/tmp/talvox-echo.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Far-end speech from the speech synthesizer, several sentences.
    const std::string text =
        "The quick brown fox jumps over the lazy dog. Pack my box with five dozen liquor jugs. "
        "How vexingly quick daft zebras jump. Sphinx of black quartz, judge my vow.";
    ASSERT_TRUE(Shell("espeak-ng -w " + (dir_ / "speech.wav").string() + " '" + text + "'")) << "espeak-ng failed";
    auto server = testing::TestServer::Start();
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // The level of the echo Ann hears over 3 s, starting kSettleSeconds after
  // the echo began, with Bob's canceller on or off. The loop carries sound only a
  // second or two after Bob's devices open (the sound server starts a
  // loopback late), so the time counts from the first second Ann hears
  // anything at all: the echo, not yet cancelled, or what is left of it.
  //
  // With `change`, the change runs once the canceller has settled, and the
  // window starts kAfterChangeSeconds after it instead.
  std::optional<double> EchoLevel(const EchoPath& path, bool cancel, const std::string& run, bool annSpeaks = true,
                                  size_t windowSeconds = 3, const std::function<bool()>& change = {}) {
    const fs::path heard = dir_ / ("ann-" + run + ".wav");
    const std::vector<std::string> net = {"--server", server_->Url(), "--stun", "", "--ice-addresses", "127.0.0.1"};
    std::vector<std::string> annArgs = {"host", "--nick", "Ann", "--output", heard.string()};
    if (annSpeaks) annArgs.insert(annArgs.end(), {"--input", (dir_ / "speech.wav").string(), "--loop"});
    annArgs.insert(annArgs.end(), net.begin(), net.end());
    Cli ann(dir_, "ann-" + run, annArgs);
    auto code = ann.WaitLine([](const std::string&) { return true; }, 20s);
    EXPECT_TRUE(code) << ann.Err();
    if (!code) return std::nullopt;
    std::vector<std::string> bobArgs = {"join", *code, "--nick", "Bob",
                                        "--output-device", devices::pulse::formatPulseDeviceID(path.spk),
                                        "--input-device", devices::pulse::formatPulseDeviceID(path.mic),
                                        "--dsp", cancel ? "aec" : "none"};
    bobArgs.insert(bobArgs.end(), net.begin(), net.end());
    Cli bob(dir_, "bob-" + run, bobArgs);
    auto present = bob.WaitLine([](const std::string& l) { return l.starts_with("peer present ") && l.ends_with(" Ann"); }, 20s);
    EXPECT_TRUE(present) << bob.Out() << bob.Err();
    if (!present) return std::nullopt;
    const size_t mark = RecordedSoFar(heard).size();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<int16_t> s;
    std::vector<double> seconds;  // level of each second after Bob arrived
    std::optional<size_t> onset;  // the first of them that is not silence
    std::optional<size_t> changed;  // the second in which the change was made
    // The second the measured window starts in, once known.
    auto windowStart = [&]() -> std::optional<size_t> {
      if (!onset) return std::nullopt;
      if (!change) return *onset + kSettleSeconds;
      if (!changed) return std::nullopt;
      return *changed + kAfterChangeSeconds;
    };
    while (std::chrono::steady_clock::now() < deadline) {
      s = RecordedSoFar(heard);
      seconds.clear();
      for (size_t t = mark; t + kRate <= s.size(); t += kRate) seconds.push_back(Dbfs(s, t, t + kRate));
      for (size_t i = 0; i < seconds.size() && !onset; ++i) {
        if (seconds[i] > -100) onset = i;
      }
      if (change && onset && !changed && seconds.size() >= *onset + kSettleSeconds) {
        EXPECT_TRUE(change()) << "the change in the middle of the call failed";
        // Counted from the end of the second under way: the change may take
        // effect a moment later than the recording shows.
        changed = (RecordedSoFar(heard).size() - mark) / kRate + 1;
      }
      if (auto w = windowStart(); w && seconds.size() >= *w + windowSeconds) break;
      std::this_thread::sleep_for(100ms);
    }
    std::printf("%s, canceller %s, level per second after Bob arrived (dBFS):", run.c_str(), cancel ? "on" : "off");
    for (double l : seconds) std::printf(" %.1f", l);
    if (changed) std::printf(" (changed in second %zu)", *changed);
    std::printf("\n");
    EXPECT_TRUE(onset) << "Ann never heard anything back";
    const auto w = windowStart();
    if (!w || seconds.size() < *w + windowSeconds) return std::nullopt;
    const size_t from = mark + *w * kRate;
    return Dbfs(s, from, from + windowSeconds * kRate);
  }

  fs::path dir_;
  std::unique_ptr<testing::TestServer> server_;
};

class EchoLoops : public EchoLoop, public ::testing::WithParamInterface<Loop> {};

TEST_P(EchoLoops, CancellerTakesTheEchoDownByTwentyDecibels) {
  const Loop& loop = GetParam();
  EchoPath path;
  ASSERT_TRUE(path.Build(loop.name, loop.latencyMs)) << "could not build the loop on the sound server";
  auto off = EchoLevel(path, false, std::string(loop.name) + "-off");
  ASSERT_TRUE(off);
  // Without the canceller Ann clearly hears herself: the loop works.
  EXPECT_GT(*off, -35.0) << "no echo came back with the canceller off";
  auto on = EchoLevel(path, true, std::string(loop.name) + "-on");
  ASSERT_TRUE(on);
  std::printf("%s: echo %.1f dBFS with the canceller off, %.1f dBFS on: %.1f dB less\n", loop.name, *off, *on,
              *off - *on);
  EXPECT_GE(*off - *on, 20.0);
}

// The echo's delay changes in the middle of the call: Bob's playback moves to
// a loudspeaker whose sound takes about 130 ms longer to reach his
// microphone. The canceller finds the new delay and takes the echo down again
// within 3 s of the move.
TEST_F(EchoLoop, DelayChangeMidCallIsFollowed) {
  SwitchedEchoPath path;
  ASSERT_TRUE(path.Build("switch", 20, 150)) << "could not build the loop on the sound server";
  auto move = [&] { return path.MovePlayback(); };
  auto off = EchoLevel(path, false, "switch-off", true, 3, move);
  ASSERT_TRUE(off);
  EXPECT_GT(*off, -35.0) << "no echo came back with the canceller off";
  auto on = EchoLevel(path, true, "switch-on", true, 3, move);
  ASSERT_TRUE(on);
  std::printf("after the move: echo %.1f dBFS with the canceller off, %.1f dBFS on: %.1f dB less\n", *off, *on,
              *off - *on);
  EXPECT_GE(*off - *on, 20.0);
}

// A program playing a sound file to a sink again and again (a bounded number
// of times) in its own process group, stopped by the destructor.
class Player {
 public:
  Player(const fs::path& file, const std::string& sink) {
    auto pid = Shell("setsid sh -c 'for i in $(seq 100); do paplay -d " + sink + " " + file.string() +
                     " || exit 1; done' >/dev/null 2>&1 & echo $!");
    if (pid) pid_ = std::atoi(pid->c_str());
  }
  ~Player() {
    if (pid_ > 0) kill(-pid_, SIGTERM);
  }
  bool Ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

// Double talk: Bob speaks into his microphone while Ann's voice comes back
// through the loop, from the start of the call. The canceller must not
// destroy Bob's voice: Ann hears it at least about as loud as when she says
// nothing (and nothing comes back to cancel).
TEST_F(EchoLoop, DoubleTalkLeavesTheNearVoiceAlone) {
  EchoPath path;
  ASSERT_TRUE(path.Build("doubletalk", 0)) << "could not build the loop on the sound server";
  const fs::path near = dir_ / "near.wav";
  ASSERT_TRUE(Shell("espeak-ng -v en+f3 -w " + near.string() +
                    " 'Bright vixens jump; dozy fowl quack. Jived fox nymph grabs quick waltz. Glib jocks quiz nymph "
                    "to vex dwarf. Two driven jocks help fax my big quiz.'"));
  Player bob(near, path.spk);
  ASSERT_TRUE(bob.Ok());
  auto alone = EchoLevel(path, true, "doubletalk-alone", /*annSpeaks=*/false, 6);
  ASSERT_TRUE(alone);
  auto over = EchoLevel(path, true, "doubletalk-over", /*annSpeaks=*/true, 6);
  ASSERT_TRUE(over);
  std::printf("Bob's voice at Ann: %.1f dBFS alone, %.1f dBFS while the echo of Ann's voice is cancelled\n", *alone,
              *over);
  // Bob's voice survives: the canceller does not eat it while it adapts,
  // and it adds nothing of its own either (no frame leaves louder than it
  // was captured), so Ann hears Bob about as loud as alone. (It does not yet
  // cancel much of her echo under double talk that starts with the call.)
  EXPECT_GE(*over, *alone - 3.0);
  EXPECT_LE(*over, *alone + 3.0);
}

const Loop kLoops[] = {
    {"direct", 0},
    {"plus60ms", 60},
    {"plus150ms", 150},
};

INSTANTIATE_TEST_SUITE_P(Loops, EchoLoops, ::testing::ValuesIn(kLoops),
                         [](const ::testing::TestParamInfo<Loop>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace talvox
