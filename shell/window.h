#pragma once

#include <functional>
#include <string>

#include "engine/error.h"
#include "shell/bridge.h"
#include "shell/shell_context.h"

namespace talvox::shell {

struct WindowConfig {
  std::string title = "Talvox";
  int width = 420;
  int height = 600;
  // Lets WebKitWebDriver drive the window (tests).
  bool automation = false;
  // Called once with the window's context before the page's calls are served.
  std::function<void(ShellContext*)> OnStartup;
};

// Opens the window showing the built-in page, binds `bridge` to it and runs
// until the window is closed. Fails when the window cannot be shown at all
// (for example without a display).
Status RunWindow(const WindowConfig& config, const Bridge& bridge);

}  // namespace talvox::shell
