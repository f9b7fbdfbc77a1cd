/*
 * Loads a null sink and a loopback through pactl. The loopback runs from the sink's monitor into
 * the sinkhole sink. Load keeps the module indices pactl prints, and the destructor unloads both
 * modules, loopback first.
 */
#include "tests/support/null_sink.h"

#include <unistd.h>

#include <atomic>

#include "tests/support/child_process.h"

namespace talvox::testing {

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

Result<std::unique_ptr<NullSink>> NullSink::Load(const std::string& tag) {
  // The atomic counter gives concurrent loads in one process distinct names, and the pid keeps
  // processes apart: pid 4242, third call, tag "rx" gives "tvx4242_2_rx".
  static std::atomic<int> counter{0};
  std::unique_ptr<NullSink> s(new NullSink());
  s->name_ = "tvx" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + tag;
  auto out = ChildProcess::Run({"pactl", "load-module", "module-null-sink", "sink_name=" + s->name_,
                                "rate=48000", "channels=1", "format=s16le",
                                "sink_properties=device.description=" + s->name_});
  if (!out) return FailWrap("loading a null sink", out.error());
  // pactl prints the index with a trailing newline, which must go before it can be passed to
  // unload-module.
  s->module_ = trimmed(*out);
  auto loop = ChildProcess::Run({"pactl", "load-module", "module-loopback",
                                 "source=" + s->MonitorName(), "sink=sinkhole", "latency_msec=20",
                                 "source_dont_move=true", "sink_dont_move=true"});
  // Returning here destroys s, whose destructor unloads the sink because module_ is already set.
  if (!loop) return FailWrap("loading a keep-alive loopback", loop.error());
  s->loopback_ = trimmed(*loop);
  return s;
}

NullSink::~NullSink() {
  // The loopback reads from the sink's monitor, so it is unloaded before the sink.
  if (!loopback_.empty()) (void)ChildProcess::Run({"pactl", "unload-module", loopback_});
  if (!module_.empty()) (void)ChildProcess::Run({"pactl", "unload-module", module_});
}

}  // namespace talvox::testing
