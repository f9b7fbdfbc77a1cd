#pragma once

// Subcommands of talvox-cli register themselves here, one source file each:
//
//   // tools/host_command.cpp
//   namespace talvox::tools {
//   CommandRunner SetUpHostCommand(CLI::App& app) {
//     CLI::App* sub = app.add_subcommand("host", "Host a room");
//     auto args = std::make_shared<HostArgs>();
//     sub->add_option("--nick", args->nick, "Your nickname")->required();
//     return [args] { return RunHost(*args); };
//   }
//   TALVOX_CLI_COMMAND(host, SetUpHostCommand);
//   }
//
// Every tools/*_command.cpp is compiled into talvox-cli (see CMakeLists.txt), so
// adding a file is enough. The runner is called only when its subcommand was
// given and returns the process exit status.

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace talvox::tools {

using CommandRunner = std::function<int()>;
// Adds the subcommand (with its options) to `app` and returns its runner.
using CommandSetup = CommandRunner (*)(CLI::App& app);

struct CommandEntry {
  std::string name;
  CommandSetup setup;
};

// The registered subcommands (registration order is unspecified; sort by name).
std::vector<CommandEntry>& CommandRegistry();

struct CommandRegistration {
  CommandRegistration(const char* name, CommandSetup setup) {
    CommandRegistry().push_back({name, setup});
  }
};

}  // namespace talvox::tools

#define TALVOX_CLI_COMMAND(name, setup) \
  static ::talvox::tools::CommandRegistration talvoxCliCommand_##name(#name, setup)
