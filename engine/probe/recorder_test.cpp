/*
 * Tests the Recorder through its public calls only: how New chooses the mode, how echo and ping
 * settings follow the mode, how a missing recorder behaves, how SetMode creates a statistics
 * writer only when needed, what Close and destruction do, and what the optional trace files
 * contain. Most tests follow one pattern: build with New, record rows, Close, then read
 * LatencyStats and the CSV files. Reading after Close works because Close runs a final drain pass,
 * and the writer keeps its rows for the statistics.
 */
#include "engine/probe/recorder.h"

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "engine/probe/writer.h"

namespace talvox::probe {
namespace {

using testing::FileExists;
using testing::Lines;
using testing::ReadFile;
using testing::TempDir;

// Records one joined frame (send + receive row of the same number).
void RecordFrame(Recorder& r, uint64_t seq) {
  // Both rows carry the same Seq, so the statistics join them into one frame. The stamps are
  // fixed, so the expected totals below come out exact: for example, a played time of 700 minus
  // the capture time of 100 gives 600.
  r.RecordSend({.Seq = seq, .TCaptureNs = 100, .TEncodedNs = 200, .TSentNs = 300});
  r.RecordRecv({.Seq = seq, .TReceivedNs = 400, .TDecodedNs = 500, .TQueuedNs = 600});
}

TEST(RecorderTest, ConstructionChoosesTheMode) {
  // Each case gives the options and the mode New must choose. For example, "enabled without
  // paths": Enabled turns ModeOff into a full trace, but there are no send and receive paths, so
  // the mode falls back to ModeStats.
  struct Case {
    const char* name;
    Mode initial;
    bool enabled;
    bool sendPath, recvPath;
    Mode want;
  } cases[] = {
      {"zero options", ModeOff, false, false, false, ModeOff},
      {"off with paths stays off", ModeOff, false, true, true, ModeOff},
      {"enabled with send and receive paths", ModeOff, true, true, true, ModeFullTrace},
      {"enabled without paths", ModeOff, true, false, false, ModeStats},
      {"enabled with only the receive path", ModeOff, true, false, true, ModeStats},
      {"full trace with only the send path", ModeFullTrace, false, true, false, ModeStats},
      {"full trace with both paths", ModeFullTrace, false, true, true, ModeFullTrace},
      {"stats", ModeStats, false, true, true, ModeStats},
      {"enabled does not override stats", ModeStats, true, true, true, ModeStats},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Options o{.InitialMode = c.initial, .Enabled = c.enabled};
    if (c.sendPath) o.SendLogPath = dir.File("send.csv");
    if (c.recvPath) o.RecvLogPath = dir.File("recv.csv");
    auto r = Recorder::New(o);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_TRUE(r->Present());
    EXPECT_EQ(r->Mode(), c.want);
    // Opts reports the chosen mode in InitialMode, not the value that was passed in.
    EXPECT_EQ(r->Opts().InitialMode, c.want);
    EXPECT_EQ(r->Enabled(), c.want != ModeOff);
    // Files exist only when a writer was built; no path is ever invented.
    EXPECT_EQ(FileExists(dir.File("send.csv")), c.sendPath && c.want != ModeOff);
    EXPECT_EQ(FileExists(dir.File("recv.csv")), c.recvPath && c.want != ModeOff);

    // Recorded before Close so that the final drain pass picks it up; in ModeOff it is discarded.
    RecordFrame(*r, 7);
    ASSERT_TRUE(r->Close().has_value());
    // A closed recorder still answers with the rows its writer kept.
    const Analysis a = r->LatencyStats();
    EXPECT_EQ(a.FramesJoined, c.want != ModeOff ? 1 : 0);
    EXPECT_EQ(a.Stages.has_value(), c.want != ModeOff);
    if (c.want == ModeFullTrace) {
      // A full trace writes the header and the one send row.
      EXPECT_EQ(Lines(ReadFile(dir.File("send.csv"))).size(), 2u);
    }
    // In stats mode a send path still creates the file, because a writer exists, but it holds only
    // the header.
    if (c.want == ModeStats && c.sendPath) {
      EXPECT_EQ(Lines(ReadFile(dir.File("send.csv"))).size(), 1u);
    }
  }
}

TEST(RecorderTest, EchoAndPingSettingsFollowTheMode) {
  // Zero InitialMode leaves the recorder off, so the configured 5 and 4 are hidden as 0 until a
  // mode is switched on.
  auto r = Recorder::New(Options{.EchoEvery = 5, .DCPingHz = 4});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Enabled());
  EXPECT_EQ(r->EchoEvery(), 0u);
  EXPECT_EQ(r->DCPingHz(), 0);
  r->SetMode(ModeStats);
  EXPECT_TRUE(r->Enabled());
  EXPECT_EQ(r->EchoEvery(), 5u);
  EXPECT_EQ(r->DCPingHz(), 4);
  r->SetMode(static_cast<Mode>(7));  // any non-zero value records like stats
  EXPECT_TRUE(r->Enabled());
  // Mode returns the raw stored value, not a value clamped to the three named modes.
  EXPECT_EQ(r->Mode(), 7);
  r->SetMode(ModeOff);
  EXPECT_EQ(r->EchoEvery(), 0u);
  EXPECT_EQ(r->DCPingHz(), 0);
  EXPECT_TRUE(r->Close().has_value());
}

TEST(RecorderTest, MissingRecorderBehavesAsOff) {
  Recorder missing;
  // The directory does not exist, so creating the first trace file fails; the send file is opened
  // first, so the error text starts with "open send csv: ".
  auto failed = Recorder::New(Options{.Enabled = true, .SendLogPath = "/nonexistent-dir/send.csv",
                                      .RecvLogPath = "/nonexistent-dir/recv.csv"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text().rfind("open send csv: ", 0), 0u) << failed.error().Text();
  // This is the fallback pattern from the header: a failed New yields a missing recorder.
  Recorder fallback = std::move(failed).value_or(Recorder{});

  for (Recorder* r : {&missing, &fallback}) {
    EXPECT_FALSE(r->Present());
    EXPECT_FALSE(static_cast<bool>(*r));
    r->SetMode(ModeFullTrace);  // nothing to switch
    EXPECT_EQ(r->Mode(), ModeOff);
    EXPECT_FALSE(r->Enabled());
    EXPECT_EQ(r->EchoEvery(), 0u);
    EXPECT_EQ(r->DCPingHz(), 0);
    // A missing recorder reports the zero Options.
    EXPECT_EQ(r->Opts(), Options{});
    RecordFrame(*r, 1);
    r->RecordPlayed({.TPlayedNs = 1});
    r->RecordEcho({.PeerID = "p"});
    r->RecordVAD({.TStampNs = 1});
    r->RecordDCPing({.Seq = 1});
    EXPECT_EQ(r->LatencyStats(), Analysis{});
    EXPECT_TRUE(r->Close().has_value());
  }
}

TEST(RecorderTest, SwitchingOnAnOffRecorderStartsAStatisticsWriterOnce) {
  auto r = Recorder::New(Options{});
  ASSERT_TRUE(r.has_value());
  RecordFrame(*r, 1);  // off: not recorded
  EXPECT_EQ(r->LatencyStats(), Analysis{});

  // The recorder has no writer yet, so this creates one without files; later switches reuse it.
  r->SetMode(ModeStats);
  RecordFrame(*r, 2);
  r->SetMode(ModeOff);
  RecordFrame(*r, 3);  // off again: not recorded
  r->SetMode(ModeFullTrace);
  RecordFrame(*r, 4);
  // No trace file asked for them, yet the live figures need playback and
  // echo rows: the statistics writer keeps them.
  r->RecordPlayed({.TPlayedNs = 5000});
  r->RecordEcho({.Seq = 4, .PeerID = "peer-a", .TSentNs = 1, .TRecvNs = 31, .RttNs = 30});
  ASSERT_TRUE(r->Close().has_value());

  // One writer across the switches: rows 2 and 4 are both kept.
  const Analysis a = r->LatencyStats();
  // Frames 2 and 4 were recorded while the mode was on; frames 1 and 3 were recorded while it was
  // off.
  EXPECT_EQ(a.FramesJoined, 2);
  EXPECT_EQ(a.Stages->at("playout").N, 2);
  // 4900 is the played time 5000 minus the capture time 100, the same for both frames.
  EXPECT_EQ(a.Stages->at("total").P50, 4900);
  EXPECT_EQ(a.EchoRTT.N, 1);
  EXPECT_EQ(a.PerPeerRTT->at("peer-a").P50, 30);
}

TEST(RecorderTest, NoWriterIsStartedAfterClose) {
  auto r = Recorder::New(Options{});
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->Close().has_value());
  // After Close, the mode still changes, but no writer is created, so nothing is kept.
  r->SetMode(ModeStats);
  EXPECT_TRUE(r->Enabled());
  RecordFrame(*r, 1);
  EXPECT_EQ(r->LatencyStats(), Analysis{});
}

TEST(RecorderTest, OptionalKindsAreKeptWhenTheirPathIsSet) {
  TempDir dir;
  auto r = Recorder::New(Options{.InitialMode = ModeFullTrace,
                                 .SendLogPath = dir.File("s.csv"),
                                 .RecvLogPath = dir.File("r.csv"),
                                 .PlayedLogPath = dir.File("p.csv"),
                                 .EchoLogPath = dir.File("e.csv"),
                                 .VADLogPath = dir.File("v.csv"),
                                 .DCPingLogPath = dir.File("d.csv")});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  RecordFrame(*r, 1);
  r->RecordPlayed({.TPlayedNs = 700, .Frames = 960});
  r->RecordEcho({.Seq = 0, .PeerID = "peer-a", .TSentNs = 1, .TRecvNs = 31, .RttNs = 30});
  // VADEventHangover has the value 2, which appears as the second column of the v.csv line.
  r->RecordVAD({.TStampNs = 9, .Event = VADEventHangover, .RmsX1000 = 5});
  r->RecordDCPing({.Seq = 3, .TSentNs = 1, .TRecvNs = 2, .RttNs = 1});
  ASSERT_TRUE(r->Close().has_value());

  const Analysis a = r->LatencyStats();
  EXPECT_EQ(a.Stages->at("total").P50, 600);
  EXPECT_EQ(a.PerPeerRTT->at("peer-a").P50, 30);
  // The columns follow the field order of PlayedRow: played time, two durations left at 0, then
  // the frame count.
  EXPECT_EQ(ReadFile(dir.File("p.csv")), std::string(kPlayedHeader) + "\n700,0,0,960\n");
  EXPECT_EQ(ReadFile(dir.File("e.csv")), std::string(kEchoHeader) + "\n0,peer-a,1,31,30\n");
  EXPECT_EQ(ReadFile(dir.File("v.csv")), std::string(kVADHeader) + "\n9,2,0,5\n");
  EXPECT_EQ(ReadFile(dir.File("d.csv")), std::string(kDCPingHeader) + "\n3,1,2,1\n");
}

TEST(RecorderTest, MoveKeepsTheWriterAndDestructionCloses) {
  TempDir dir;
  {
    auto r = Recorder::New(Options{.InitialMode = ModeFullTrace,
                                   .SendLogPath = dir.File("s.csv"),
                                   .RecvLogPath = dir.File("r.csv")});
    ASSERT_TRUE(r.has_value());
    Recorder moved = std::move(*r);
    // The moved-from handle becomes a missing recorder.
    EXPECT_FALSE(r->Present());
    RecordFrame(moved, 1);
  }  // no Close: the destructor stops the task and flushes the files
  // The destructor closed the writer at the end of the scope, so the file holds the header plus
  // the one send row.
  EXPECT_EQ(Lines(ReadFile(dir.File("s.csv"))).size(), 2u);
}

}  // namespace
}  // namespace talvox::probe
