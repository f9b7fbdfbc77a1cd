/*
 * mkdtemp replaces the XXXXXX and creates the directory with owner-only access. On any failure
 * Path() stays empty and the destructor removes nothing.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace talvox::testing {

TempDir::TempDir() {
  std::error_code ec;
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / "talvox-test-XXXXXX").string();
  if (!ec && ::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace talvox::testing
