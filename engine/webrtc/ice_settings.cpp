#include "engine/webrtc/ice_settings.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace talvox::webrtc {

namespace {

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

bool IsIPAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Host names and IPv4 literals: letters, digits, '-', '.'.
bool IsHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string DefaultSTUNURL() {
  return "stun:" + std::string(kDefaultSTUNHost) + ":" + std::to_string(kSTUNPort);
}

ICESettings ICESettingsFromEnvironment() {
  ICESettings s;
  s.STUNURL = DefaultSTUNURL();
  if (const char* v = std::getenv("TALVOX_STUN_URL")) s.STUNURL = Trim(v);
  if (const char* v = std::getenv("TALVOX_ICE_ADDRESSES")) {
    std::string_view rest(v);
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string item = Trim(rest.substr(0, comma));
      if (!item.empty()) s.LocalAddresses.push_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return s;
}

Result<std::string> STUNServerForAgent(const ICESettings& settings) {
  const std::string& url = settings.STUNURL;
  if (url.empty()) return std::string();
  constexpr std::string_view kScheme = "stun:";
  if (url.size() <= kScheme.size() || url.compare(0, kScheme.size(), kScheme) != 0) {
    return Fail("invalid STUN URL \"" + url + "\": want stun:host[:port]");
  }
  std::string_view rest(url);
  rest.remove_prefix(kScheme.size());
  if (rest.starts_with("//")) rest.remove_prefix(2);
  std::string_view host = rest;
  int port = kSTUNPort;
  if (!rest.empty() && rest.front() == '[') {  // [IPv6]:port
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return Fail("invalid STUN URL \"" + url + "\": unclosed [");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail("invalid STUN URL \"" + url + "\"");
      rest = after;
      rest.remove_prefix(1);
      std::string p(rest);
      char* end = nullptr;
      long v = std::strtol(p.c_str(), &end, 10);
      if (p.empty() || *end != '\0' || v < 1 || v > 65535) return Fail("invalid STUN port in \"" + url + "\"");
      port = static_cast<int>(v);
    }
    if (!IsIPAddress(std::string(host))) return Fail("invalid STUN host in \"" + url + "\"");
    return "stun://[" + std::string(host) + "]:" + std::to_string(port);
  }
  size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    std::string p(rest.substr(colon + 1));
    char* end = nullptr;
    long v = std::strtol(p.c_str(), &end, 10);
    if (p.empty() || *end != '\0' || v < 1 || v > 65535) return Fail("invalid STUN port in \"" + url + "\"");
    port = static_cast<int>(v);
  }
  if (!IsHostName(host)) return Fail("invalid STUN host in \"" + url + "\"");
  return "stun://" + std::string(host) + ":" + std::to_string(port);
}

Status ValidateICESettings(const ICESettings& settings) {
  if (auto s = STUNServerForAgent(settings); !s) return std::unexpected(s.error());
  for (const std::string& a : settings.LocalAddresses) {
    if (!IsIPAddress(a)) return Fail("invalid ICE address \"" + a + "\"");
  }
  return {};
}

}  // namespace talvox::webrtc
