// talvox-cli: command-line client and probe tools. Each subcommand lives in its
// own tools/*_command.cpp and registers itself (command_registry.h).

#include <algorithm>
#include <cstdio>
#include <exception>

#include <openssl/crypto.h>

#include "tools/command_registry.h"

int main(int argc, char** argv) {
  // OpenSSL frees its global state from an exit handler, while the media
  // stack's threads (DTLS on the ICE thread) may still be using it when a
  // session ends with the process: the OS reclaims it instead.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  using talvox::tools::CommandRegistry;
  using talvox::tools::CommandRunner;

  CLI::App app{"Talvox command-line client and latency-probe tools", "talvox-cli"};
  app.require_subcommand(1);

  auto entries = CommandRegistry();
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<std::pair<CLI::App*, CommandRunner>> commands;
  try {
    for (const auto& e : entries) {
      CommandRunner run = e.setup(app);
      commands.emplace_back(app.get_subcommand(e.name), std::move(run));
    }
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);  // prints help or the usage error
    return rc == 0 ? 0 : 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 2;
  }
  for (auto& [sub, run] : commands) {
    if (sub->parsed()) return run ? run() : 2;
  }
  return 2;
}
