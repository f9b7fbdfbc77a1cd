#pragma once

namespace CLI {
class App;
}

namespace talvox::tools {

// Adds `compare --sent FILE --heard FILE`: how much of a sent recording a
// member heard. Exit status 1 when it was not heard well enough.
void AddCompareCommand(CLI::App& app, int* exitCode);

}  // namespace talvox::tools
