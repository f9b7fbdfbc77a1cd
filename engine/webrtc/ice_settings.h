#pragma once

// Where a peer connection looks for its ICE candidates: one STUN server (or
// none) and, optionally, the only local addresses it may use.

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
};

// "stun:" + kDefaultSTUNHost + ":19302".
std::string DefaultSTUNURL();

// The built-in defaults, overridden by the environment:
//   TALVOX_STUN_URL       STUN URL; set but empty means no STUN server.
//   TALVOX_ICE_ADDRESSES  comma-separated local addresses, e.g. "127.0.0.1".
ICESettings ICESettingsFromEnvironment();

// Checks the settings and turns the STUN URL into the form the ICE agent
// takes ("stun://host:port", empty for none). Errors name the bad value.
Result<std::string> STUNServerForAgent(const ICESettings& settings);
Status ValidateICESettings(const ICESettings& settings);

}  // namespace talvox::webrtc
