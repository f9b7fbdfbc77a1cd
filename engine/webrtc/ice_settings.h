#pragma once

// Where a peer connection looks for its ICE candidates: one STUN server (or
// none), TURN relays, which candidates it may use (all, or relayed only) and,
// optionally, the only local addresses it may use.

#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"

namespace talvox::webrtc {

// The public STUN service used when nothing else is configured. Change the
// host here; the port is always 19302.
inline constexpr std::string_view kDefaultSTUNHost = "stun.l.google.com";
inline constexpr int kSTUNPort = 19302;

struct ICESettings {
  // "stun:host" or "stun:host:port"; empty means no STUN server at all.
  std::string STUNURL;
  // Local IP addresses host candidates may use (e.g. {"127.0.0.1"}). Empty
  // means every interface. A non-empty list also turns UPnP off, so no packet
  // leaves through any other address.
  std::vector<std::string> LocalAddresses;
  // TURN relays, each "turn:user:pass@host[:port][?transport=udp|tcp]" or
  // "turns:user:pass@host[:port]", user and password percent-encoded where
  // they hold ':', '@', '%', ',' or '?'. Empty: no relay.
  std::vector<std::string> TURNURLs{};
  // "all" (or empty) or "relay": only relayed candidates, so no peer ever
  // learns this member's own addresses.
  std::string Policy{};
  // STUNURL came from a setting (TALVOX_STUN_URL), not the built-in default:
  // a STUN server the room server offers does not replace it.
  bool STUNFromSetting = false;
};

// One ICE server as the room server offers it (browser shape): stun:, turn:
// or turns: URLs without credentials, and the credentials for the TURN ones.
struct OfferedICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
};

// A TURN URL taken apart. Port defaults to 3478 (turn:) or 5349 (turns:).
struct TURNServer {
  bool Secure = false;    // turns:
  std::string Host;       // host name or IP literal (IPv6 without brackets)
  int Port = 0;
  std::string Transport;  // "", "udp" or "tcp" (turn: only)
  std::string Username;   // decoded
  std::string Password;   // decoded

  bool operator==(const TURNServer&) const = default;
};

// "stun:" + kDefaultSTUNHost + ":19302".
std::string DefaultSTUNURL();

// The built-in defaults, overridden by the environment:
//   TALVOX_STUN_URL       STUN URL; set but empty means no STUN server.
//   TALVOX_ICE_ADDRESSES  comma-separated local addresses, e.g. "127.0.0.1".
//   TALVOX_TURN_URL       comma-separated TURN URLs (see ICESettings).
//   TALVOX_ICE_POLICY     "all" or "relay".
ICESettings ICESettingsFromEnvironment();

// Parses one TURN URL. Errors name the URL with its password left out.
Result<TURNServer> ParseTURNURL(std::string_view url);
// The URL with its password replaced by "***", for messages and logs.
std::string RedactTURNURL(std::string_view url);
// The form webrtcbin takes: "turn(s)://user:pass@host:port[?transport=...]",
// user and password percent-encoded.
std::string TURNServerForAgent(const TURNServer& server);
// Our TURN URL text for a server the room server offered: credentials
// percent-encoded into the URL. Fails on a URL that is no TURN URL.
Result<std::string> TURNURLWithCredentials(std::string_view url, std::string_view username,
                                           std::string_view credential);

// The settings for a session, from the member's own settings and what the
// room server offers: explicit TURN URLs win over offered ones (which are
// used only when there are none); an offered STUN server replaces the
// built-in default but not a STUN server from a setting. Offered URLs that
// cannot be used are skipped.
ICESettings WithOfferedServers(ICESettings own, const std::vector<OfferedICEServer>& offered);

// Checks the settings and turns the STUN URL into the form the ICE agent
// takes ("stun://host:port", empty for none). Errors name the bad value.
Result<std::string> STUNServerForAgent(const ICESettings& settings);
Status ValidateICESettings(const ICESettings& settings);

}  // namespace talvox::webrtc
