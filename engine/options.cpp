#include "engine/options.h"

#include <cstdio>

namespace talvox::engine {

std::string JsonQuote(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string ToJson(const DeviceInfo& d) {
  return "{\"id\":" + JsonQuote(d.ID) + ",\"name\":" + JsonQuote(d.Name) +
         ",\"isDefault\":" + (d.IsDefault ? "true" : "false") + "}";
}

std::string ToJson(const PeerInfo& p) {
  return "{\"id\":" + JsonQuote(p.ID) + ",\"nickname\":" + JsonQuote(p.Nickname) + "}";
}

namespace {
template <class T>
std::string ListJson(const std::vector<T>& xs) {
  std::string out = "[";
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i) out.push_back(',');
    out += ToJson(xs[i]);
  }
  out.push_back(']');
  return out;
}
}  // namespace

std::string ToJson(const std::vector<DeviceInfo>& ds) { return ListJson(ds); }
std::string ToJson(const std::vector<PeerInfo>& ps) { return ListJson(ps); }

}  // namespace talvox::engine
