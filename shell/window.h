#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/error.h"
#include "shell/bridge.h"
#include "shell/shell_context.h"

namespace talvox::shell {

// The program's application id, kept as one piece of text in the program
// (the package check finds the desktop entry's name in it).
extern const char kApplicationID[];

struct WindowConfig {
  std::string title = "Talvox";
  int width = 420;
  int height = 600;
  // Lets WebKitWebDriver drive the window (tests).
  bool automation = false;
  // Called once with the window's context before the page's calls are served.
  std::function<void(ShellContext*)> OnStartup;
  // The program's name on the session bus: one instance runs per desktop
  // session. A second start hands its invite links to the running one and
  // ends. Without a session bus every start runs on its own.
  // The desktop entry is installed under this name (app.talvox.Talvox.desktop):
  // the desktop matches notifications and windows to it by this id.
  std::string applicationID = kApplicationID;
  // Invite links this start was given (talvox://join/...).
  std::vector<std::string> links;
  // In the running instance, on the window's thread: an invite link, its
  // own or one handed over by a later start; the window is then raised.
  std::function<void(const std::string& link)> OnLink;
};

// Opens the window showing the built-in page, binds `bridge` to it and runs
// until the window is closed; or, when the program already runs, hands it
// `links` and returns at once. Fails when the window cannot be shown at all
// (for example without a display).
Status RunWindow(const WindowConfig& config, const Bridge& bridge);

}  // namespace talvox::shell
