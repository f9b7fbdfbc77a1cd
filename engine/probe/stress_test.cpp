// Many recording threads per ring against the running drain task, statistics
// requests and mode switches. Built under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <charconv>
#include <thread>
#include <vector>

#include "engine/probe/recorder.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"
#include "engine/probe/writer.h"

namespace talvox::probe {
namespace {

using testing::Lines;
using testing::ReadFile;
using testing::TempDir;

constexpr int kProducersPerKind = 3;
constexpr uint64_t kRowsPerProducer = 3000;

uint64_t Tag(int producer, uint64_t i) { return (static_cast<uint64_t>(producer) << 32) | i; }

// Every row pushed is either drained (exactly once, in per-producer order) or
// counted as dropped.
TEST(ProbeStressTest, ConcurrentProducersLoseNothingUncounted) {
  TempDir dir;
  const TracePaths p{.Send = dir.File("send.csv"), .Recv = dir.File("recv.csv"),
                     .Echo = dir.File("echo.csv"), .DCPing = dir.File("ping.csv")};
  auto w = Writer::newWriter(p);
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  Writer& writer = **w;
  writer.setMode(ModeFullTrace);
  writer.start();

  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kProducersPerKind; ++t) {
    threads.emplace_back([&, t] {  // a peer's receive thread: three kinds at once
      while (!go.load()) std::this_thread::yield();
      for (uint64_t i = 0; i < kRowsPerProducer; ++i) {
        writer.enqueueRecv({.Seq = Tag(t, i)});
        writer.enqueueEcho({.Seq = Tag(t, i), .PeerID = "peer-with-a-long-identifier-" + std::to_string(t)});
        writer.enqueueDCPing({.Seq = Tag(t, i)});
        if (i % 256 == 0) std::this_thread::yield();
      }
    });
  }
  threads.emplace_back([&] {  // the capture thread
    while (!go.load()) std::this_thread::yield();
    for (uint64_t i = 0; i < kRowsPerProducer; ++i) writer.enqueueSend({.Seq = Tag(9, i)});
  });
  threads.emplace_back([&] {  // the page polling statistics
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 50; ++i) (void)writer.snapshotStats();
  });
  go.store(true);
  for (auto& th : threads) th.join();
  ASSERT_TRUE(writer.close().has_value());

  const auto drops = writer.dropped();
  struct Kind {
    const char* name;
    std::string path;
    uint64_t dropped;
    int producers;
  } kinds[] = {{"recv", p.Recv, drops.Recv, kProducersPerKind},
               {"echo", p.Echo, drops.Echo, kProducersPerKind},
               {"ping", p.DCPing, drops.DCPing, kProducersPerKind},
               {"send", p.Send, drops.Send, 1}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const auto lines = Lines(ReadFile(k.path));
    ASSERT_GE(lines.size(), 1u);
    const uint64_t written = lines.size() - 1;
    EXPECT_EQ(written + k.dropped, kRowsPerProducer * static_cast<uint64_t>(k.producers));
    // Per producer, rows arrive in the order pushed and never twice.
    std::map<uint64_t, int64_t> last;
    for (size_t i = 1; i < lines.size(); ++i) {
      uint64_t seq = 0;
      const auto& l = lines[i];
      std::from_chars(l.data(), l.data() + l.size(), seq);
      const uint64_t producer = seq >> 32;
      const int64_t n = static_cast<int64_t>(seq & 0xffffffffu);
      auto it = last.find(producer);
      if (it != last.end()) {
        ASSERT_GT(n, it->second) << l;
      }
      last[producer] = n;
    }
  }
}

// The recorder starts off; recording threads run while the page switches the
// probe on (publishing a new writer), polls statistics and switches modes.
TEST(ProbeStressTest, RecordingWhileSwitchingModes) {
  auto r = Recorder::New(Options{});
  ASSERT_TRUE(r.has_value());
  Recorder& rec = *r;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kProducersPerKind; ++t) {
    threads.emplace_back([&, t] {
      uint64_t i = 0;
      while (!stop.load()) {
        rec.RecordRecv({.Seq = Tag(t, i), .TReceivedNs = 5, .TQueuedNs = 6});
        rec.RecordEcho({.Seq = i, .PeerID = "p" + std::to_string(t), .RttNs = 3});
        rec.RecordDCPing({.Seq = i});
        (void)rec.Enabled();
        (void)rec.EchoEvery();
        if (++i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  threads.emplace_back([&] {
    uint64_t i = 0;
    while (!stop.load()) {
      rec.RecordSend({.Seq = Tag(0, i), .TCaptureNs = 1});
      rec.RecordVAD({.TStampNs = 1});
      rec.RecordPlayed({.TPlayedNs = 10});
      if (++i % 64 == 0) std::this_thread::yield();
    }
  });
  for (int round = 0; round < 200; ++round) {
    rec.SetMode(round % 3 == 2 ? ModeOff : (round % 3 == 1 ? ModeFullTrace : ModeStats));
    const Analysis a = rec.LatencyStats();
    if (a.Stages) {
      ASSERT_EQ(a.Stages->size(), 13u);
    }
    std::this_thread::yield();
  }
  rec.SetMode(ModeStats);
  stop.store(true);
  for (auto& th : threads) th.join();
  // The writer published during the storm is the one that keeps recording.
  // The storm may have filled its rings while the drain task slept (a full
  // ring drops new rows), so the pair is recorded again until it is in.
  EXPECT_TRUE(talvox::testing::WaitUntil(
      [&] {
        rec.RecordSend({.Seq = ~0ull, .TCaptureNs = 1});
        rec.RecordRecv({.Seq = ~0ull, .TReceivedNs = 5});
        return rec.LatencyStats().FramesJoined >= 1;
      },
      std::chrono::seconds(10)));
  ASSERT_TRUE(rec.Close().has_value());
  EXPECT_GE(rec.LatencyStats().FramesJoined, 1);
}

}  // namespace
}  // namespace talvox::probe
