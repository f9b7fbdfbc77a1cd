/*
 * Exercises Writer against real files in temporary directories. Most tests call drain() directly
 * and never start the task. Others start it and rely on close() for the final pass. The tests
 * cover exact CSV lines per row kind, header-only files outside full tracing, file permissions,
 * mode switches, history capacity, which rings exist, cleanup after a creation failure, draining
 * without close, write errors surfacing at close, and the statistics snapshot.
 */
#include "engine/probe/writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace talvox::probe {
namespace {

using testing::FileExists;
using testing::Lines;
using testing::OpenFdCount;
using testing::ReadFile;
using testing::TempDir;

TracePaths AllPaths(const TempDir& dir) {
  // The argument order follows the TracePaths fields: Send, Recv, Played, Echo, VAD, DCPing.
  return TracePaths{dir.File("send.csv"), dir.File("recv.csv"), dir.File("played.csv"),
                    dir.File("echo.csv"), dir.File("vad.csv"),  dir.File("dcping.csv")};
}

// One row of every kind, with negative and extreme values.
void EnqueueOneOfEach(Writer& w) {
  // An ASSERT here returns only from this helper; the caller keeps running after a refused push.
  ASSERT_TRUE(w.enqueueSend({.Seq = 12, .TCaptureNs = 1, .TDSPStartNs = 2, .TEncodedNs = 3,
                             .TSentNs = 4, .AECDurNs = 5, .NSDurNs = 6, .DereverbDurNs = 7,
                             .AGCDurNs = 8, .VADDurNs = -3, .VADOnsetFrames = 7,
                             .FrameBytes = 4294967295u}));
  // The minimum int64 is written as -9223372036854775807 - 1 because the literal
  // 9223372036854775808 does not fit in int64.
  ASSERT_TRUE(w.enqueueRecv({.Seq = 18446744073709551615ull, .TReceivedNs = -9223372036854775807 - 1,
                             .TDecodedNs = 9223372036854775807, .TQueuedNs = 0, .TPlayedNs = 0,
                             .CNGLearnDurNs = 42, .JitterDepth = 3, .FrameBytes = 80,
                             .PeerID = "p2", .TSenderCaptureNs = 5, .TSenderEncodedNs = 6}));
  ASSERT_TRUE(w.enqueuePlayed({.TPlayedNs = 1700000000000000000, .MixDurNs = 900,
                               .AECWriteRefDurNs = -1, .Frames = 960}));
  ASSERT_TRUE(w.enqueueEcho({.Seq = 5, .PeerID = "p1", .TSentNs = 100, .TRecvNs = 250, .RttNs = 150}));
  ASSERT_TRUE(w.enqueueVAD({.TStampNs = 77, .Event = VADEventOnset, .OnsetFrames = 7, .RmsX1000 = 123}));
  // The receive time is earlier than the send time, so the negative RTT checks that negative
  // values are written with their sign.
  ASSERT_TRUE(w.enqueueDCPing({.Seq = 0, .TSentNs = 10, .TRecvNs = 5, .RttNs = -5}));
}

void ExpectOneRowOfEachKind(const HistoryCopy& h) {
  EXPECT_EQ(h.Send.size(), 1u);
  EXPECT_EQ(h.Recv.size(), 1u);
  EXPECT_EQ(h.Played.size(), 1u);
  EXPECT_EQ(h.Echo.size(), 1u);
  EXPECT_EQ(h.VAD.size(), 1u);
  EXPECT_EQ(h.DCPing.size(), 1u);
}

TEST(WriterTest, FullTraceWritesOneExactLinePerRow) {
  TempDir dir;
  const TracePaths p = AllPaths(dir);
  auto w = Writer::newWriter(p);
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  (*w)->setMode(ModeFullTrace);
  EnqueueOneOfEach(**w);
  // The first pass takes all six rows; the second finds every ring empty and returns false.
  EXPECT_TRUE((*w)->drain());
  EXPECT_FALSE((*w)->drain());
  ASSERT_TRUE((*w)->close().has_value());

  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {p.Send, std::string(kSendHeader) + "\n12,1,2,3,4,5,6,7,8,-3,7,4294967295\n"},
      {p.Recv, std::string(kRecvHeader) +
                   "\n18446744073709551615,-9223372036854775808,9223372036854775807,0,0,42,3,80,p2,5,6\n"},
      {p.Played, std::string(kPlayedHeader) + "\n1700000000000000000,900,-1,960\n"},
      {p.Echo, std::string(kEchoHeader) + "\n5,p1,100,250,150\n"},
      {p.VAD, std::string(kVADHeader) + "\n77,3,7,123\n"},
      {p.DCPing, std::string(kDCPingHeader) + "\n0,10,5,-5\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadFile(c.path), c.want) << c.path;
}

TEST(WriterTest, StatsModeFilesHoldOnlyTheirHeaders) {
  TempDir dir;
  const TracePaths p = AllPaths(dir);
  // Existing contents are truncated.
  { std::ofstream(p.Send) << "old contents that must go\n"; }
  auto w = Writer::newWriter(p);
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  (*w)->setMode(ModeStats);
  (*w)->start();
  EnqueueOneOfEach(**w);
  ASSERT_TRUE((*w)->close().has_value());

  const std::pair<std::string, std::string_view> files[] = {
      {p.Send, kSendHeader}, {p.Recv, kRecvHeader}, {p.Played, kPlayedHeader},
      {p.Echo, kEchoHeader}, {p.VAD, kVADHeader},   {p.DCPing, kDCPingHeader}};
  for (const auto& [path, header] : files) EXPECT_EQ(ReadFile(path), std::string(header) + "\n") << path;
  // The rows still reached the histories.
  const HistoryCopy h = (*w)->histories();
  ExpectOneRowOfEachKind(h);
}

TEST(WriterTest, FilesAreCreatedWithMode0666LessUmask) {
  TempDir dir;
  // 0666 less umask 027 clears group write and all other bits, giving 0640. The umask is restored
  // straight after creation.
  const mode_t old = ::umask(027);
  auto w = Writer::newWriter(TracePaths{.Send = dir.File("send.csv")});
  ::umask(old);
  ASSERT_TRUE(w.has_value());
  struct stat st;
  ASSERT_EQ(::stat(dir.File("send.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(WriterTest, ModeSwitchWritesOnlyLaterRowsAndKeepsHistory) {
  TempDir dir;
  const TracePaths p{.Send = dir.File("send.csv"), .Recv = dir.File("recv.csv")};
  auto w = Writer::newWriter(p);
  ASSERT_TRUE(w.has_value());
  (*w)->setMode(ModeStats);
  // Rows 1–3 are taken in ModeStats, 4–5 in ModeFullTrace and 6 in ModeOff, so the file holds the
  // header plus two lines while the history holds all six.
  for (uint64_t s = 1; s <= 3; ++s) (*w)->enqueueSend({.Seq = s});
  (*w)->drain();
  (*w)->setMode(ModeFullTrace);
  for (uint64_t s = 4; s <= 5; ++s) (*w)->enqueueSend({.Seq = s});
  (*w)->drain();
  (*w)->setMode(ModeOff);  // still drained into the history, never written
  (*w)->enqueueSend({.Seq = 6});
  (*w)->drain();
  ASSERT_TRUE((*w)->close().has_value());

  const auto lines = Lines(ReadFile(p.Send));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].substr(0, 2), "4,");
  EXPECT_EQ(lines[2].substr(0, 2), "5,");
  const auto h = (*w)->histories();
  ASSERT_EQ(h.Send.size(), 6u);
  for (uint64_t i = 0; i < 6; ++i) EXPECT_EQ(h.Send[i].Seq, i + 1);
}

TEST(WriterTest, HistoryKeepsTheLast1024RowsInOrder) {
  auto w = Writer::newWriter({});
  ASSERT_TRUE(w.has_value());
  // 1,025 send rows overflow the 1,024-row history by one, leaving seq 2 through 1025. 3,000
  // receive rows leave the last 1,024, from 3000 − 1023 = 1977 up to 3000. Every push succeeding
  // shows one ring holds at least 3,000 rows undrained.
  for (uint64_t s = 1; s <= 1025; ++s) ASSERT_TRUE((*w)->enqueueSend({.Seq = s}));
  for (uint64_t s = 1; s <= 3000; ++s) ASSERT_TRUE((*w)->enqueueRecv({.Seq = s}));
  (*w)->drain();
  const auto h = (*w)->histories();
  ASSERT_EQ(h.Send.size(), 1024u);
  for (size_t i = 0; i < h.Send.size(); ++i) ASSERT_EQ(h.Send[i].Seq, i + 2);
  ASSERT_EQ(h.Recv.size(), 1024u);
  for (size_t i = 0; i < h.Recv.size(); ++i) ASSERT_EQ(h.Recv[i].Seq, 3000 - 1023 + i);
}

TEST(WriterTest, KindsWithoutPathHaveNoRing) {
  // No paths at all: no file, send and receive rows still reach their histories,
  // the other four kinds are refused without being counted as drops.
  auto w = Writer::newWriter({});
  ASSERT_TRUE(w.has_value());
  (*w)->setMode(ModeStats);
  EXPECT_TRUE((*w)->enqueueSend({.Seq = 1}));
  EXPECT_TRUE((*w)->enqueueRecv({.Seq = 1}));
  EXPECT_FALSE((*w)->enqueuePlayed({.TPlayedNs = 5}));
  EXPECT_FALSE((*w)->enqueueEcho({.Seq = 1, .PeerID = "p"}));
  EXPECT_FALSE((*w)->enqueueVAD({.TStampNs = 1}));
  EXPECT_FALSE((*w)->enqueueDCPing({.Seq = 1}));
  (*w)->drain();
  const auto d = (*w)->dropped();
  // A kind without a ring refuses rows without counting drops; the drained send and receive rings
  // dropped nothing.
  EXPECT_EQ(d.Played + d.Echo + d.VAD + d.DCPing + d.Send + d.Recv, 0u);
  const auto h = (*w)->histories();
  EXPECT_EQ(h.Send.size(), 1u);
  EXPECT_EQ(h.Recv.size(), 1u);
  EXPECT_TRUE(h.Played.empty());
  // The test expects the send and receive rows with Seq 1 to count as one joined frame.
  EXPECT_EQ((*w)->snapshotStats().FramesJoined, 1);
}

TEST(WriterTest, HistoryWriterKeepsEveryKind) {
  auto w = Writer::newHistoryWriter();
  w->setMode(ModeStats);
  EnqueueOneOfEach(*w);
  w->drain();
  const auto h = w->histories();
  ExpectOneRowOfEachKind(h);
  // Here echo rows reach the analysis with no echo path set, which newWriter would not allow.
  EXPECT_EQ(w->snapshotStats().EchoRTT.N, 1);
  EXPECT_TRUE(w->close().has_value());
}

TEST(WriterTest, CreationFailureNamesTheKindAndClosesEarlierFiles) {
  struct Case {
    const char* kind;
    std::string TracePaths::*field;
    const char* prefix;
  } cases[] = {
      {"send", &TracePaths::Send, "open send csv: "},
      {"recv", &TracePaths::Recv, "open recv csv: "},
      {"played", &TracePaths::Played, "open played csv: "},
      {"echo", &TracePaths::Echo, "open echo csv: "},
      {"vad", &TracePaths::VAD, "open vad csv: "},
      {"dc-ping", &TracePaths::DCPing, "open dc-ping csv: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    TempDir dir;
    TracePaths p = AllPaths(dir);
    // The directory missing-dir does not exist, so only this kind's file creation fails.
    const std::string bad = dir.File("missing-dir/x.csv");
    p.*c.field = bad;
    const int fdsBefore = OpenFdCount();
    auto w = Writer::newWriter(p);
    ASSERT_FALSE(w.has_value());
    // The error is the kind's prefix, the path and the system's text for a missing directory.
    EXPECT_EQ(w.error().Text(), std::string(c.prefix) + bad + ": No such file or directory");
    // An equal descriptor count shows the files created before the failure were closed again.
    EXPECT_EQ(OpenFdCount(), fdsBefore);  // files created before were closed
    // Files are created in the order send, recv, played, echo, vad, dc-ping;
    // those created before the failing one stay on disk, empty.
    const std::string TracePaths::*order[] = {&TracePaths::Send, &TracePaths::Recv,
                                               &TracePaths::Played, &TracePaths::Echo,
                                               &TracePaths::VAD, &TracePaths::DCPing};
    bool before = true;
    for (auto f : order) {
      // The failing kind is skipped; every later kind must not exist, since creation stops at the
      // failure.
      if (f == c.field) {
        before = false;
        continue;
      }
      EXPECT_EQ(FileExists(p.*f), before) << p.*f;
      if (before) {
        // The earlier files are empty because headers are written only after every file opens.
        EXPECT_EQ(ReadFile(p.*f), "") << p.*f;
      }
    }
  }
}

TEST(WriterTest, RowPushedJustBeforeCloseIsInHistoryAndFile) {
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    const TracePaths p{.Send = dir.File("send.csv"), .Recv = dir.File("recv.csv")};
    auto w = Writer::newWriter(p);
    ASSERT_TRUE(w.has_value());
    (*w)->setMode(ModeFullTrace);
    (*w)->start();
    // Odd rounds let the task reach its back-off wait before the push, and even rounds race with a
    // pass in progress. In both cases close must wake the task and its final pass must write the
    // row.
    if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(3));  // let the task idle
    ASSERT_TRUE((*w)->enqueueSend({.Seq = 4242}));
    ASSERT_TRUE((*w)->close().has_value());
    const auto h = (*w)->histories();
    ASSERT_EQ(h.Send.size(), 1u);
    EXPECT_EQ(h.Send[0].Seq, 4242u);
    const auto lines = Lines(ReadFile(p.Send));
    // Header plus the one row.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(0, 5), "4242,");
  }
}

TEST(WriterTest, RunningTaskDrainsWithoutClose) {
  auto w = Writer::newWriter({});
  ASSERT_TRUE(w.has_value());
  (*w)->start();
  // 20 ms is longer than the default 10 ms wait, so the task is already backing off when the row
  // arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // idle long enough to back off
  ASSERT_TRUE((*w)->enqueueRecv({.Seq = 1}));
  // No timing claim: the benchmark measures latency.
  talvox::testing::WaitUntil([&] { return !(*w)->histories().Recv.empty(); }, std::chrono::seconds(10));
  EXPECT_EQ((*w)->histories().Recv.size(), 1u);
  EXPECT_TRUE((*w)->close().has_value());
  EXPECT_TRUE((*w)->close().has_value());  // a second close repeats the result
}

TEST(WriterTest, WriteErrorsSurfaceAtCloseAndLaterLinesAreLost) {
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  // A failing trace file does not stop the others.
  auto w = Writer::newWriter(TracePaths{.Send = "/dev/full", .Recv = dir.File("recv.csv")});
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  (*w)->setMode(ModeFullTrace);
  (*w)->start();
  // Each send line holds a 19-digit time stamp, so 300 of them exceed one 4,096-byte buffer and
  // reach the failing file before close.
  for (uint64_t s = 0; s < 300; ++s) {  // far more than one 4,096-byte buffer
    (*w)->enqueueSend({.Seq = s, .TCaptureNs = 1700000000000000000});
    (*w)->enqueueRecv({.Seq = s});
  }
  auto st = (*w)->close();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "write /dev/full: No space left on device");
  // The receive file keeps its header and all 300 lines, and the send history keeps every row even
  // though its file failed.
  EXPECT_EQ(Lines(ReadFile(dir.File("recv.csv"))).size(), 301u);
  EXPECT_EQ((*w)->histories().Send.size(), 300u);
}

TEST(WriterTest, SnapshotAnalysesSendReceivePlaybackAndEcho) {
  TempDir dir;
  auto w = Writer::newWriter(AllPaths(dir));
  ASSERT_TRUE(w.has_value());
  (*w)->enqueueSend({.Seq = 1, .TCaptureNs = 100});
  (*w)->enqueueRecv({.Seq = 1, .TQueuedNs = 200});
  (*w)->enqueuePlayed({.TPlayedNs = 300});
  (*w)->enqueueEcho({.PeerID = "p", .RttNs = 9});
  (*w)->drain();
  const Analysis a = (*w)->snapshotStats();
  EXPECT_EQ(a.FramesJoined, 1);
  // The expected figures are the ones analyzeRows gives for these four rows: one joined frame, and
  // one echo RTT of 9 for peer p.
  EXPECT_EQ(a.Stages->at("total").P50, 200);
  EXPECT_EQ(a.EchoRTT.N, 1);
  EXPECT_EQ(a.PerPeerRTT->at("p").P50, 9);
}

}  // namespace
}  // namespace talvox::probe
