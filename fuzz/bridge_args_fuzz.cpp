// The bridge's checking of a call from the page: a JSON request
// {"method": ..., "args": [...]} against methods bound with the argument
// shapes the window uses. A method runs only with arguments of its types.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "shell/bridge.h"

namespace {

using talvox::shell::Bridge;
using talvox::shell::Json;

// The arguments of the call under way: a method sees the values the page sent.
const Json* gArgs = nullptr;

Bridge& bridge() {
  static Bridge* b = [] {
    auto* b = new Bridge;
    b->Bind<>("Version", [] { return std::string("v"); });
    b->Bind<std::string>("HostRoom", [](std::string nick) -> talvox::Result<std::string> {
      if (nick.empty()) return talvox::Fail("no nickname");
      return nick;
    });
    b->Bind<std::string, std::string>("JoinRoom", [](std::string code, std::string nick) {
      return code + nick;
    });
    b->Bind<bool>("SetMuted", [](bool) {});
    b->Bind<double>("SetVolume", [](double v) { FUZZ_CHECK(std::isfinite(v)); });
    b->Bind<std::string, bool>("MutePeer", [](std::string, bool) {});
    b->Bind<std::string, double>("SetPeerGain", [](std::string, double g) { FUZZ_CHECK(std::isfinite(g)); });
    b->Bind<int64_t>("SetProbeMode", [](int64_t m) -> talvox::Status {
      const Json& sent = (*gArgs)[0];
      if (sent.is_number_unsigned()) FUZZ_CHECK(m >= 0 && static_cast<uint64_t>(m) == sent.get<uint64_t>());
      if (sent.is_number_integer() && !sent.is_number_unsigned()) FUZZ_CHECK(m == sent.get<int64_t>());
      if (sent.is_number_float()) FUZZ_CHECK(static_cast<double>(m) == sent.get<double>());
      if (m < 0 || m > 2) return talvox::Fail("mode out of range");
      return {};
    });
    return b;
  }();
  return *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Json request = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  std::string method = "SetVolume";
  Json args = request;
  if (request.is_object() && request.contains("method") && request["method"].is_string()) {
    method = request["method"].get<std::string>();
    args = request.contains("args") ? request["args"] : Json::array();
  }
  gArgs = &args;
  auto result = bridge().Invoke(method, args);
  if (!result) FUZZ_CHECK(!result.error().Text().empty());
  return 0;
}
