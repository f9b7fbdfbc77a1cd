/*
 * Builds the headless client's host, join and devices subcommands and hands each setup function to
 * TALVOX_CLI_COMMAND. host and join share one option set that is parsed into SessionArgs.
 * RunSession checks those options and exports the ICE settings to the environment. It then wires
 * file or sound-server devices and engine callbacks that print one event per line, hosts or joins
 * a room, and blocks until a stop signal, the --duration limit or a disconnect. Event lines go
 * through Say under outMu, and the closing report takes the same lock. The exit status is 0 when
 * the wait ended by signal or duration, and 1 on any setup failure or when the session ended on
 * its own.
 */
#include <CLI/CLI.hpp>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "devices/file/wav_file_input.h"
#include "devices/file/wav_file_output.h"
#include "engine/engine.h"
#include "engine/options.h"
#include "engine/probe/records.h"
#include "engine/webrtc/ice_settings.h"
#include "tools/command_registry.h"
#ifdef TALVOX_CLI_HAS_PULSE
#include "devices/pulse/pulse_device_manager.h"
#include "devices/pulse/pulse_input.h"
#include "devices/pulse/pulse_output.h"
#endif

namespace talvox::tools {

using devices::file::ReadSoundFile;
using devices::file::WavFileInput;
using devices::file::WavFileOutput;

namespace {

// Filled in by CLI11 while parsing. Each subcommand owns one instance, shared by pointer between
// its options and its runner closure.
struct SessionArgs {
  std::string nick;
  std::string server;
  std::string input;
  std::string output;
  bool loop = false;
  std::optional<std::string> inputDevice;
  std::optional<std::string> outputDevice;
  // 0 means no time limit: WaitForEnd only times out when this is positive.
  double duration = 0;
  std::string dsp;
  bool dspGiven = false;
  bool monitor = false;
  bool mute = false;
  std::vector<std::string> mutePeers;  // nicknames whose audio this member does not play
  // The one or two words after --probe: a mode, then an optional directory.
  std::vector<std::string> probe;
  uint64_t echoEvery = 0;
  int64_t pingHz = 0;
  bool report = false;
  bool plainReceive = false;
  std::optional<std::string> stun;
  std::optional<std::string> iceAddresses;
  std::optional<std::string> turn;
  std::optional<std::string> icePolicy;
  // Seconds; RunSession truncates this to whole milliseconds.
  double serverRetry = 120;
  double serverTimeout = 20;
  std::string code;  // join only
};

// The headless client's subcommands:
//   host          create a room and stay in it
//   join CODE     join a room by its code
//   devices       list the sound server's input and output devices

// One line at a time to standard output, flushed at once (other programs read it).
std::mutex outMu;
// Callbacks call this from engine threads, so the mutex keeps each line whole. RunSession takes
// the same mutex for its closing report.
void Say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Returns exit status 1, so callers can end with return Fail2(...).
int Fail2(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

struct DSPSwitches {
  // All stages start off, so any stage missing from --dsp stays off.
  bool aec = false, ns = false, nsAggressive = false, dereverb = false, agc = false, vad = false, cng = false;
};

// Splits on commas and skips empty items, so "" and "aec,,ns" are accepted. Items add up, and
// "none" clears everything before it: "aec,none,ns" yields only ns. "ns-aggressive" also turns ns
// on. One unknown item fails the whole list.
Result<DSPSwitches> ParseDSP(const std::string& list) {
  DSPSwitches d;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item.empty()) continue;
    if (item == "aec") d.aec = true;
    else if (item == "ns") d.ns = true;
    else if (item == "ns-aggressive") d.ns = d.nsAggressive = true;
    else if (item == "dereverb") d.dereverb = true;
    else if (item == "agc") d.agc = true;
    else if (item == "vad") d.vad = true;
    else if (item == "cng") d.cng = true;
    else if (item == "none") d = DSPSwitches{};
    else return Fail("--dsp: unknown stage \"" + item + "\" (use aec, ns, ns-aggressive, dereverb, agc, vad, cng)");
  }
  return d;
}

// EchoEvery and DCPingHz are copied in every mode. No --probe, or "off", leaves Enabled false. For
// example, "--probe trace out" creates out, switches to full trace and points the six CSV logs
// inside it.
Result<std::shared_ptr<probe::Options>> ParseProbe(const SessionArgs& a) {
  auto p = std::make_shared<probe::Options>();
  p->EchoEvery = a.echoEvery;
  p->DCPingHz = a.pingHz;
  if (a.probe.empty() || a.probe[0] == "off") {
    if (a.probe.size() > 1) return Fail("--probe off takes no directory");
    return p;
  }
  p->Enabled = true;
  if (a.probe[0] == "stats") {
    if (a.probe.size() > 1) return Fail("--probe stats takes no directory");
    p->InitialMode = probe::ModeStats;
    return p;
  }
  if (a.probe[0] != "trace") return Fail("--probe: expected off, stats or trace DIR");
  if (a.probe.size() != 2 || a.probe[1].empty()) return Fail("--probe trace needs a directory");
  std::error_code ec;
  // This succeeds when the directory already exists. The error_code overload reports failure
  // instead of throwing.
  std::filesystem::create_directories(a.probe[1], ec);
  if (ec) return Fail("--probe trace: can't create " + a.probe[1] + ": " + ec.message());
  const std::filesystem::path dir(a.probe[1]);
  p->InitialMode = probe::ModeFullTrace;
  p->SendLogPath = (dir / "send.csv").string();
  p->RecvLogPath = (dir / "recv.csv").string();
  p->PlayedLogPath = (dir / "played.csv").string();
  p->EchoLogPath = (dir / "echo.csv").string();
  p->VADLogPath = (dir / "vad.csv").string();
  p->DCPingLogPath = (dir / "dcping.csv").string();
  return p;
}

// Waits for SIGINT/SIGTERM, or for `seconds` when positive, or for the
// session to end on its own.
void WaitForEnd(double seconds, const std::shared_ptr<std::atomic<bool>>& ended) {
  // sigtimedwait only takes signals that are blocked, which is why BlockStopSignals must run
  // first; otherwise SIGINT or SIGTERM would take their default action. It returns the signal
  // number when one is pending and -1 when the 100 ms wait runs out.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (ended->load()) return;
    // 100 ms, so ended and the deadline are each rechecked at most that late.
    timespec ts{0, 100 * 1000 * 1000};
    if (sigtimedwait(&set, nullptr, &ts) > 0) return;
    if (seconds > 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= seconds) {
      return;
    }
  }
}

