/*
 * Keeps the user's settings as one JSON object guarded by mu_. Load reads and cleans the file;
 * Update merges changes, cleans the result and writes it back through SaveLocked. Get and
 * TakeProblem read under the same lock. Clean and CheckServerURL are the filter for every stored
 * value, whether it came from disk or from the page. A file that cannot be used goes through
 * SetAside, which renames it and leaves one message for TakeProblem.
 */
#include "shell/settings_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <system_error>

namespace talvox::shell {

using nlohmann::json;

namespace {

// Longest text value kept; kMaxNickname bounds nicknames, peer names and the push-to-talk key.
constexpr std::size_t kMaxText = 1024;
constexpr std::size_t kMaxNickname = 64;
// The only switch names Clean keeps.
constexpr std::array<std::string_view, 8> kSwitches = {
    "monitor", "noise", "noise-extra", "aec", "agc", "vad", "dereverb", "cng"};

// False for non-strings too, so one call checks both type and length.
bool ShortText(const json& v, std::size_t max) { return v.is_string() && v.get_ref<const std::string&>().size() <= max; }

std::string Errno(int err) { return std::strerror(err); }

}  // namespace

SettingsStore::SettingsStore(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path SettingsStore::DefaultPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the base directory rules say.
  if (xdg && *xdg && xdg[0] == '/') return std::filesystem::path(xdg) / "talvox" / "settings.json";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".config" / "talvox" / "settings.json";
  // An empty path makes Load give the defaults and makes every save fail with a message.
  return {};
}

Status SettingsStore::CheckServerURL(const std::string& url) {
  // Empty means the default server, so it passes.
  if (url.empty()) return {};
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = std::string_view(url).substr(5);
  } else if (url.starts_with("wss://")) {
    rest = std::string_view(url).substr(6);
  } else {
    return Fail("the room server address must start with ws:// or wss://");
  }
  // Length is checked after the scheme, so a long address with the wrong scheme reports the
  // scheme.
  if (url.size() > kMaxText) return Fail("the room server address is too long");
  // Control bytes, spaces and DEL are refused. The cast to unsigned char keeps bytes above 0x7f
  // from reading as negative and being caught.
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; })) {
    return Fail("the room server address must not contain spaces");
  }
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.front() == ':' || host.front() == '@') {
    return Fail("the room server address has no host");
  }
  return {};
}

json SettingsStore::Clean(const json& in) {
  json out = json::object();
  if (!in.is_object()) return out;
  // A key is copied only when it is a string no longer than max; anything longer is left out, not
  // truncated.
  auto copyText = [&](const char* key, std::size_t max) {
    if (auto it = in.find(key); it != in.end() && ShortText(*it, max)) out[key] = *it;
  };
  copyText("nickname", kMaxNickname);
  copyText("inputDevice", kMaxText);
  copyText("outputDevice", kMaxText);
  copyText("pushToTalkKey", kMaxNickname);
  if (auto it = in.find("serverUrl"); it != in.end() && it->is_string() &&
                                      CheckServerURL(it->get<std::string>())) {
    out["serverUrl"] = *it;
  }
  for (const char* key : {"micVolume", "volume"}) {
    if (auto it = in.find(key); it != in.end() && it->is_number()) {
      const double v = it->get<double>();
      // Volumes are clamped rather than dropped: -5 becomes 0 and 250 becomes 100.
      if (v == v) out[key] = std::clamp(v, 0.0, 100.0);  // NaN cannot come from JSON, but stays out
    }
  }
  for (const char* key : {"pushToTalk", "notifications"}) {
    if (auto it = in.find(key); it != in.end() && it->is_boolean()) out[key] = *it;
  }
  // switches and peers are written even when every entry inside is dropped, as empty objects.
  if (auto it = in.find("switches"); it != in.end() && it->is_object()) {
    json sw = json::object();
    for (std::string_view name : kSwitches) {
      const std::string key(name);
      if (auto s = it->find(key); s != it->end() && s->is_boolean()) sw[key] = *s;
    }
    out["switches"] = std::move(sw);
  }
  if (auto it = in.find("peers"); it != in.end() && it->is_object()) {
    json peers = json::object();
    for (const auto& [nick, entry] : it->items()) {
      // At most kMaxPeers entries are kept: the first ones met in the object's iteration order.
      if (peers.size() >= kMaxPeers) break;
      if (nick.empty() || nick.size() > kMaxNickname || !entry.is_object()) continue;
      json e = json::object();
      if (auto g = entry.find("gain"); g != entry.end() && g->is_number()) {
        // Gain is clamped to the range 0.5 to 4.0, so 10 becomes 4.0 and 0.1 becomes 0.5.
        e["gain"] = std::clamp(g->get<double>(), 0.5, 4.0);
      }
      if (auto m = entry.find("muted"); m != entry.end() && m->is_boolean()) e["muted"] = *m;
      // An entry with neither a valid gain nor a valid muted is left out.
      if (!e.empty()) peers[nick] = std::move(e);
    }
    out["peers"] = std::move(peers);
  }
  return out;
}

