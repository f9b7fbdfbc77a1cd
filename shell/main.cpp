// The desktop program: one window showing the built-in page, with the App
// object bound to it.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/crypto.h>

#include "devices/pulse/pulse_device_manager.h"
#include "devices/pulse/pulse_input.h"
#include "devices/pulse/pulse_output.h"
#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/window.h"

int main(int argc, char** argv) {
  // OpenSSL frees its global state from an exit handler, while the media
  // stack's threads (DTLS on the ICE thread) may still be using it when the
  // window closes during a call: the OS reclaims it instead.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  using namespace talvox::shell;
  using talvox::devices::pulse::NewPulseInput;
  using talvox::devices::pulse::NewPulseOutput;
  using talvox::devices::pulse::PulseDeviceManager;
  WindowConfig config;
  std::string_view link;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--automation") config.automation = true;
    // An invite link (the desktop entry hands talvox:// addresses over): the page joins it.
    else if (arg.starts_with("talvox://") && link.empty()) link = arg;
  }

  // The App lives for the whole process: calls still running on worker
  // threads when the window closes keep using it.
  auto* app = new App(AppDevices{NewPulseInput, NewPulseOutput, std::make_shared<PulseDeviceManager>()},
                      SettingsStore::DefaultPath());
  if (!link.empty()) config.links.emplace_back(link);
  // The start's own link and those later starts hand over alike.
  config.OnLink = [app](const std::string& l) { app->ReceiveLink(l); };
  Bridge bridge;
  app->BindTo(bridge);
  bool started = false;
  config.OnStartup = [&](ShellContext* ctx) {
    app->startup(ctx);
    started = true;
  };

  auto status = RunWindow(config, bridge);
  if (!status) std::fprintf(stderr, "Error: %s\n", status.error().Text().c_str());
  // Leave the room cleanly so the others see us go.
  if (started) app->Disconnect();
  std::fflush(stdout);
  std::fflush(stderr);
  // A window that could not start is a failure of the program.
  std::quick_exit(status ? 0 : 1);
}