// Blocks the stop signals in every thread, so the session can wait for them;
// runs before the engine starts any thread.
void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // This sets only the calling thread's mask; threads created afterwards inherit it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The order matters. Signals are blocked first, and the environment is set before ICE validation
// reads it. Every check runs before the engine exists, so a bad argument exits 1 with only an
// error on standard error.
int RunSession(const SessionArgs& a, bool host) {
  BlockStopSignals();
  // Overwrite is 1, so a command-line value replaces an inherited variable; an empty --stun sets
  // it to empty.
  if (a.stun) setenv("TALVOX_STUN_URL", a.stun->c_str(), 1);
  if (a.iceAddresses) setenv("TALVOX_ICE_ADDRESSES", a.iceAddresses->c_str(), 1);
  if (a.turn) setenv("TALVOX_TURN_URL", a.turn->c_str(), 1);
  if (a.icePolicy) setenv("TALVOX_ICE_POLICY", a.icePolicy->c_str(), 1);
  // Bad ICE settings fail here, not at the first peer.
  if (auto ice = webrtc::ValidateICESettings(webrtc::ICESettingsFromEnvironment()); !ice) {
    return Fail2(ice.error().Text());
  }

  auto dsp = ParseDSP(a.dsp);
  if (!dsp) return Fail2(dsp.error().Text());
  auto probeOptions = ParseProbe(a);
  if (!probeOptions) return Fail2(probeOptions.error().Text());
  if (!a.input.empty() && a.inputDevice) return Fail2("--input and --input-device exclude each other");
  if (!a.output.empty() && a.outputDevice) return Fail2("--output and --output-device exclude each other");

  engine::Options options;
  options.ServerURL = a.server;
  options.Probe = *probeOptions;
  // Truncates to whole milliseconds: 2.5 s becomes 2500 ms and 0.0015 s becomes 1 ms.
  options.ServerRetryBudget = std::chrono::milliseconds(static_cast<int64_t>(a.serverRetry * 1000));
  options.ServerIdleTimeout = std::chrono::milliseconds(static_cast<int64_t>(a.serverTimeout * 1000));
  // Switches off loss concealment, FEC and adaptive playout together.
  if (a.plainReceive) options.Receive = {.Conceal = false, .FEC = false, .Adapt = false};

  // Devices. A sound file is read once, up front, so a bad file fails here
  // with its own text rather than as "mic not available".
  if (a.inputDevice || a.outputDevice) {
#ifndef TALVOX_CLI_HAS_PULSE
    // Without sound-server support, any device option ends the run here, before any file is read.
    return Fail2("this build has no sound-server support: use --input/--output files");
#endif
  }
  std::optional<std::vector<int16_t>> inputSamples;
  if (!a.input.empty()) {
    auto samples = ReadSoundFile(a.input);
    if (!samples) return Fail2(samples.error().Text());
    inputSamples = std::move(*samples);
  }
  if (!a.output.empty()) {
    // Check the output place before the session starts.
    auto probe = WavFileOutput::Create(a.output);
    if (!probe) return Fail2(probe.error().Text());
    (*probe)->Close();
  }
#ifdef TALVOX_CLI_HAS_PULSE
  if (a.inputDevice) {
    // With --input-device, the engine's device id goes straight to NewPulseInput.
    options.CreateAudioInput = devices::pulse::NewPulseInput;
  } else
#endif
  {
    // Copied into the closure so the factory does not depend on a. Its device id argument is
    // ignored: input is the file, or silence when no --input was given.
    const std::string input = a.input;
    const bool loop = a.loop;
    options.CreateAudioInput = [input, loop](const std::string&) -> Result<std::shared_ptr<engine::AudioInput>> {
      if (input.empty()) return std::shared_ptr<engine::AudioInput>(WavFileInput::Silence());
      auto in = WavFileInput::Open(input, loop);
      if (!in) return std::unexpected(in.error());
      return std::shared_ptr<engine::AudioInput>(*in);
    };
  }
#ifdef TALVOX_CLI_HAS_PULSE
  // Every playback device the session opened, for the report's underflows.
  struct Outputs {
    std::mutex mu;
    // Guarded by mu, because the factory and the closing report both touch it.
    std::vector<std::shared_ptr<engine::AudioOutput>> all;
  };
  auto outputs = std::make_shared<Outputs>();
  if (a.outputDevice) {
    // Only outputs that opened are recorded. Each reopen adds another, so the report sums over
    // every device the session used.
    options.CreateAudioOutput = [outputs](const std::string& id) {
      auto out = devices::pulse::NewPulseOutput(id);
      if (out) {
        std::lock_guard lk(outputs->mu);
        outputs->all.push_back(*out);
      }
      return out;
    };
  } else
#endif
  {
    const std::string output = a.output;
    // Every call runs WavFileOutput::Create again. Without --output, played audio is discarded.
    options.CreateAudioOutput = [output](const std::string&) -> Result<std::shared_ptr<engine::AudioOutput>> {
      if (output.empty()) return std::shared_ptr<engine::AudioOutput>(WavFileOutput::Discard());
      auto out = WavFileOutput::Create(output);
      if (!out) return std::unexpected(out.error());
      return std::shared_ptr<engine::AudioOutput>(*out);
    };
  }
#ifdef TALVOX_CLI_HAS_PULSE
  // The sound server's device list and its changes only matter when one of
  // its devices is in use: a member speaking from and recording to files must
  // not reopen them (and start its recording over) because somebody plugged a
  // headset into the machine or changed its default speakers.
  if (a.inputDevice || a.outputDevice) options.DeviceManager = std::make_shared<devices::pulse::PulseDeviceManager>();
#endif

  // Set only by OnDisconnected. WaitForEnd reads it to stop waiting, and the exit status comes
  // from it.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto endReason = std::make_shared<std::string>();  // written before `ended` is set
  auto& cb = options.Callbacks;
  // Members named by --mute-peer are muted as they appear; the engine is set
  // before the first room call, so before any member can appear.
  auto engineRef = std::make_shared<std::atomic<engine::Engine*>>(nullptr);
  // Matches nicknames exactly and mutes by member ID. It does nothing while engineRef is null,
  // before the engine exists or after teardown.
  auto muteIfAsked = [engineRef, names = a.mutePeers](const std::string& id, const std::string& nick) {
    engine::Engine* e = engineRef->load();
    if (e != nullptr && std::find(names.begin(), names.end(), nick) != names.end()) e->MutePeer(id, true);
  };
  // Muting comes before the line is printed, so a reader that sees the join already has the member
  // muted.
  cb.OnPeerJoined = [muteIfAsked](const std::string& id, const std::string& nick) {
    muteIfAsked(id, nick);
    Say("peer joined " + id + " " + nick);
  };
  // Called with the members already present when this one enters the room; each gets the same mute
  // check.
  cb.OnExistingPeers = [muteIfAsked](const std::vector<engine::PeerInfo>& peers) {
    for (const auto& p : peers) {
      muteIfAsked(p.ID, p.Nickname);
      Say("peer present " + p.ID + " " + p.Nickname);
    }
  };
  cb.OnPeerLeft = [](const std::string& id) { Say("peer left " + id); };
  // The room server is unreachable: the call goes on, the engine redials.
  cb.OnReconnecting = [](int attempt, int) { Say("server reconnecting " + std::to_string(attempt)); };
  cb.OnReconnected = [] { Say("reconnected"); };
  cb.OnPeerReconnecting = [](const std::string& id) { Say("peer reconnecting " + id); };
  cb.OnPeerReconnected = [](const std::string& id) { Say("peer reconnected " + id); };
  // "heard ID" once per member: the first time its audio is loud enough.
  struct Heard {
    std::mutex mu;
    // This member's own ID. Levels for it never print "heard".
    std::string self;
    // IDs already reported; insert().second is false for these, so each ID prints at most once.
    std::set<std::string> peers;
  };
  auto heard = std::make_shared<Heard>();
  cb.OnSelfInfo = [heard](const std::string& id, const std::string&) {
    std::lock_guard lock(heard->mu);
    heard->self = id;
  };
  // Levels below 0.01 are skipped. For example, {A: 0.005, B: 0.2} prints only "heard B", and a
  // later 0.3 for B prints nothing. Say runs outside heard->mu.
  cb.OnAudioLevels = [heard](const std::map<std::string, double>& levels) {
    constexpr double kHeardLevel = 0.01;
    for (const auto& [id, level] : levels) {
      if (level < kHeardLevel) continue;
      {
        std::lock_guard lock(heard->mu);
        if (id == heard->self || !heard->peers.insert(id).second) continue;
      }
      Say("heard " + id);
    }
  };
  cb.OnPeerRoute = [](const std::string& id, const std::string& route) { Say("route " + id + " " + route); };
  cb.OnPeerUnreachable = [](const std::string& id) { Say("peer unreachable " + id); };
  // Only records the reason for standard error; the wait ends only through OnDisconnected.
  cb.OnSessionEnded = [endReason](const std::string& reason) {
    *endReason = reason;
    Say("ended: " + reason);
  };
  // The one place ended becomes true, so this line is the session's last event apart from late
  // "peer left" reports.
  cb.OnDisconnected = [ended] {
    Say("disconnected");
    ended->store(true);
  };

  std::stop_source stop;
  // Processing switches and mute are set before any room call, so the call starts with them.
  auto engine = engine::Engine::New(stop.get_token(), std::move(options));
  engine->SetAECEnabled(dsp->aec);
  engine->SetNoiseSuppressionEnabled(dsp->ns);
  engine->SetNoiseSuppressionAggressive(dsp->nsAggressive);
  engine->SetDeReverbEnabled(dsp->dereverb);
  engine->SetAGCEnabled(dsp->agc);
  engine->SetVADEnabled(dsp->vad);
  engine->SetCNGEnabled(dsp->cng);
  engine->SetMuted(a.mute);
  engineRef->store(engine.get());
  // The result is discarded; a device that fails to open does not stop the session here.
  if (a.inputDevice) (void)engine->SetInputDevice(*a.inputDevice);
  if (a.outputDevice) (void)engine->SetOutputDevice(*a.outputDevice);

  // The host's first output line is the bare room code.
  if (host) {
    auto code = engine->HostRoom(a.nick);
    if (!code) return Fail2(code.error().Text());
    Say(*code);
  } else {
    auto st = engine->JoinRoom(a.code, a.nick);
    if (!st) return Fail2(st.error().Text());
    Say("joined " + engine->RoomCode());
  }
  // Monitoring is switched on only once the member is in a room.
  if (a.monitor) engine->SetMonitorEnabled(true);

  WaitForEnd(a.duration, ended);
  // Read once, so the stderr message and the exit status agree.
  const bool endedByItself = ended->load();
  if (endedByItself) {
    // Holding outMu keeps this message in order with callback output.
    std::lock_guard lock(outMu);
    // Falls back to a generic text when OnSessionEnded never supplied a reason.
    const std::string why = endReason->empty() ? "the session ended" : *endReason;
    std::fprintf(stderr, "%s\n", why.c_str());
  }
  if (a.report) {
    std::lock_guard lock(outMu);
    std::fputs(engine->GetLatencyStats().FormatText().c_str(), stdout);
#ifdef TALVOX_CLI_HAS_PULSE
    if (a.outputDevice) {
      // Underflows of the sound server's playback, and those that cut audible audio.
      uint64_t underflows = 0, cut = 0;
      std::lock_guard lk(outputs->mu);
      for (const auto& o : outputs->all) {
        // The cast holds because, with --output-device, every entry came from NewPulseOutput.
        const auto* po = static_cast<const devices::pulse::PulseOutput*>(o.get());
        underflows += po->Underflows();
        cut += po->HeardUnderflows();
      }
      // For example, "playback underflows 3 heard 1": three underflows, one of which cut audible
      // audio.
      std::printf("playback underflows %llu heard %llu\n", static_cast<unsigned long long>(underflows),
                  static_cast<unsigned long long>(cut));
    }
#endif
    std::fflush(stdout);
  }
  // Teardown order: leave the room, signal the stop token, then clear engineRef so late callbacks
  // no longer mute, and only then destroy the engine.
  engine->Disconnect();
  stop.request_stop();
  engineRef->store(nullptr);
  engine.reset();
  // 1 tells the caller the session ended without being asked to.
  return endedByItself ? 1 : 0;
}

