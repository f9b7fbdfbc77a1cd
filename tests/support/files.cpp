/*
 * Small file helpers for tests: read a whole file, test existence with stat, split text into
 * lines, and count this process's open descriptors by listing /proc/self/fd.
 */
#include "tests/support/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace talvox::testing {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // Empty lines in the middle are kept: "a\n\nb" gives "a", "", "b".
  if (!cur.empty()) out.push_back(cur);
  return out;
}

int OpenFdCount() {
  int n = 0;
  // The iterator holds the directory open while counting, so comparing counts taken the same way
  // cancels that descriptor out.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

}  // namespace talvox::testing
