/*
 * Implements the report subcommand: it loads up to four probe CSV traces, analyses their rows,
 * prints the formatted report, then cross-checks the echo round trip against a tolerance.
 * RunReport takes its output streams as arguments so tests can capture them. SetUpReportCommand
 * connects it to standard output and standard error.
 */
#include "tools/report_command.h"

#include <cmath>
#include <memory>
#include <string>

#include "engine/probe/analyze.h"
#include "engine/probe/trace_reader.h"

namespace talvox::tools {

namespace {

// The rows of an optional trace (none when no path is given).
template <class T>
Result<std::vector<T>> readFile(const std::string& path) {
  // An optional trace that is left out gives no rows instead of an error, so the analysis simply
  // has nothing for that stage.
  if (path.empty()) return std::vector<T>{};
  return probe::ReadTraceFile<T>(path);
}

}  // namespace

int RunReport(const ReportArgs& args, std::ostream& out, std::ostream& err) {
  // RunReport is also called without the option parser, so it rejects NaN, infinities and negative
  // values itself.
  if (!std::isfinite(args.tolerance) || args.tolerance < 0) {
    err << "Error: --tolerance must be a non-negative number\n";
    return 2;
  }
  auto send = readFile<probe::SendRow>(args.sendPath);
  // A later file is read only if every earlier file succeeded. The loop checks errors in file
  // order, so the first failing file is the one named, and nothing has been written to out yet.
  auto recv = send ? readFile<probe::RecvRow>(args.recvPath)
                   : Result<std::vector<probe::RecvRow>>{};
  auto played = recv ? readFile<probe::PlayedRow>(args.playedPath)
                     : Result<std::vector<probe::PlayedRow>>{};
  auto echo = played ? readFile<probe::EchoRow>(args.echoPath)
                     : Result<std::vector<probe::EchoRow>>{};
  for (const Error* e : {send ? nullptr : &send.error(), recv ? nullptr : &recv.error(),
                         played ? nullptr : &played.error(), echo ? nullptr : &echo.error()}) {
    if (e) {
      err << "Error: " << e->Text() << "\n";
      return 2;
    }
  }

  const probe::Analysis a = probe::analyzeRows(*send, *recv, *played, *echo);
  a.Format(out);
  out.flush();
  // The report is already printed when the cross-check fails, so status 1 comes with a full report
  // on out and the divergence on err.
  if (auto st = a.CrossCheck(args.tolerance); !st) {
    err << st.error().Text() << "\n";
    return 1;
  }
  return 0;
}

CommandRunner SetUpReportCommand(CLI::App& app) {
  auto args = std::make_shared<ReportArgs>();
  CLI::App* sub = app.add_subcommand(
      "report",
      "Print the latency report of the probe's CSV traces and cross-check the echo round trip "
      "against the one-way stages (exit 1 when they diverge, 2 on a bad file)");
  sub->add_option("--send", args->sendPath, "Send trace (CSV written by the probe's full trace)")
      ->required();
  sub->add_option("--recv", args->recvPath, "Receive trace (CSV)")->required();
  sub->add_option("--played", args->playedPath,
                  "Playback trace (CSV); without it the playout and total stages stay empty");
  sub->add_option("--echo", args->echoPath,
                  "Echo trace (CSV); without it there are no round trips to cross-check");
  sub->add_option("--tolerance", args->tolerance,
                  "Allowed divergence of the echo round-trip median from twice the sum of the "
                  "one-way stage medians, as a fraction")
      ->default_val(0.25)
      ->check(CLI::NonNegativeNumber);
  return [args] { return RunReport(*args, std::cout, std::cerr); };
}

TALVOX_CLI_COMMAND(report, SetUpReportCommand);

}  // namespace talvox::tools
