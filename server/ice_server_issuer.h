#pragma once

// The ICE servers talvox-server hands each member with "created" and
// "joined": STUN servers as they are, and TURN servers with credentials of
// their own for that member, in the shared-secret scheme TURN servers accept
// (coturn: use-auth-secret with static-auth-secret):
//
//   user name  = "<expiry, Unix seconds>:<member id>"
//   credential = base64(HMAC-SHA1(secret, user name))
//
// The TURN server recomputes the credential from the user name and refuses
// it once the expiry has passed, so nothing is shared with it at run time.
// The secret never leaves this class: not in errors, not in Describe().

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.h"
#include "engine/signaling/messages.h"

namespace talvox::server {

struct IceSettings {
  std::vector<std::string> stunUrls{};  // "stun:" or "stuns:" URLs
  std::vector<std::string> turnUrls{};  // "turn:" or "turns:" URLs; need turnSecret
  std::string turnSecret{};             // shared with the TURN server; secret
  std::int64_t turnTtlSeconds = 3600;  // how long an issued credential is valid
};

class IceServerIssuer {
 public:
  // Seconds since the Unix epoch; the system clock unless a test gives its own.
  using UnixClock = std::function<std::int64_t()>;

  // Checks the settings: URL schemes, TURN URLs and secret only together, a
  // positive lifetime. Nothing configured is fine (Empty()).
  static Result<IceServerIssuer> New(IceSettings settings, UnixClock clock = {});

  // No STUN or TURN server configured: members are handed nothing.
  bool Empty() const { return settings_.stunUrls.empty() && settings_.turnUrls.empty(); }

  // The servers for the member with this id: one entry with the STUN URLs,
  // one with the TURN URLs and a credential valid from now for the lifetime.
  std::vector<signaling::IceServer> For(std::string_view memberId) const;

  // What is handed out, for the log: URLs and lifetime, never the secret.
  std::string Describe() const;

 private:
  IceServerIssuer(IceSettings settings, UnixClock clock) : settings_(std::move(settings)), clock_(std::move(clock)) {}
  IceSettings settings_;
  UnixClock clock_;
};

// base64(HMAC-SHA1(secret, userName)): the TURN credential for a user name.
std::string TurnCredential(std::string_view secret, std::string_view userName);

// Reads the TURN secret from a file: one line, surrounding white space (the
// final line break included) removed. Errors name the file and the problem,
// never what the file holds.
Result<std::string> ReadSecretFile(const std::string& path);

}  // namespace talvox::server
