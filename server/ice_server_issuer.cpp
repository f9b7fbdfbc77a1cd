/*
 * Turns ICE settings into an issuer, builds each member's STUN and TURN entries, signs TURN user
 * names and reads the secret from a file. New checks the URL schemes, requires TURN URLs and a
 * secret to come together and the lifetime to be positive, and supplies a system clock when none
 * is given. For reads that clock on every call, so each user name carries an expiry fixed at the
 * moment of issue. ReadSecretFile trims and checks the file's text and reports problems without
 * quoting it.
 */
#include "server/ice_server_issuer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace talvox::server {
namespace {

bool HasScheme(const std::string& url, std::initializer_list<std::string_view> schemes) {
  for (auto s : schemes) {
    // Something must follow the scheme: at least a host.
    if (url.size() > s.size() && url.starts_with(s)) return true;
  }
  return false;
}

// Limits the file to what a secret can sensibly be; a larger file is the
// wrong file.
constexpr std::size_t kMaxSecretFile = 4096;

// A fixed set of ASCII white space, independent of the locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

Result<IceServerIssuer> IceServerIssuer::New(IceSettings settings, UnixClock clock) {
  for (const auto& u : settings.stunUrls) {
    if (!HasScheme(u, {"stun:", "stuns:"})) return Fail("--stun-url \"" + u + "\": not a stun: or stuns: URL");
  }
  for (const auto& u : settings.turnUrls) {
    if (!HasScheme(u, {"turn:", "turns:"})) return Fail("--turn-url \"" + u + "\": not a turn: or turns: URL");
  }
  // The check runs both ways. TURN URLs without a secret could not be given credentials, and a
  // secret without URLs would never be used.
  if (!settings.turnUrls.empty() && settings.turnSecret.empty()) {
    return Fail("--turn-url needs the TURN server's shared secret (--turn-secret-file or TALVOX_SERVER_TURN_SECRET)");
  }
  if (settings.turnUrls.empty() && !settings.turnSecret.empty()) {
    return Fail("a TURN secret was given without --turn-url");
  }
  if (settings.turnTtlSeconds <= 0) return Fail("--turn-ttl must be positive");
  if (!clock) {
    clock = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  return IceServerIssuer(std::move(settings), std::move(clock));
}

std::vector<signaling::IceServer> IceServerIssuer::For(std::string_view memberId) const {
  std::vector<signaling::IceServer> out;
  // One entry carries all STUN URLs, with empty user name and credential.
  if (!settings_.stunUrls.empty()) out.push_back({settings_.stunUrls, {}, {}});
  if (!settings_.turnUrls.empty()) {
    // The expiry is now plus the lifetime. For example, clock 1800000000 and lifetime 600 give
    // "1800000600:<member id>".
    std::string user = std::to_string(clock_() + settings_.turnTtlSeconds) + ":" + std::string(memberId);
    std::string credential = TurnCredential(settings_.turnSecret, user);
    out.push_back({settings_.turnUrls, std::move(user), std::move(credential)});
  }
  return out;
}

std::string IceServerIssuer::Describe() const {
  std::string text;
  auto list = [&text](const std::vector<std::string>& urls) {
    // A separator goes before every URL except the first of the whole text, so the STUN and TURN
    // lists read as one list.
    for (const auto& u : urls) text += (text.empty() ? "" : ", ") + u;
  };
  list(settings_.stunUrls);
  list(settings_.turnUrls);
  if (!settings_.turnUrls.empty()) {
    text += " (TURN credentials valid for " + std::to_string(settings_.turnTtlSeconds) + " s)";
  }
  return text;
}

std::string TurnCredential(std::string_view secret, std::string_view userName) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(userName.data()), userName.size(), mac, &macLen);
  // Base64 of n bytes takes 4 * ceil(n / 3) characters and a terminating NUL.
  std::string encoded(4 * ((macLen + 2) / 3) + 1, '\0');
  // EVP_EncodeBlock writes padded base64 and a NUL, and returns the length without the NUL. For
  // SHA-1's 20 bytes that is 4 * 7 = 28 characters, and the resize drops the NUL.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), mac, static_cast<int>(macLen));
  encoded.resize(static_cast<std::size_t>(n));
  return encoded;
}

Result<std::string> ReadSecretFile(const std::string& path) {
  const std::string what = "TURN secret file " + path;
  // The "e" flag opens the file close-on-exec, and the unique_ptr closes it on every return path.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!f) return Fail(what + ": " + std::strerror(errno));
  std::string text;
  char buf[1024];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    text.append(buf, n);
    // The size is checked after each chunk, so at most one chunk beyond the limit is read. A
    // 5018-byte file fails after its fifth read.
    if (text.size() > kMaxSecretFile) return Fail(what + ": larger than " + std::to_string(kMaxSecretFile) + " bytes");
    // A short read means end of file or an error, and ferror below tells which.
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) return Fail(what + ": " + std::strerror(errno));
  std::size_t begin = 0, end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  // Trimming removes the final line break, so a single line ending in "\r\n" passes, while inner
  // breaks stay and are refused below.
  text = text.substr(begin, end - begin);
  if (text.empty()) return Fail(what + ": empty");
  if (text.find_first_of("\r\n") != std::string::npos) return Fail(what + ": more than one line");
  // This is checked on the trimmed text. NUL is not white space, so a NUL at either end is kept
  // and refused here.
  if (text.find('\0') != std::string::npos) return Fail(what + ": holds a NUL byte");
  return text;
}

}  // namespace talvox::server
