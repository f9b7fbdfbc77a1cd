/*
 * Runs a PulseAudio server of its own in a fresh mode-0700 directory under /tmp. Its configuration
 * creates speaker, microphone and sinkhole null sinks, a remapped microphone source, loopbacks,
 * and a native socket that clients reach through address_. Start writes the directory and
 * configuration, then calls spawn, which launches the server and polls pactl info until it
 * answers. Restart and the destructor stop the server through Kill; the destructor then removes
 * the directory.
 */
#include "tests/support/private_pulse_server.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace talvox::testing {
namespace {

// The .fail line makes the server's startup fail when any later command of the script fails.
constexpr const char* kConfig = R"(.fail
load-module module-null-sink sink_name=spk sink_properties=device.description=TestSpeaker rate=48000 channels=1 format=s16le
load-module module-null-sink sink_name=mic sink_properties=device.description=TestMicSink rate=48000 channels=1 format=s16le
load-module module-null-sink sink_name=sinkhole rate=48000 channels=1 format=s16le
load-module module-remap-source source_name=micsrc master=mic.monitor channels=1 source_properties=device.description=TestMic
load-module module-loopback source=spk.monitor sink=sinkhole latency_msec=20 source_dont_move=true sink_dont_move=true
load-module module-loopback source=mic.monitor sink=sinkhole latency_msec=20 source_dont_move=true sink_dont_move=true
set-default-sink spk
set-default-source micsrc
)";

}  // namespace

Result<std::unique_ptr<PrivatePulseServer>> PrivatePulseServer::Start() {
  std::unique_ptr<PrivatePulseServer> s(new PrivatePulseServer());
  // mkdtemp replaces the XXXXXX suffix in place, and tmpl then holds the created path.
  char tmpl[] = "/tmp/talvox-pulse.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return Fail("cannot create a directory for the server");
  s->dir_ = tmpl;
  chmod(s->dir_.c_str(), 0700);
  {
    std::ofstream cfg(s->dir_ + "/server.pa");
    // The socket line is appended here because its path depends on the directory.
    cfg << kConfig << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << s->dir_
        << "/native\n";
    if (!cfg) return Fail("cannot write the server's configuration");
  }
  s->address_ = "unix:" + s->dir_ + "/native";
  if (auto st = s->spawn(); !st) return std::unexpected(st.error());
  return s;
}

Status PrivatePulseServer::Restart() {
  Kill();
  return spawn();
}

Status PrivatePulseServer::spawn() {
  auto* s = this;
  ChildProcess::Options opts;
  // Pointing XDG_RUNTIME_DIR and HOME into the directory keeps the server's runtime and home files
  // there.
  opts.env = {{"XDG_RUNTIME_DIR", s->dir_}, {"HOME", s->dir_}};
  auto p = ChildProcess::Spawn({"pulseaudio", "-n", "-F", s->dir_ + "/server.pa", "--daemonize=no",
                                "--exit-idle-time=-1", "--disallow-exit",
                                // memfd blocks trip an assertion in the server
                                // when clients come and go (PulseAudio 16).
                                "--enable-memfd=no",
                                "--log-target=file:" + s->dir_ + "/log"},
                               opts);
  if (!p) return std::unexpected(p.error());
  // After Restart's Kill the previous child is already reaped, so replacing it only closes its
  // descriptor.
  s->process_ = std::move(*p);

  ChildProcess::Options probe;
  probe.env = {{"PULSE_SERVER", s->address_}};
  // Up to 100 tries, 100 ms apart: about ten seconds plus the time each pactl run takes.
  for (int i = 0; i < 100; ++i) {
    // PULSE_SERVER makes pactl talk to this server alone.
    if (ChildProcess::Run({"pactl", "info"}, probe)) {
      // An idle null sink holds back its first data for up to two seconds;
      // the loopbacks cure that once the server has run a little.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Fail("the private sound server did not start");
}

void PrivatePulseServer::Kill() {
  // process_ is empty only if no spawn has succeeded; a second Kill does nothing more, because
  // Signal and Wait check reaped_.
  if (process_) {
    process_->Signal(SIGKILL);
    process_->Wait();
  }
}

PrivatePulseServer::~PrivatePulseServer() {
  Kill();
  std::error_code ec;
  // The error_code form keeps remove_all from throwing out of the destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace talvox::testing
