/*
 * Tests the report subcommand with traces written by a full-trace probe recorder. The report
 * rebuilt from the CSV files must equal the recorder's in-memory report, optional traces may be
 * omitted, and malformed or endless files must fail with status 2 and an exact message. The last
 * test runs the built program through the shell to check option parsing, help output, exit
 * statuses and which stream gets which output.
 */
#include "tools/report_command.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include "engine/probe/recorder.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "engine/probe/trace_reader.h"
#include "engine/probe/writer.h"

namespace talvox::tools {
namespace {

using talvox::testing::ReadFile;
using talvox::testing::TempDir;

struct Traces {
  std::string send, recv, played, echo;
};

// Records `frames` frames through a full-trace recorder and returns the trace
// paths and the recorder's own report. `echoScale` stretches the echo round
// trip away from twice the one-way stages.
Traces Record(const TempDir& dir, int frames, double echoScale, std::string* inMemoryReport,
              probe::Analysis* inMemory) {
  Traces t{dir.File("send.csv"), dir.File("recv.csv"), dir.File("played.csv"), dir.File("echo.csv")};
  auto rec = probe::Recorder::New(probe::Options{.InitialMode = probe::ModeFullTrace,
                                                 .SendLogPath = t.send,
                                                 .RecvLogPath = t.recv,
                                                 .PlayedLogPath = t.played,
                                                 .EchoLogPath = t.echo});
  EXPECT_TRUE(rec.has_value());
  // Frames are 20 ms apart from a fixed base, so frame i is captured at base + i * 20 000 000 ns.
  const int64_t base = 1'700'000'000'000'000'000;
  for (int i = 0; i < frames; ++i) {
    const int64_t cap = base + i * 20'000'000LL;
    // j lies between 0 and 96 000 ns. For example, i = 1 gives 7919 % 97 = 62, so j = 62 000 ns;
    // this spreads stage durations with no randomness.
    const int64_t j = (i * 7919) % 97 * 1000;  // deterministic spread
    // Every 25th frame reports a VAD onset of 3 to 6 frames (i = 0 gives 3, i = 25 gives 4, i = 75
    // gives 6); all other frames report 0.
    rec->RecordSend({.Seq = static_cast<uint64_t>(i), .TCaptureNs = cap,
                     .TDSPStartNs = cap + 400'000 + j, .TEncodedNs = cap + 900'000 + j,
                     .TSentNs = cap + 950'000 + j, .AECDurNs = 120'000 + j, .NSDurNs = 80'000,
                     .DereverbDurNs = 30'000, .AGCDurNs = 5'000, .VADDurNs = 2'000 + j,
                     .VADOnsetFrames = static_cast<uint32_t>(i % 25 == 0 ? 3 + i % 4 : 0),
                     .FrameBytes = 90});
    // Receive timestamps add 2 * j, so their spread is twice that of the send side.
    rec->RecordRecv({.Seq = static_cast<uint64_t>(i), .TReceivedNs = cap + 1'450'000 + 2 * j,
                     .TDecodedNs = cap + 1'600'000 + 2 * j, .TQueuedNs = cap + 1'620'000 + 2 * j,
                     .CNGLearnDurNs = 9'000, .JitterDepth = static_cast<uint32_t>(2 + i % 3),
                     .FrameBytes = 90});
    rec->RecordPlayed({.TPlayedNs = cap + 15'000'000, .MixDurNs = 40'000, .Frames = 960});
    // Only every fifth frame gets an echo, so 300 frames give 60 round trips, alternating between
    // two peer IDs.
    if (i % 5 == 0) {
      // At scale 1 the round trip is 2 440 000 ns plus j. At scale 3 it is 7 320 000 ns plus j,
      // which the first test expects the 0.25 cross-check to reject.
      const int64_t rtt = static_cast<int64_t>(2 * 1'220'000 * echoScale) + j;
      rec->RecordEcho({.Seq = static_cast<uint64_t>(i), .PeerID = i % 2 ? "alice" : "bob",
                       .TSentNs = cap, .TRecvNs = cap + rtt, .RttNs = rtt});
    }
  }
  // Close must succeed before the trace paths are handed to RunReport.
  EXPECT_TRUE(rec->Close().has_value());
  *inMemory = rec->LatencyStats();
  *inMemoryReport = inMemory->FormatText();
  return t;
}

TEST(ReportCommandTest, ReportOfTheFilesEqualsTheInMemoryAnalysis) {
  for (double scale : {1.0, 3.0}) {
    SCOPED_TRACE(scale);
    TempDir dir;
    std::string want;
    probe::Analysis a;
    const Traces t = Record(dir, 300, scale, &want, &a);
    ASSERT_EQ(a.FramesJoined, 300);
    ASSERT_GT(a.EchoRTT.N, 0);
    ASSERT_GT(a.Stages->at("total").N, 0);

    std::ostringstream out, err;
    // The expected status and error text come from the in-memory cross-check, so the command and
    // the recorder must agree on both.
    const int rc = RunReport({t.send, t.recv, t.played, t.echo, 0.25}, out, err);
    EXPECT_EQ(out.str(), want);
    const auto check = a.CrossCheck(0.25);
    if (check) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(err.str(), "");
    } else {
      EXPECT_EQ(rc, 1);
      EXPECT_EQ(err.str(), check.error().Text() + "\n");
    }
    EXPECT_EQ(scale == 1.0, check.has_value());  // the fixture is built to pass at 1 and fail at 3
  }
}

TEST(ReportCommandTest, OptionalTracesMayBeLeftOut) {
  TempDir dir;
  std::string ignored;
  probe::Analysis a;
  const Traces t = Record(dir, 50, 1.0, &ignored, &a);
  std::ostringstream out, err;
  EXPECT_EQ(RunReport({t.send, t.recv, "", "", 0.25}, out, err), 0);
  // The expected report is rebuilt from the send and receive files alone, with empty playback and
  // echo rows, as RunReport does for empty paths.
  const probe::Analysis without = probe::analyzeRows(
      *probe::ReadSendTrace(ReadFile(t.send), "s"), *probe::ReadRecvTrace(ReadFile(t.recv), "r"), {}, {});
  EXPECT_EQ(out.str(), without.FormatText());
  EXPECT_EQ(without.Stages->at("playout").N, 0);
}

TEST(ReportCommandTest, BadFilesFailWithStatus2AndNothingOnStdout) {
  TempDir dir;
  std::string ignored;
  probe::Analysis a;
  const Traces good = Record(dir, 20, 1.0, &ignored, &a);
  const std::string wrongHeader = dir.File("wrong.csv");
  { std::ofstream(wrongHeader) << probe::kSendHeader << "\n"; }
  const std::string shortLine = dir.File("short.csv");
  { std::ofstream(shortLine) << probe::kPlayedHeader << "\n1,2,3,4\n5,6\n"; }
  const std::string badRtt = dir.File("badrtt.csv");
  { std::ofstream(badRtt) << probe::kEchoHeader << "\n1,p,2,3,99999999999999999999\n"; }
  const std::string longLine = dir.File("long.csv");
  {
    std::ofstream(longLine) << probe::kEchoHeader << "\n1,p,2,3,1\n1," << std::string(100000, 'p')
                            << ",2,3,1\n";
  }

  struct Case {
    const char* name;
    ReportArgs args;
    std::string wantErr;
  } cases[] = {
      {"missing send file", {dir.File("none.csv"), good.recv, "", "", 0.25},
       "Error: " + dir.File("none.csv") + ": No such file or directory\n"},
      {"receive file with the send header", {good.send, wrongHeader, "", "", 0.25},
       "Error: " + wrongHeader + ": line 1: header is \"" + std::string(probe::kSendHeader) +
           "\", want \"" + std::string(probe::kRecvHeader) + "\"\n"},
      {"short playback line", {good.send, good.recv, shortLine, "", 0.25},
       "Error: " + shortLine + ": line 3: 2 values, want 4\n"},
      {"echo value out of range", {good.send, good.recv, good.played, badRtt, 0.25},
       "Error: " + badRtt + ": line 2: rtt_ns: 99999999999999999999 is out of range "
       "(-9223372036854775808 to 9223372036854775807)\n"},
      {"endless send file", {"/dev/zero", good.recv, "", "", 0.25},
       "Error: /dev/zero: line 1: longer than 65536 bytes\n"},
      {"over-long echo line", {good.send, good.recv, good.played, longLine, 0.25},
       "Error: " + longLine + ": line 3: longer than 65536 bytes\n"},
      {"negative tolerance", {good.send, good.recv, "", "", -0.5},
       "Error: --tolerance must be a non-negative number\n"},
  };
  // No case may write to out: every error is found before the report is formatted, including the
  // tolerance check, which runs before any file is read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out, err;
    EXPECT_EQ(RunReport(c.args, out, err), 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), c.wantErr);
  }
}

// The installed program: option parsing, exit statuses and streams.
struct RunResult {
  int status;
  std::string out, err;
};

RunResult RunCli(const TempDir& dir, const std::string& args) {
  const std::string out = dir.File("stdout.txt"), err = dir.File("stderr.txt");
  // Runs through the shell with both streams redirected to files in the temporary directory.
  // TALVOX_CLI_PATH is supplied by the build.
  const std::string cmd = std::string(TALVOX_CLI_PATH) + " " + args + " >" + out + " 2>" + err;
  const int raw = std::system(cmd.c_str());
  // A run that did not exit normally, for example one killed by a signal, gets status -1 and so
  // matches no expected status.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(out), ReadFile(err)};
}

TEST(ReportCommandTest, Program) {
  TempDir dir;
  std::string want;
  probe::Analysis a;
  const Traces t = Record(dir, 40, 1.0, &want, &a);
  const std::string files = "--send " + t.send + " --recv " + t.recv + " --played " + t.played +
                            " --echo " + t.echo;

  RunResult r = RunCli(dir, "report " + files);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);

