/*
 * Loads a mono 48 kHz null sink through pactl for tests and unloads it when the object is
 * destroyed; the text the load command prints is kept as the module to unload.
 */
#include "shell/testing/null_sink.h"

#include <unistd.h>

#include <atomic>

#include "shell/testing/child_process.h"

namespace talvox::shell::testing {

Result<std::unique_ptr<NullSink>> NullSink::Load(const std::string& tag) {
  static std::atomic<int> counter{0};
  std::unique_ptr<NullSink> s(new NullSink());
  // The process id plus the counter keep names apart across parallel tests: pid 1234 with tag mic
  // gives tvx1234_0_mic.
  s->name_ = "tvx" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + tag;
  auto out = ChildProcess::Run({"pactl", "load-module", "module-null-sink", "sink_name=" + s->name_,
                                "rate=48000", "channels=1", "format=s16le",
                                "sink_properties=device.description=" + s->name_});
  if (!out) return FailWrap("loading a null sink", out.error());
  s->module_ = *out;
  while (!s->module_.empty() && (s->module_.back() == '\n' || s->module_.back() == ' ')) {
    s->module_.pop_back();
  }
  return s;
}

NullSink::~NullSink() {
  if (!module_.empty()) (void)ChildProcess::Run({"pactl", "unload-module", module_});
}

}  // namespace talvox::shell::testing
