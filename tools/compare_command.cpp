/*
 * Implements the compare subcommand: it reads a sent and a heard sound file, passes both to
 * CompareSpeech with an RMS level, prints the returned report and turns it into an exit status.
 * The setup and the runner share one CompareArgs through a shared pointer, so the values CLI11
 * parses later are the ones RunCompare reads.
 */
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "devices/file/wav_file_input.h"
#include "tools/command_registry.h"
#include "tools/speech_compare.h"

namespace talvox::tools {
namespace {

struct CompareArgs {
  std::string sent;
  std::string heard;
  double level = 0.01;
  double minCorrelation = 0.5;
  double minHeard = 1.0;
};

int RunCompare(const CompareArgs& a) {
  // If either file cannot be read, the command stops with status 2 before printing any report.
  auto sent = devices::file::ReadSoundFile(a.sent);
  if (!sent) {
    std::fprintf(stderr, "%s\n", sent.error().Text().c_str());
    return 2;
  }
  auto heard = devices::file::ReadSoundFile(a.heard);
  if (!heard) {
    std::fprintf(stderr, "%s\n", heard.error().Text().c_str());
    return 2;
  }
  const HeardReport r = CompareSpeech(*sent, *heard, a.level);
  // The recorded length assumes 48000 samples per second, so 96000 heard samples print as 2.00 s.
  std::printf("recording:    %.2f s heard of %.2f s recorded\n", r.HeardSeconds,
              static_cast<double>(heard->size()) / 48000.0);
  std::printf("level:        %.2f s above %.3f RMS, overall RMS %.4f\n", r.HeardSeconds, a.level, r.RMS);
  std::printf("correlation:  %.3f with the sent speech (%.2f s long), best at %.2f s\n", r.Correlation,
              r.SentSeconds, r.LagSeconds);
  // Both thresholds must hold. With the defaults, a correlation of 0.6 but only 0.8 s above the
  // level still gives status 1.
  const bool ok = r.Correlation >= a.minCorrelation && r.HeardSeconds >= a.minHeard;
  std::printf("verdict:      %s\n", ok ? "heard the speech" : "did NOT hear the speech");
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace

// `compare --sent FILE --heard FILE`: how much of a sent recording a member
// heard. Exit status 1 when it was not heard well enough, 2 when a file is unreadable.
CommandRunner SetUpCompareCommand(CLI::App& app) {
  auto args = std::make_shared<CompareArgs>();
  CLI::App* cmd = app.add_subcommand("compare", "Report how much of a sent recording is found in a heard recording");
  cmd->add_option("--sent", args->sent, "The recording that was spoken")->required();
  cmd->add_option("--heard", args->heard, "The recording of what a member heard")->required();
  cmd->add_option("--level", args->level, "RMS (0..1) above which a 20 ms block counts as heard")
      ->capture_default_str();
  cmd->add_option("--min-correlation", args->minCorrelation, "Correlation needed to count as heard")
      ->capture_default_str();
  cmd->add_option("--min-heard", args->minHeard, "Seconds above the level needed to count as heard")
      ->capture_default_str();
  return [args] { return RunCompare(*args); };
}

TALVOX_CLI_COMMAND(compare, SetUpCompareCommand);

}  // namespace talvox::tools
