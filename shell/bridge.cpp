/*
 * Keeps handlers in a map keyed by method name, sends each call to the matching handler, and lists
 * the names in the map's sorted order.
 */
#include "shell/bridge.h"

namespace talvox::shell {

void Bridge::BindRaw(const std::string& name, Handler handler) {
  // Binding a name that is already present replaces its earlier handler.
  methods_[name] = std::move(handler);
}

Result<Json> Bridge::Invoke(const std::string& method, const Json& args) const {
  auto it = methods_.find(method);
  if (it == methods_.end()) return Fail("unknown method: " + method);
  return it->second(args);
}

std::vector<std::string> Bridge::Names() const {
  std::vector<std::string> names;
  names.reserve(methods_.size());
  for (const auto& [name, _] : methods_) names.push_back(name);
  return names;
}

}  // namespace talvox::shell