  r = RunCli(dir, "report " + files + " --tolerance 0");
  // Whether tolerance 0 passes depends on the fixture's spread, so the expected status is taken
  // from the in-memory cross-check.
  EXPECT_EQ(r.status, a.CrossCheck(0).has_value() ? 0 : 1);
  EXPECT_EQ(r.out, want);

  r = RunCli(dir, "report --help");
  EXPECT_EQ(r.status, 0);
  for (const char* opt : {"--send", "--recv", "--played", "--echo", "--tolerance"}) {
    EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
  }

  struct Case {
    const char* name;
    std::string args;
  } bad[] = {
      {"no subcommand", ""},
      {"missing --recv", "report --send " + t.send},
      {"negative tolerance", "report " + files + " --tolerance -1"},
      {"tolerance not a number", "report " + files + " --tolerance abc"},
      {"receive trace given as send trace", "report --send " + t.recv + " --recv " + t.recv},
  };
  // main turns CLI11 parse errors into status 2 and RunReport returns 2 for bad files; in neither
  // case may anything reach standard output.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    r = RunCli(dir, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }

  // Endless input is refused with the file and line, not read into memory.
  r = RunCli(dir, "report --send /dev/zero --recv " + t.recv);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: /dev/zero: line 1: longer than 65536 bytes\n");
}

}  // namespace
}  // namespace talvox::tools