// Binds the options to fields of *a, which must outlive both parsing and the run; the runner
// closures keep it alive through a shared_ptr.
void AddSessionOptions(CLI::App* cmd, SessionArgs* a) {
  cmd->add_option("--nick", a->nick, "Nickname shown to the others")->required();
  cmd->add_option("--server", a->server,
                  "Room server URL (ws:// or wss://), or several separated by commas (instances sharing rooms, tried in turn); default: TALVOX_SERVER_URL, else the built-in server");
  cmd->add_option("--input", a->input,
                  "Sound file to speak (any format libsndfile reads; converted to 48 kHz mono); default: silence");
  cmd->add_flag("--loop", a->loop, "Play the --input file again and again instead of once");
  cmd->add_option("--output", a->output, "WAV file (48 kHz mono 16-bit) to record what is heard");
  cmd->add_option("--input-device", a->inputDevice,
                  "Capture from this sound-server device id instead of a file (empty: the default device)");
  cmd->add_option("--output-device", a->outputDevice,
                  "Play to this sound-server device id instead of a file (empty: the default device)");
  cmd->add_option("--duration", a->duration, "Seconds to stay; default: until SIGINT/SIGTERM")
      ->check(CLI::NonNegativeNumber);
  cmd->add_option("--dsp", a->dsp,
                  "Processing stages to switch on, comma-separated: aec, ns, ns-aggressive, dereverb, agc, vad, cng "
                  "(the others are switched off; default: all off)");
  cmd->add_flag("--monitor", a->monitor, "Mix the own processed microphone into the output");
  cmd->add_flag("--mute", a->mute, "Start with the microphone muted");
  cmd->add_option("--mute-peer", a->mutePeers,
                  "Do not play the member with this nickname (muted as it appears; repeatable)");
  cmd->add_option("--probe", a->probe,
                  "Latency probe: off, stats, or trace DIR (writes send.csv, recv.csv, played.csv, echo.csv, "
                  "vad.csv, dcping.csv under DIR)")
      ->expected(1, 2);
  cmd->add_option("--echo-every", a->echoEvery, "Probe: request an echo every N sent frames (0: never)");
  // pingHz is signed, so this check keeps negative rates out.
  cmd->add_option("--ping-hz", a->pingHz, "Probe: control pings per second to every peer (0: none)")
      ->check(CLI::NonNegativeNumber);
  cmd->add_flag("--report", a->report,
                "Print the probe's latency report when leaving (with --output-device also the playback's underflows: "
                "\"playback underflows N heard M\", M those that cut audible audio)");
  cmd->add_flag("--plain-receive", a->plainReceive,
                "Play packets as they come: no loss concealment, FEC or adaptive playout (for comparisons)");
  cmd->add_option("--stun", a->stun, "STUN server URL (stun:host:port); empty: none (also TALVOX_STUN_URL)");
  cmd->add_option("--server-retry", a->serverRetry,
                  "Seconds to keep redialing an unreachable room server before the session ends (default 120)")
      ->check(CLI::NonNegativeNumber);
  cmd->add_option("--server-timeout", a->serverTimeout,
                  "Seconds of silence after which the room server counts as unreachable (default 20; 0: never)")
      ->check(CLI::NonNegativeNumber);
  cmd->add_option("--ice-addresses", a->iceAddresses,
                  "Comma-separated local addresses ICE may use, e.g. 127.0.0.1 (also TALVOX_ICE_ADDRESSES)");
  cmd->add_option("--turn", a->turn,
                  "Comma-separated TURN servers, turn:user:pass@host:port[?transport=udp|tcp] or turns:...; "
                  "they replace those the room server offers (also TALVOX_TURN_URL)");
  cmd->add_option("--ice-policy", a->icePolicy,
                  "all, or relay: connect only through a TURN relay, so no peer learns our address "
                  "(also TALVOX_ICE_POLICY)");
}

