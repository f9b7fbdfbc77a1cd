#pragma once

#include <glib.h>

#include <optional>
#include <string>

namespace talvox::shell {

// One file of the page tree built into the program.
struct EmbeddedFile {
  GBytes* bytes;  // owned by the caller (g_bytes_unref)
  std::string mime_type;
};

// Looks up a file of the built-in page by its absolute path ("/index.html",
// "/assets/app.js"). Paths outside the tree find nothing.
std::optional<EmbeddedFile> FindEmbeddedFile(const std::string& path);

// The content type served for a file name.
std::string MimeTypeFor(const std::string& path);

}  // namespace talvox::shell
