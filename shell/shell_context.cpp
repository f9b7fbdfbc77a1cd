/*
 * Checks an address for the system browser: an http or https prefix in any letter case, then no
 * spaces or control characters.
 */
#include "shell/shell_context.h"

#include <cctype>
#include <string_view>

namespace talvox::shell {

bool IsWebAddress(const std::string& address) {
  auto starts = [&](std::string_view prefix) {
    if (address.size() <= prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(address[i])) != prefix[i]) return false;
    }
    return true;
  };
  if (!starts("http://") && !starts("https://")) return false;
  for (char c : address) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace talvox::shell
