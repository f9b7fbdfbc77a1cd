#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/error.h"

namespace talvox::shell {

// The user's remembered settings: one JSON object in a file of its own
// ($XDG_CONFIG_HOME/talvox/settings.json, else ~/.config/talvox/settings.json).
//
// Only known keys with values of the right type are kept (see Clean); the
// rest is dropped on reading and on updating, so a damaged or hand-edited
// file never hands the page something it cannot use. A file that is not a
// JSON object is reported once (TakeProblem), renamed to settings.json.bad
// (so nothing the user wrote is lost) and the defaults (no keys) take its
// place. Saving writes a
// temporary file in the same directory and renames it over the old one, so a
// crash leaves either the old or the new settings, never half of them. A
// failed save keeps the new values in memory and says why.
//
// Safe to use from several threads.
class SettingsStore {
 public:
  // Largest settings file read; a bigger one counts as malformed.
  static constexpr std::uintmax_t kMaxFileBytes = 1 << 20;
  // Most remembered members (per-peer gain and mute); further ones are dropped.
  static constexpr std::size_t kMaxPeers = 500;

  explicit SettingsStore(std::filesystem::path file);

  // The file the program uses, from XDG_CONFIG_HOME or HOME; empty when
  // neither is set.
  static std::filesystem::path DefaultPath();

  // Reads the file. A missing file gives the defaults without a problem.
  void Load();

  // The current settings (an object; empty for the defaults).
  nlohmann::json Get() const;

  // Merges the known keys of `changes` (an object) into the settings and
  // saves them. The values are kept in memory even when saving fails.
  Status Update(const nlohmann::json& changes);

  // What went wrong reading the file, once; nothing afterwards.
  std::optional<std::string> TakeProblem();

  const std::filesystem::path& Path() const { return file_; }

  // Keeps only known keys with values of the right type, limited to their ranges.
  static nlohmann::json Clean(const nlohmann::json& in);

  // Empty text (the default server) or a ws:// or wss:// address with a host.
  static Status CheckServerURL(const std::string& url);

 private:
  Status SaveLocked() const;
  void SetAside(const std::string& why);

  const std::filesystem::path file_;
  mutable std::mutex mu_;
  nlohmann::json values_ = nlohmann::json::object();
  std::optional<std::string> problem_;
};

}  // namespace talvox::shell
