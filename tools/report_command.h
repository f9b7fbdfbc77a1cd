#pragma once

// `talvox-cli report`: reads the probe's send, receive, playback and echo CSV
// traces, prints the latency report and cross-checks the echo round trip
// against the one-way stages.
//
// Exit status: 0 report printed and consistent; 1 report printed but the echo
// round trip diverges (the divergence on standard error); 2 a file is missing
// or malformed (a message naming file and line on standard error, nothing on
// standard output).

#include <ostream>
#include <string>

#include "tools/command_registry.h"

namespace talvox::tools {

struct ReportArgs {
  std::string sendPath;
  std::string recvPath;
  std::string playedPath;  // optional
  std::string echoPath;    // optional
  double tolerance = 0.25;
};

int RunReport(const ReportArgs& args, std::ostream& out, std::ostream& err);

CommandRunner SetUpReportCommand(CLI::App& app);

}  // namespace talvox::tools
