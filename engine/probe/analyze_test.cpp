/*
 * Tests the probe latency statistics: summarize's percentile and mean rules, how analyzeRows pairs
 * receive rows with send stamps and finds play times, the text report, CrossCheck's tolerance rule
 * and the JSON encoding. The row builders Send and Recv give every stage a different duration, so
 * pairing the wrong two timestamps yields a wrong number. Most tests build rows in memory, run
 * analyzeRows and read one-sample stages through Only. The format and cross-check tests instead
 * patch fields of an empty computed Analysis.
 */
#include "engine/probe/analyze.h"

#include <gtest/gtest.h>

#include <numeric>
#include <sstream>

namespace talvox::probe {
namespace {

// Expected report when nothing was measured: a stage with N == 0 prints dashes, and the
// queue-depth, echo and VAD sections are left out entirely, unlike in the AllSections report.
constexpr const char* kEmptyReport =
    "frames analyzed: 0\n"
    "stage            p50_ms     p95_ms     p99_ms    mean_ms\n"
    "aec                   -          -          -          -\n"
    "ns                    -          -          -          -\n"
    "dereverb              -          -          -          -\n"
    "agc                   -          -          -          -\n"
    "vad                   -          -          -          -\n"
    "encode                -          -          -          -\n"
    "serialize             -          -          -          -\n"
    "network               -          -          -          -\n"
    "decode                -          -          -          -\n"
    "jitter                -          -          -          -\n"
    "cng_learn             -          -          -          -\n"
    "playout               -          -          -          -\n"
    "total                 -          -          -          -\n";

std::vector<int64_t> Iota(int64_t n) {
  std::vector<int64_t> v(static_cast<size_t>(n));
  // Reverse iterators fill the vector with n-1 down to 0, so summarize must sort a copy to pick
  // correct ranks.
  std::iota(v.rbegin(), v.rend(), 0);  // descending, so the sort matters
  return v;
}

// The expected indexes match floor(p·(n−1)) on the sorted list, e.g. n=10: 0.5·9=4.5→4 and
// 0.95·9=8.55→8. The mean truncates toward zero: 45/10=4.5→4 and −3/2=−1.5→−1.
TEST(SummarizeTest, LowerNearestRankAndTruncatedMean) {
  struct Case {
    const char* name;
    std::vector<int64_t> in;
    StageStats want;
  } cases[] = {
      {"empty", {}, {}},
      {"5 1 3", {5, 1, 3}, {.N = 3, .P50 = 3, .P95 = 3, .P99 = 3, .Min = 1, .Max = 5, .MeanNs = 3}},
      {"negative mean truncates toward zero", {-1, -2},
       {.N = 2, .P50 = -2, .P95 = -2, .P99 = -2, .Min = -2, .Max = -1, .MeanNs = -1}},
      {"n=10 picks indexes 4, 8, 8", Iota(10),
       {.N = 10, .P50 = 4, .P95 = 8, .P99 = 8, .Min = 0, .Max = 9, .MeanNs = 4}},
      {"n=100 picks indexes 49, 94, 98", Iota(100),
       {.N = 100, .P50 = 49, .P95 = 94, .P99 = 98, .Min = 0, .Max = 99, .MeanNs = 49}},
      {"n=1024 picks indexes 511, 971, 1012", Iota(1024),
       {.N = 1024, .P50 = 511, .P95 = 971, .P99 = 1012, .Min = 0, .Max = 1023, .MeanNs = 511}},
      {"extremes do not overflow the mean", {INT64_MAX, INT64_MAX},
       {.N = 2, .P50 = INT64_MAX, .P95 = INT64_MAX, .P99 = INT64_MAX, .Min = INT64_MAX,
        .Max = INT64_MAX, .MeanNs = INT64_MAX}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int64_t> before = c.in;
    EXPECT_EQ(summarize(c.in), c.want);
    // summarize takes a span over the test's own vector, so any in-place sort would show up here.
    EXPECT_EQ(c.in, before);  // the argument is not reordered
  }
}

// One frame through the whole path, with distinct values per stage.
SendRow Send(uint64_t seq, int64_t base) {
  // Durations derived from these stamps: encode = encoded − DSP start = 200 and serialize = sent −
  // encoded = 400.
  return SendRow{.Seq = seq, .TCaptureNs = base, .TDSPStartNs = base + 100,
                 .TEncodedNs = base + 300, .TSentNs = base + 700, .AECDurNs = 11, .NSDurNs = 12,
                 .DereverbDurNs = 13, .AGCDurNs = 14, .VADDurNs = 15, .VADOnsetFrames = 0,
                 .FrameBytes = 80};
}
// Against Send with the same base: network = 1700−700 = 1000, decode = 50 and jitter = queued −
// decoded = 10. TPlayedNs is 0, so the play time must come from the played rows.
RecvRow Recv(uint64_t seq, int64_t base) {
  return RecvRow{.Seq = seq, .TReceivedNs = base + 1700, .TDecodedNs = base + 1750,
                 .TQueuedNs = base + 1760, .TPlayedNs = 0, .CNGLearnDurNs = 16, .JitterDepth = 3,
                 .FrameBytes = 80};
}

// Asserts the stage has exactly one sample and returns it (P50 of one value is that value).
int64_t Only(const Analysis& a, const char* stage) {
  const StageStats& s = a.Stages->at(stage);
  EXPECT_EQ(s.N, 1) << stage;
  return s.P50;
}

TEST(AnalyzeRowsTest, JoinedFrameGivesEveryStage) {
  const SendRow s = Send(4, 1'000'000);
  const RecvRow r = Recv(4, 1'000'000);
  // Play times are unordered. The lookup takes the earliest one at or after the queue time
  // base+1760, which is base+2000, not the first row.
  const std::vector<PlayedRow> played = {{.TPlayedNs = 1'000'000 + 1500},
                                         {.TPlayedNs = 1'000'000 + 5000},
                                         {.TPlayedNs = 1'000'000 + 2000}};
  // Receive row 5 has neither the sender's stamps nor a send row: skipped.
  const Analysis a = analyzeRows(std::vector{s}, std::vector{r, Recv(5, 0)}, played, {});
  ASSERT_TRUE(a.Stages.has_value());
  EXPECT_EQ(a.Stages->size(), 13u);
  EXPECT_EQ(a.FramesJoined, 1);
  struct Case {
    const char* stage;
    int64_t want;
  } cases[] = {{"aec", 11},      {"ns", 12},       {"dereverb", 13}, {"agc", 14},
               {"vad", 15},      {"encode", 200},  {"serialize", 400}, {"network", 1000},
               {"decode", 50},   {"jitter", 10},   {"cng_learn", 16},
               {"playout", 240},  // first play time at or after the queue time: base+2000
               {"total", 2000}};
  // Total is played − capture = 2000 and playout is 2000 − 1760 = 240.
  for (const auto& c : cases) EXPECT_EQ(Only(a, c.stage), c.want) << c.stage;
  // Queue depth comes from JitterDepth of the joined receive row, in frames.
  EXPECT_EQ(a.QueueDepth, (StageStats{.N = 1, .P50 = 3, .P95 = 3, .P99 = 3, .Min = 3, .Max = 3,
                                      .MeanNs = 3}));
  EXPECT_EQ(a.VADOnset.N, 0);
  EXPECT_EQ(a.EchoRTT.N, 0);
  ASSERT_TRUE(a.PerPeerRTT.has_value());
  EXPECT_TRUE(a.PerPeerRTT->empty());
}

TEST(AnalyzeRowsTest, PlayTimeLookup) {
  // Unsorted on purpose, like the played rows in the previous test.
  const std::vector<PlayedRow> played = {{.TPlayedNs = 1100}, {.TPlayedNs = 900}, {.TPlayedNs = 1000}};
  struct Case {
    const char* name;
    int64_t queued, playedInRow;
    int64_t wantPlayout;  // -1: no playout value
  } cases[] = {
      {"lower bound hits an equal play time", 1000, 0, 0},
      {"lower bound picks the next later one", 1001, 0, 99},
      {"queue time after every play time", 1101, 0, -1},
      {"play time carried by the row wins", 1000, 1500, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendRow s{.Seq = 1, .TCaptureNs = 10, .TEncodedNs = 20, .TSentNs = 30, .VADOnsetFrames = 7};
    RecvRow r{.Seq = 1, .TReceivedNs = 40, .TDecodedNs = 50, .TQueuedNs = c.queued,
              .TPlayedNs = c.playedInRow, .JitterDepth = 2};
    const Analysis a = analyzeRows(std::vector{s}, std::vector{r}, played, {});
    EXPECT_EQ(a.FramesJoined, 1);
    // The first eleven stages, aec through cng_learn, do not depend on the play time, so they are
    // present in every case.
    for (int i = 0; i < 11; ++i) EXPECT_EQ(a.Stages->at(kStageNames[i]).N, 1) << kStageNames[i];
    EXPECT_EQ(a.QueueDepth.N, 1);
    EXPECT_EQ(a.VADOnset.N, 1);
    EXPECT_EQ(a.VADOnset.P50, 7);
    // With no play time at or after the queue time, both playout and total lose this frame. The
    // other stages keep it.
    if (c.wantPlayout < 0) {
      EXPECT_EQ(a.Stages->at("playout").N, 0);
      EXPECT_EQ(a.Stages->at("total").N, 0);
    } else {
      EXPECT_EQ(Only(a, "playout"), c.wantPlayout);
      // total = played − capture (10), and played = queued + playout. For the row's own play time
      // 1500: 1500 − 10 = 1490.
      EXPECT_EQ(Only(a, "total"), c.queued + c.wantPlayout - 10);
    }
  }
}

// Two members each number their frames from 0: a receive row is measured
// against its own sender's stamps, never against this member's send row of the
// same number (whose clock readings belong to a different frame).
TEST(AnalyzeRowsTest, ReceivedFramesUseTheirSendersStamps) {
  // Every sequence number 0..2 appears both in our send rows and from each sender. Only using the
  // sender's stamps keeps the numbers right.
  const int64_t base = 5'000'000'000;
  // Our own frames 0..2, captured 300 ms after the peers' frames.
  std::vector<SendRow> send;
  for (uint64_t i = 0; i < 3; ++i) send.push_back(Send(i, base + 300'000'000 + int64_t(i) * 20'000'000));
  std::vector<RecvRow> recv;
  struct Sender {
    const char* id;
    int64_t network;  // ns from the sender's encoder to our reception
  } senders[] = {{"alice", 400'000}, {"bob", 2'000'000}};
  for (const auto& snd : senders) {
    for (uint64_t i = 0; i < 3; ++i) {
      const int64_t cap = base + int64_t(i) * 20'000'000;
      // network = received − sender encoded = (cap + 1 ms + net) − (cap + 1 ms) = net.
      const int64_t rx = cap + 1'000'000 + snd.network;
      recv.push_back({.Seq = i, .TReceivedNs = rx, .TDecodedNs = rx + 50'000,
                      .TQueuedNs = rx + 60'000, .TPlayedNs = rx + 5'060'000,
                      .JitterDepth = 1 + uint32_t(i), .PeerID = snd.id, .TSenderCaptureNs = cap,
                      .TSenderEncodedNs = cap + 1'000'000});
    }
  }
  // A duplicate of alice's frame 2, received later: the later one counts.
  RecvRow dup = recv[2];
  dup.TReceivedNs += 100'000;
  recv.push_back(dup);

  const Analysis a = analyzeRows(send, recv, {}, {});
  // Six, not seven: the duplicate replaces alice's earlier frame 2 and is not counted again.
  EXPECT_EQ(a.FramesJoined, 6);
  const StageStats& net = a.Stages->at("network");
  EXPECT_EQ(net.N, 6);
  EXPECT_EQ(net.Min, 400'000);
  EXPECT_EQ(net.Max, 2'000'000);
  // Measured against our own send row of the same number, captured 300 ms later, total would come
  // out negative.
  EXPECT_GT(a.Stages->at("total").Min, 0);
  ASSERT_TRUE(a.PerSender.has_value());
  ASSERT_EQ(a.PerSender->size(), 2u);
  // alice's total = 1 ms encode + 0.4 ms network + 0.06 ms to queue + 5 ms to play = 6.46 ms.
  struct Want {
    const char* id;
    int64_t networkP50, totalP50;
  } wants[] = {{"alice", 400'000, 1'000'000 + 400'000 + 5'060'000},
               {"bob", 2'000'000, 1'000'000 + 2'000'000 + 5'060'000}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.id);
    const SenderStats& st = a.PerSender->at(w.id);
    EXPECT_EQ(st.Frames, 3);
    EXPECT_EQ(st.Network.P50, w.networkP50);
    EXPECT_EQ(st.Total.P50, w.totalP50);
    // Playout = played − queued = 5'060'000 − 60'000.
    EXPECT_EQ(st.Playout.P50, 5'000'000);
    // Depths 1, 2, 3 give P50 2.
    EXPECT_EQ(st.QueueDepth.P50, 2);
  }
  // The duplicate was received 100 µs later, so its network time is 500'000 ns. It is still inside
  // the global range of 400'000 to 2'000'000 checked above.
  EXPECT_EQ(a.PerSender->at("alice").Network.Max, 500'000);  // the later duplicate

  const std::string text = a.FormatText();
  EXPECT_NE(text.find("received from 2 sender(s)"), std::string::npos) << text;
  // Times print in ms with three decimals. The loss and target columns are 0 because analyzeRows
  // alone does not fill those counters.
  EXPECT_NE(text.find("\nsender      frames  net_p50  net_p95  tot_p50  tot_p95 play_p50  depth concealed   fec  late target\n"
                      "alice            3    0.400    0.400    6.460    6.460    5.000      2         0     0     0      0\n"
                      "bob              3    2.000    2.000    8.060    8.060    5.000      2         0     0     0      0\n"),
            std::string::npos)
      << text;
  const std::string j = ToJson(a);
  EXPECT_NE(j.find(R"("PerSender":{"alice":{"Frames":3,"Network":{"N":3,"P50":400000,)"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find(R"("Concealed":0,"FECRecovered":0,"LateDropped":0,"TargetDepth":0,"Stretched":0,"Wait":{"N":0,)"),
            std::string::npos)
      << j;
}

// A zero DSP start means the stamp is missing, so encode is measured from capture: 1600 − 1000 =
// 600.
TEST(AnalyzeRowsTest, EncodeFallsBackToCaptureTimeWithoutDSPStart) {
  SendRow s{.Seq = 1, .TCaptureNs = 1000, .TDSPStartNs = 0, .TEncodedNs = 1600};
  // A receive row without sender stamps joins the send row with the same number, which keeps the
  // frame in the analysis.
  const Analysis a = analyzeRows(std::vector{s}, std::vector{RecvRow{.Seq = 1}}, {}, {});
  EXPECT_EQ(Only(a, "encode"), 600);
}

// Each side keeps its later row: network = 5000 − 200 = 4800 from one joined frame.
TEST(AnalyzeRowsTest, DuplicateSequenceNumbersJoinTheMostRecentRow) {
  const std::vector<SendRow> send = {{.Seq = 8, .TSentNs = 100}, {.Seq = 8, .TSentNs = 200}};
  const std::vector<RecvRow> recv = {{.Seq = 8, .TReceivedNs = 1000},
                                     {.Seq = 8, .TReceivedNs = 5000}};
  const Analysis a = analyzeRows(send, recv, {}, {});
  EXPECT_EQ(a.FramesJoined, 1);
  EXPECT_EQ(Only(a, "network"), 4800);
}

TEST(AnalyzeRowsTest, EchoRowsWithoutReceiveRows) {
  const std::vector<EchoRow> echo = {{.PeerID = "p1", .RttNs = 30},
                                     {.PeerID = "", .RttNs = 10},
                                     {.PeerID = "p2", .RttNs = 20},
                                     {.PeerID = "p1", .RttNs = 50}};
  const Analysis a = analyzeRows(std::vector{Send(1, 0)}, {}, {}, echo);
  EXPECT_EQ(a.FramesJoined, 0);
  ASSERT_EQ(a.Stages->size(), 13u);
  // The send side is this member's own path and needs no receive row.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(a.Stages->at(kStageNames[i]).N, 1) << kStageNames[i];
  for (int i = 7; i < 13; ++i) EXPECT_EQ(a.Stages->at(kStageNames[i]), StageStats{}) << kStageNames[i];
  EXPECT_EQ(a.QueueDepth, StageStats{});
  EXPECT_EQ(a.VADOnset, StageStats{});
  // Sorted 10, 20, 30, 50. P50 is index floor(0.5·3)=1 → 20, and P95 and P99 are index 2 → 30. The
  // mean 110/4=27.5 truncates to 27. The empty id still counts here.
  EXPECT_EQ(a.EchoRTT, (StageStats{.N = 4, .P50 = 20, .P95 = 30, .P99 = 30, .Min = 10, .Max = 50,
                                   .MeanNs = 27}));
  ASSERT_EQ(a.PerPeerRTT->size(), 2u);  // the empty id has no entry
  EXPECT_EQ(a.PerPeerRTT->at("p1").N, 2);
  // p1 has 30 and 50, so its mean is 40.
  EXPECT_EQ(a.PerPeerRTT->at("p1").MeanNs, 40);
  EXPECT_EQ(a.PerPeerRTT->at("p2").N, 1);
}

// An Analysis with null maps and one computed from no rows must print the same text.
TEST(FormatTest, EmptyAnalysisAndEmptyComputedAnalysisPrintTheBareTable) {
  EXPECT_EQ(Analysis{}.FormatText(), kEmptyReport);
  EXPECT_EQ(analyzeRows({}, {}, {}, {}).FormatText(), kEmptyReport);
  std::ostringstream out;
  Analysis{}.Format(out);
  EXPECT_EQ(out.str(), kEmptyReport);
}

TEST(FormatTest, AllSections) {
  Analysis a = analyzeRows({}, {}, {}, {});
  (*a.Stages)["aec"] = {.N = 9, .P50 = 123'400, .P95 = 1'500'000, .P99 = 12'345'678'000,
                        .MeanNs = 250'000};
  a.FramesJoined = 9;
  // Queue depth and VAD onsets are in frames. The "_ms_est" rows multiply by 20, so 2→40, 7→140
  // and a mean of 3 → 60.00.
  a.QueueDepth = {.N = 4, .P50 = 2, .P95 = 5, .P99 = 7, .Min = 1, .Max = 7, .MeanNs = 3};
  a.EchoRTT = {.N = 12, .P50 = 30'000'000, .P95 = 41'500'000, .P99 = 50'000'000,
               .MeanNs = 32'250'000};
  a.VADOnset = {.N = 2, .P50 = 7, .P95 = 9, .P99 = 9, .MeanNs = 8};
  // aec shows ns divided by 10^6 to three decimals: 123'400 → 0.123 and 12'345'678'000 →
  // 12345.678. Min and Max are not printed.
  const std::string want =
      "frames analyzed: 9\n"
      "stage            p50_ms     p95_ms     p99_ms    mean_ms\n"
      "aec               0.123      1.500  12345.678      0.250\n"
      "ns                    -          -          -          -\n"
      "dereverb              -          -          -          -\n"
      "agc                   -          -          -          -\n"
      "vad                   -          -          -          -\n"
      "encode                -          -          -          -\n"
      "serialize             -          -          -          -\n"
      "network               -          -          -          -\n"
      "decode                -          -          -          -\n"
      "jitter                -          -          -          -\n"
      "cng_learn             -          -          -          -\n"
      "playout               -          -          -          -\n"
      "total                 -          -          -          -\n"
      "\n"
      "metric                        p50        p95        p99       mean\n"
      "queue_depth_frames              2          5          7       3.00\n"
      "queue_depth_ms_est             40        100        140      60.00\n"
      "\n"
      "audio-frame echo round-trips: 12\n"
      "metric                     p50_ms     p95_ms     p99_ms    mean_ms\n"
      "echo_rtt                   30.000     41.500     50.000     32.250\n"
      "\n"
      "VAD speech bursts observed: 2 (only non-zero onsets count)\n"
      "metric                        p50        p95        p99       mean\n"
      "vad_onset_frames                7          9          9       8.00\n"
      "vad_onset_ms_est              140        180        180     160.00\n";
  EXPECT_EQ(a.FormatText(), want);
}

// The stage sum is 1 + 0.5 + 6 + 0.5 + 2 = 10 ms, doubled to 20 ms. The ratio tested is |echo − 20
// ms| / echo, so 30 ms gives 10/30 ≈ 0.33 > 0.25.
TEST(CrossCheckTest, EchoAgainstTwiceTheStageSum) {
  Analysis a = analyzeRows({}, {}, {}, {});
  (*a.Stages)["encode"].P50 = 1'000'000;
  (*a.Stages)["serialize"].P50 = 500'000;
  (*a.Stages)["network"].P50 = 6'000'000;
  (*a.Stages)["decode"].P50 = 500'000;
  (*a.Stages)["jitter"].P50 = 2'000'000;  // sum 10 ms
  (*a.Stages)["aec"].P50 = 99'000'000;    // not part of the sum
  a.EchoRTT.N = 5;

  a.EchoRTT.P50 = 30'000'000;
  auto st = a.CrossCheck(0.25);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "echo RTT p50 30.000ms diverges from 2x stage sum 20.000ms (delta 10.000ms, tol 25%)");

  // A delta of 2 ms over 22 ms is 0.091. That passes a tolerance of 0.25 and fails one of 0.05.
  a.EchoRTT.P50 = 22'000'000;  // ratio just under 0.1
  EXPECT_TRUE(a.CrossCheck(0.25).has_value());
  EXPECT_FALSE(a.CrossCheck(0.05).has_value());

  // With N == 0 there is nothing to test, and CrossCheck succeeds even at zero tolerance.
  a.EchoRTT = {};  // no echo rows: nothing to check
  EXPECT_TRUE(a.CrossCheck(0.0).has_value());
  EXPECT_TRUE(Analysis{}.CrossCheck(0.0).has_value());
}

// With Stages null every term is 0, so the whole 1.5 ms is the delta: a ratio of 1.0, above 0.5.
TEST(CrossCheckTest, MissingStagesCountAsZero) {
  Analysis a;
  a.EchoRTT = {.N = 1, .P50 = 1'500'000};
  auto st = a.CrossCheck(0.5);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "echo RTT p50 1.500ms diverges from 2x stage sum 0.000ms (delta 1.500ms, tol 50%)");
}

// An Analysis with no data writes null for its three maps. The StageStats fields are still written
// as explicit zeros.
TEST(JsonTest, FieldNamesAsKeysAndNullMapsWhenEmpty) {
  EXPECT_EQ(ToJson(Analysis{}),
            R"({"FramesJoined":0,"Stages":null,)"
            R"("QueueDepth":{"N":0,"P50":0,"P95":0,"P99":0,"Min":0,"Max":0,"MeanNs":0},)"
            R"("EchoRTT":{"N":0,"P50":0,"P95":0,"P99":0,"Min":0,"Max":0,"MeanNs":0},)"
            R"("PerPeerRTT":null,)"
            R"("VADOnset":{"N":0,"P50":0,"P95":0,"P99":0,"Min":0,"Max":0,"MeanNs":0},)"
            R"("PerSender":null})");

  // An id with a quote, a backslash and a newline must come out escaped as a JSON key. A negative
  // round trip is kept as is.
  const std::vector<EchoRow> echo = {{.PeerID = "a\"b\\c\n", .RttNs = -5}};
  const std::string j = ToJson(analyzeRows({}, {}, {}, echo));
  EXPECT_NE(j.find(R"("PerPeerRTT":{"a\"b\\c\n":{"N":1,"P50":-5,"P95":-5,"P99":-5,"Min":-5,"Max":-5,"MeanNs":-5}})"),
            std::string::npos)
      << j;
  // The computed empty Analysis writes all thirteen stage keys in std::map order: "aec" first and
  // "vad" last, right before "QueueDepth".
  EXPECT_NE(j.find(R"("Stages":{"aec":{"N":0,)"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("vad":{"N":0,"P50":0,"P95":0,"P99":0,"Min":0,"Max":0,"MeanNs":0}},"QueueDepth")"),
            std::string::npos)
      << j;
}

}  // namespace
}  // namespace talvox::probe