void SettingsStore::Load() {
  std::lock_guard lock(mu_);
  // Resetting first means every early return below leaves the defaults and no problem.
  values_ = json::object();
  problem_.reset();
  if (file_.empty()) return;
  std::error_code ec;
  const auto status = std::filesystem::status(file_, ec);
  // An error from status is also treated as no file, with no problem reported.
  if (ec || status.type() == std::filesystem::file_type::not_found) return;  // first start: defaults
  // SetAside runs with mu_ held, since it takes no lock of its own.
  auto report = [&](const std::string& why) { SetAside(why); };
  if (status.type() != std::filesystem::file_type::regular) return report("not a regular file");
  const auto size = std::filesystem::file_size(file_, ec);
  if (ec) return report(ec.message());
  // Checked before reading, so an oversized file is never loaded into memory.
  if (size > kMaxFileBytes) return report("larger than 1 MB");
  std::ifstream f(file_, std::ios::binary);
  if (!f) return report(Errno(errno));
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Parsing without exceptions yields a discarded value on bad input, including empty text.
  json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return report("not valid JSON");
  if (!parsed.is_object()) return report("not a JSON object");
  values_ = Clean(parsed);
}

void SettingsStore::SetAside(const std::string& why) {
  // The user's text is kept beside it, and the next start finds no file and
  // says nothing: the problem is reported once.
  std::filesystem::path aside = file_;
  aside += ".bad";
  std::error_code ec;
  // If the rename fails, the message leaves out where the file was kept. The file then stays at
  // file_ and is reported again by the next Load.
  std::filesystem::rename(file_, aside, ec);
  problem_ = "settings in " + file_.string() + " could not be used (" + why + "); using the defaults" +
             (ec ? std::string() : ", the file is kept as " + aside.string());
}

json SettingsStore::Get() const {
  std::lock_guard lock(mu_);
  return values_;
}

std::optional<std::string> SettingsStore::TakeProblem() {
  std::lock_guard lock(mu_);
  // Moving leaves the optional engaged with an emptied string, so the reset is what makes the
  // second call return nothing.
  auto p = std::move(problem_);
  problem_.reset();
  return p;
}

Status SettingsStore::Update(const json& changes) {
  // Checked before locking; a non-object changes nothing.
  if (!changes.is_object()) return Fail("saving settings: expected an object");
  std::lock_guard lock(mu_);
  json merged = values_;
  // Merging works per top-level key, so a new peers object replaces the stored one whole.
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null()) merged.erase(key);  // back to the default
    else merged[key] = value;
  }
  // values_ is replaced before saving, so a failed save still leaves the new values in memory.
  values_ = Clean(merged);
  return SaveLocked();
}

Status SettingsStore::SaveLocked() const {
  if (file_.empty()) return Fail("saving settings: neither XDG_CONFIG_HOME nor HOME is set");
  const std::string where = "saving settings to " + file_.string();
  std::error_code ec;
  const auto dir = file_.parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail(where + ": " + ec.message());
  }
  // The temporary file sits beside the target, so the final rename stays within one directory and
  // replaces the file in one step.
  std::string tmpl = (dir / (file_.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(where + ": " + Errno(errno));
  const std::string text = values_.dump(2) + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // Interrupted writes are retried, and short writes continue from done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so EIO is reported.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return Fail(where + ": " + Errno(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync makes the data durable before the rename makes it visible.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(where + ": " + Errno(err));
  }
  // rename replaces the old file atomically, so readers see either the old settings or the new
  // ones.
  if (::rename(tmpl.c_str(), file_.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(where + ": " + Errno(err));
  }
  return {};
}

}  // namespace talvox::shell
