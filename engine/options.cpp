#include "engine/options.h"

#include <nlohmann/json.hpp>

namespace talvox::engine {

namespace {

// Keys in the order they are written; text that is not UTF-8 is replaced, never
// written through as broken JSON.
using Json = nlohmann::ordered_json;

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json Record(const DeviceInfo& d) { return Json{{"id", d.ID}, {"name", d.Name}, {"isDefault", d.IsDefault}}; }
Json Record(const PeerInfo& p) { return Json{{"id", p.ID}, {"nickname", p.Nickname}}; }

template <class T>
std::string ListJson(const std::vector<T>& xs) {
  Json list = Json::array();
  for (const auto& x : xs) list.push_back(Record(x));
  return Dump(list);
}

}  // namespace

std::string JsonQuote(const std::string& s) { return Dump(Json(s)); }

std::string ToJson(const DeviceInfo& d) { return Dump(Record(d)); }
std::string ToJson(const PeerInfo& p) { return Dump(Record(p)); }
std::string ToJson(const std::vector<DeviceInfo>& ds) { return ListJson(ds); }
std::string ToJson(const std::vector<PeerInfo>& ps) { return ListJson(ps); }

}  // namespace talvox::engine