// Lists capture devices, then playback devices. A failed list prints its error to standard error,
// sets status 1 and moves on to the other kind. "* " marks the default and two spaces the others,
// so IDs line up.
int RunDevices() {
#ifdef TALVOX_CLI_HAS_PULSE
  int status = 0;
  for (auto kind : {devices::pulse::PulseDeviceKind::kCapture, devices::pulse::PulseDeviceKind::kPlayback}) {
    auto list = devices::pulse::listPulseDevices(kind);
    Say(kind == devices::pulse::PulseDeviceKind::kCapture ? "input devices:" : "output devices:");
    if (!list) {
      std::fprintf(stderr, "%s\n", list.error().Text().c_str());
      status = 1;
      continue;
    }
    for (const auto& d : *list) Say((d.IsDefault ? "* " : "  ") + d.ID + " " + d.Name);
  }
  return status;
#else
  return Fail2("this build has no sound-server support");
#endif
}

}  // namespace

CommandRunner SetUpHostCommand(CLI::App& app) {
  // CLI11 writes into args while parsing; the runner reads the same object afterwards.
  auto args = std::make_shared<SessionArgs>();
  CLI::App* host = app.add_subcommand("host", "Create a room, print its code on the first line, and stay in it");
  AddSessionOptions(host, args.get());
  return [args] { return RunSession(*args, true); };
}

CommandRunner SetUpJoinCommand(CLI::App& app) {
  auto args = std::make_shared<SessionArgs>();
  CLI::App* join = app.add_subcommand("join", "Join a room by its code and stay in it");
  // Positional and required, so a missing code fails in CLI11 with "CODE" in the message.
  join->add_option("CODE", args->code, "The six-character room code")->required();
  AddSessionOptions(join, args.get());
  return [args] { return RunSession(*args, false); };
}

CommandRunner SetUpDevicesCommand(CLI::App& app) {
  // Takes no options; the runner needs no state.
  app.add_subcommand("devices", "List the sound server's input and output devices (* marks the default)");
  return [] { return RunDevices(); };
}

TALVOX_CLI_COMMAND(host, SetUpHostCommand);
TALVOX_CLI_COMMAND(join, SetUpJoinCommand);
TALVOX_CLI_COMMAND(devices, SetUpDevicesCommand);

}  // namespace talvox::tools
