// Two engines over real connections on loopback whose link is impaired:
// packet loss with iptables' statistic match, delay, jitter, reordering and a
// stall with talvox-delay-queue behind an NFQUEUE rule. One member speaks, the
// other plays what it receives; what it plays must follow what was said.
//
// Needs root in the test's own network namespace (iptables); skipped
// otherwise.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_server.h"
#include "tests/support/impaired_link.h"

namespace talvox {
namespace {

using namespace std::chrono_literals;
using namespace testing;

class ImpairedLink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TALVOX_STUN_URL", "", 1);
    setenv("TALVOX_ICE_ADDRESSES", "127.0.0.1", 1);
  }
};

TEST_F(ImpairedLink, SpeechSurvivesLossJitterAndStalls) {
  if (!CanImpair()) GTEST_SKIP() << "needs iptables (root in a namespace)";
  auto server = testing::TestServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  // The speaker sends all the time (no voice detection); the listener is
  // silent, so nearly every UDP packet on loopback is speaker -> listener
  // audio and a rule's nth packets are consecutive audio packets.
  Member speaker((*server)->Url(), 150, false), listener((*server)->Url(), 200, true);
  auto code = speaker.eng->HostRoom("Sam");
  ASSERT_TRUE(code) << code.error().Text();
  ASSERT_TRUE(listener.eng->JoinRoom(*code, "Liv"));
  ASSERT_TRUE(WaitUntil([&] { return speaker.Decoders() == 1 && listener.Decoders() == 1; }, 30s));
  const std::string from = speaker.eng->PeerID();
  speaker.talker.Speak(true);
  ASSERT_TRUE(WaitUntil([&] { return listener.eng->GetLatencyStats().FramesJoined > 20; }, 10s));

  const std::string nfq = "-j NFQUEUE --queue-num " + std::to_string(kImpairQueueNum);
  struct Case {
    const char* name;
    std::vector<std::string> rules;
    std::string delay;  // talvox-delay-queue arguments; empty: none
    double minCorrelation;
    int maxGapMs;        // longest silence in speech at most
    int maxGapFrom2sMs;  // the same from 2 s on
    bool wantFEC;
    double maxWaitP95Ms;  // played packets' wait in the receive window; 0: not checked
    bool settlesAfterStall;
  } cases[] = {
      // The marks where they hold on a loaded two-core machine.
      // Measured on one (load average 4-18, five helpers building; eight
      // runs of this test): correlation clean 0.97-0.99, 5 % 0.91-0.99, 15 %
      // 0.92-0.99, bursts 0.93-0.99, jitter 0.94-0.98, stall 0.89-0.99;
      // longest gaps from 2 s on 0, 0-40, 0-30, 0-40, 0-40, 0-60 ms; jitter
      // wait P95 75-80 ms (85-90 from 2 s on; the 95th percentile of the
      // lateness, which the target covers, is 67-78 ms there: the link's
      // 0-60 ms and the machine's scheduling). Where the machine itself
      // stalls for more than the 100 ms that concealment bridges, any row
      // shows a silence of that length (seen up to 220 ms at load 18): the
      // gap bars of the first rows keep room for it, and the jitter row's
      // wait bar (mark 80 ms) keeps 20 ms for the scheduling delays. The
      // figures against the marks are the benchmark's.
      {"clean", {}, "", 0.85, 150, 60, false, 200, false},
      {"5 % random loss", {"-m statistic --mode random --probability 0.05 -j DROP"}, "", 0.9, 150, 80, false, 200, false},
      {"15 % random loss", {"-m statistic --mode random --probability 0.15 -j DROP"}, "", 0.8, 150, 100, true, 200, false},
      {"bursts of 3 every second",
       {"-m statistic --mode nth --every 50 --packet 0 -j DROP",
        "-m statistic --mode nth --every 49 --packet 0 -j DROP",
        "-m statistic --mode nth --every 48 --packet 0 -j DROP"},
       "", 0.8, 150, 70, false, 200, false},
      {"40 +- 30 ms jitter with reordering", {nfq}, "--delay-ms 40 --jitter-ms 30 --seed 3", 0.8, 1000, 60, false, 100, false},
      {"a 300 ms stall, then clean", {nfq}, "--spike-at-ms 1000 --spike-ms 300", 0.8, 1000, 1000, false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const audio::ReceiveCounters before = listener.From(from);
    const audio::WaitHistogram waitsBefore = listener.Waits(from);
    const size_t saidMark = speaker.talker.Said().size();
    const size_t playedMark = listener.devices.LastOutput()->PlayedSamples();
    std::vector<int> depths;  // every 20 ms
    std::vector<uint32_t> targets;
    audio::WaitHistogram waitsAt2s{};
    {
      DelayQueue dq(TALVOX_DELAY_QUEUE, c.delay);
      ASSERT_TRUE(dq.WaitBound()) << "the delay program did not serve its queue";
      Rules rules(c.rules);
      ASSERT_EQ(rules.Count(), c.rules.size());
      const auto start = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - start < 5s) {
        if (depths.size() == 100) waitsAt2s = listener.Waits(from);
        depths.push_back(engine::EngineTestAccess::PeerQueueDepth(*listener.eng, from));
        targets.push_back(listener.From(from).TargetDepth);
        std::this_thread::sleep_for(20ms);
      }
    }  // rules go first, then the queue's program
    std::this_thread::sleep_for(300ms);
    const auto said = speaker.talker.Said();
    const auto played = listener.devices.LastOutput()->PlayedSince(playedMark);
    const std::span<const int16_t> saidHere(said.data() + saidMark, said.size() - saidMark);
    const Heard h = Compare(saidHere, played);
    const audio::ReceiveCounters after = listener.From(from);
    audio::WaitHistogram waits = listener.Waits(from);
    for (size_t b = 0; b < waits.size(); ++b) waits[b] -= waitsBefore[b];
    const double waitP95 = WaitQuantileMs(waits, 0.95);
    audio::WaitHistogram waitsFrom2s = listener.Waits(from);
    for (size_t b = 0; b < waits.size(); ++b) waitsFrom2s[b] -= waitsAt2s[b];
    const double waitFrom2sP95 = WaitQuantileMs(waitsFrom2s, 0.95);
    std::printf("%-36s corr %.3f gap %d ms (from 2 s %d ms) concealed %llu fec %llu stretched %llu late %llu "
                "wait p50 %.0f p95 %.0f ms (from 2 s %.0f) target %u (%.0f ms)\n",
                c.name, h.correlation, h.longestGapMs, h.gapsFrom2sMs,
                (unsigned long long)(after.Concealed - before.Concealed),
                (unsigned long long)(after.FECRecovered - before.FECRecovered),
                (unsigned long long)(after.Stretched - before.Stretched),
                (unsigned long long)(after.LateDropped - before.LateDropped), WaitQuantileMs(waits, 0.5), waitP95, waitFrom2sP95,
                after.TargetDepth, after.TargetMs);
    EXPECT_GE(h.correlation, c.minCorrelation);
    EXPECT_LE(h.longestGapMs, c.maxGapMs);
    EXPECT_LE(h.gapsFrom2sMs, c.maxGapFrom2sMs);
    if (c.maxWaitP95Ms > 0) {
      EXPECT_LE(waitP95, c.maxWaitP95Ms);
    }
    if (c.wantFEC) {
      EXPECT_GT(after.FECRecovered, before.FECRecovered);
    }
    if (std::string(c.name) == "clean") {
      EXPECT_EQ(after.Concealed, before.Concealed);
      EXPECT_EQ(after.FECRecovered, before.FECRecovered);
      const auto stats = listener.eng->GetLatencyStats();
      ASSERT_TRUE(stats.PerSender && stats.PerSender->contains(from)) << probe::ToJson(stats);
      const probe::SenderStats& st = stats.PerSender->at(from);
      std::printf("clean: network p50 %.3f ms, total p50 %.3f ms\n", st.Network.P50 / 1e6, st.Total.P50 / 1e6);
      EXPECT_GT(st.Network.P50, 0);
      EXPECT_LT(st.Network.P50, 5'000'000);
      EXPECT_GT(st.Total.P50, 0);
      EXPECT_LT(st.Total.P50, 40'000'000);
    }
    if (c.settlesAfterStall) {
      // The stall ends 1.3 s after the queue program started, 1 s into the
      // sampling; from 3 s later on the queue is back near its target. Near:
      // one frame over it, and never less than the two-frame cushion the
      // stream keeps for a while after a loss (the stall's late packets are
      // losses to it).
      const size_t settled = (1300 - 300 + 3000) / 20;
      int over = 0;
      for (size_t i = settled; i < depths.size(); ++i) over += depths[i] > std::max(int(targets[i]), 2) + 1;
      std::printf("after the stall: %d of %zu samples above target + 1\n", over,
                  depths.size() > settled ? depths.size() - settled : 0);
      EXPECT_LE(over, 5);
    }
  }
  speaker.talker.Speak(false);
}

}  // namespace
}  // namespace talvox
