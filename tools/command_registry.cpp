#include "tools/command_registry.h"

namespace talvox::tools {

std::vector<CommandEntry>& CommandRegistry() {
  static std::vector<CommandEntry> registry;  // built before first use, whatever the file order
  return registry;
}

}  // namespace talvox::tools
