/*
 * Serves the page compiled into the program. FindEmbeddedFile turns an absolute request path into
 * a resource key under kResourceRoot and fetches the bytes from the built-in bundle. It pairs them
 * with a content type that MimeTypeFor picks from the end of the file name.
 */
#include "shell/embedded_page.h"

#include <gio/gio.h>

#include <array>
#include <utility>

// Generated from the built page tree (embed-page.sh).
extern "C" GResource* talvox_page_get_resource(void);

namespace talvox::shell {

namespace {
// Every lookup key gets this prefix: "/index.html" is looked up as "/talvox/app/index.html".
constexpr const char* kResourceRoot = "/talvox/app";
}

std::string MimeTypeFor(const std::string& path) {
  static const std::array<std::pair<const char*, const char*>, 12> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wav", "audio/wav"},
  }};
  // Matches by suffix and returns the first hit. No listed ending is a suffix of another, so
  // ".mjs" does not match ".js" and the order does not change results.
  for (const auto& [ext, type] : kTypes) {
    const std::string e = ext;
    if (path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) return type;
  }
  return "application/octet-stream";
}

std::optional<EmbeddedFile> FindEmbeddedFile(const std::string& path) {
  // Relative paths and any path holding "..", even inside a name such as "/a..b", find nothing.
  if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos) return std::nullopt;
  const std::string key = std::string(kResourceRoot) + path;
  // The error is not collected, so every lookup failure reads as not found.
  GBytes* bytes = g_resource_lookup_data(talvox_page_get_resource(), key.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return std::nullopt;
  return EmbeddedFile{bytes, MimeTypeFor(path)};
}

}  // namespace talvox::shell
