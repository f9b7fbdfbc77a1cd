#include "engine/webrtc/ice_settings.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <optional>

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

std::vector<std::string> SplitList(std::string_view rest) {
  std::vector<std::string> out;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string item = Trim(rest.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<int> ParsePort(std::string_view p) {
  if (p.empty() || p.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// "turn:" or "turns:" (with an optional "//"): the scheme's length, or 0.
size_t TURNSchemeLength(std::string_view url, bool* secure) {
  size_t n = 0;
  if (url.starts_with("turns:")) {
    *secure = true;
    n = 6;
  } else if (url.starts_with("turn:")) {
    *secure = false;
    n = 5;
  } else {
    return 0;
  }
  if (url.substr(n).starts_with("//")) n += 2;
  return n;
}

}  // namespace

std::string DefaultSTUNURL() {
  return "stun:" + std::string(kDefaultSTUNHost) + ":" + std::to_string(kSTUNPort);
}

ICESettings ICESettingsFromEnvironment() {
  ICESettings s;
  s.STUNURL = DefaultSTUNURL();
  if (const char* v = std::getenv("TALVOX_STUN_URL")) {
    s.STUNURL = Trim(v);
    s.STUNFromSetting = true;
  }
  if (const char* v = std::getenv("TALVOX_ICE_ADDRESSES")) s.LocalAddresses = SplitList(v);
  if (const char* v = std::getenv("TALVOX_TURN_URL")) s.TURNURLs = SplitList(v);
  if (const char* v = std::getenv("TALVOX_ICE_POLICY")) s.Policy = Trim(v);
  return s;
}

std::string RedactTURNURL(std::string_view url) {
  bool secure = false;
  size_t start = TURNSchemeLength(url, &secure);
  size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

Result<TURNServer> ParseTURNURL(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return Fail("invalid TURN URL \"" + RedactTURNURL(url) + "\": " + std::string(why));
  };
  TURNServer t;
  size_t start = TURNSchemeLength(url, &t.Secure);
  if (start == 0) return bad("want turn:user:password@host[:port][?transport=udp|tcp] or turns:...");
  std::string_view rest = url.substr(start);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (query == "transport=udp") {
      t.Transport = "udp";
    } else if (query == "transport=tcp") {
      t.Transport = "tcp";
    } else {
      return bad("the only query is transport=udp or transport=tcp");
    }
    if (t.Secure && t.Transport == "udp") return bad("turns: runs over TCP");
  }
  size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return bad("no user name and password (user:password@host)");
  std::string_view userinfo = rest.substr(0, at);
  std::string_view hostport = rest.substr(at + 1);
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return bad("no password (user:password@host)");
  auto user = PercentDecode(userinfo.substr(0, colon));
  auto pass = PercentDecode(userinfo.substr(colon + 1));
  if (!user || !pass) return bad("bad percent escape in user name or password");
  if (user->empty()) return bad("empty user name");
  if (pass->empty()) return bad("empty password");
  t.Username = std::move(*user);
  t.Password = std::move(*pass);
  t.Port = t.Secure ? 5349 : 3478;
  std::string_view portText;
  if (hostport.starts_with("[")) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return bad("unclosed [");
    t.Host = std::string(hostport.substr(1, close - 1));
    if (!IsIPAddress(t.Host)) return bad("bad host");
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("bad host");
      portText = after.substr(1);
      if (portText.empty()) return bad("bad port");
    }
  } else {
    size_t pc = hostport.rfind(':');
    if (pc != std::string_view::npos) {
      portText = hostport.substr(pc + 1);
      hostport = hostport.substr(0, pc);
      if (portText.empty()) return bad("bad port");
    }
    t.Host = std::string(hostport);
    if (!IsHostName(t.Host)) return bad("bad host");
  }
  if (!portText.empty()) {
    auto port = ParsePort(portText);
    if (!port) return bad("bad port");
    t.Port = *port;
  }
  return t;
}

std::string TURNServerForAgent(const TURNServer& server) {
  std::string host = server.Host.find(':') != std::string::npos ? "[" + server.Host + "]" : server.Host;
  std::string s = std::string(server.Secure ? "turns://" : "turn://") + PercentEncode(server.Username) + ":" +
                  PercentEncode(server.Password) + "@" + host + ":" + std::to_string(server.Port);
  if (!server.Transport.empty()) s += "?transport=" + server.Transport;
  return s;
}

Result<std::string> TURNURLWithCredentials(std::string_view url, std::string_view username,
                                           std::string_view credential) {
  bool secure = false;
  size_t start = TURNSchemeLength(url, &secure);
  if (start == 0) return Fail("invalid TURN URL \"" + RedactTURNURL(url) + "\": not turn: or turns:");
  std::string_view rest = url.substr(start);
  if (rest.substr(0, rest.find('?')).find('@') != std::string_view::npos) {
    // Credentials already inside the URL: keep them.
    if (auto t = ParseTURNURL(url); !t) return std::unexpected(t.error());
    return std::string(url);
  }
  std::string full = std::string(secure ? "turns:" : "turn:") + PercentEncode(username) + ":" +
                     PercentEncode(credential) + "@" + std::string(rest);
  if (auto t = ParseTURNURL(full); !t) return std::unexpected(t.error());
  return full;
}

ICESettings WithOfferedServers(ICESettings own, const std::vector<OfferedICEServer>& offered) {
  const bool ownTURN = !own.TURNURLs.empty();
  bool offeredSTUN = false;
  for (const auto& server : offered) {
    for (const auto& url : server.URLs) {
      if (url.starts_with("stun:")) {
        if (own.STUNFromSetting || offeredSTUN) continue;
        if (!STUNServerForAgent(ICESettings{url, {}})) continue;
        own.STUNURL = url;
        offeredSTUN = true;
      } else if (!ownTURN) {
        if (auto t = TURNURLWithCredentials(url, server.Username, server.Credential)) own.TURNURLs.push_back(*t);
      }
    }
  }
  return own;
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
  for (const std::string& u : settings.TURNURLs) {
    if (auto t = ParseTURNURL(u); !t) return std::unexpected(t.error());
  }
  if (!settings.Policy.empty() && settings.Policy != "all" && settings.Policy != "relay") {
    return Fail("invalid ICE policy \"" + settings.Policy + "\": want all or relay");
  }
  return {};
}

}  // namespace talvox::webrtc
