#pragma once

namespace CLI {
class App;
}

namespace talvox::tools {

// Adds the headless client's subcommands to the command line:
//   host          create a room and stay in it
//   join CODE     join a room by its code
//   devices       list the sound server's input and output devices
// The chosen subcommand's exit status is written to *exitCode once it has run.
void AddSessionCommands(CLI::App& app, int* exitCode);

}  // namespace talvox::tools
