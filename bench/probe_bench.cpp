// Latency probe benchmarks:
//  - one RecordSend / RecordRecv call on an audio thread while the drain task runs
//    (RecordRecv also with three receive threads at once, sharing the ring);
//  - analyzeRows on full 1,024-row histories (one statistics request);
//  - the drain task's CPU use over 10 s with no traffic and with 3 x 50 rows/s,
//    busy-polling versus backing off when idle.

#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/probe/analyze.h"
#include "engine/probe/recorder.h"
#include "engine/probe/writer.h"

namespace talvox::probe {
namespace {

Recorder& StatsRecorder() {
  static Recorder rec = [] {
    auto r = Recorder::New(Options{.InitialMode = ModeStats});
    return r ? std::move(*r) : Recorder{};
  }();
  return rec;
}

void BM_RecordSend(benchmark::State& state) {
  Recorder& rec = StatsRecorder();
  SendRow row{.Seq = 0, .TCaptureNs = 1, .TEncodedNs = 2, .TSentNs = 3, .FrameBytes = 80};
  for (auto _ : state) {
    rec.RecordSend(row);
    ++row.Seq;
  }
}
BENCHMARK(BM_RecordSend);

void BM_RecordRecv(benchmark::State& state) {
  Recorder& rec = StatsRecorder();
  RecvRow row{.Seq = 0, .TReceivedNs = 1, .TDecodedNs = 2, .TQueuedNs = 3, .JitterDepth = 2};
  for (auto _ : state) {
    rec.RecordRecv(row);
    ++row.Seq;
  }
}
BENCHMARK(BM_RecordRecv);
BENCHMARK(BM_RecordRecv)->Threads(3)->Name("BM_RecordRecv/three_receive_threads");

void BM_AnalyzeRows(benchmark::State& state) {
  constexpr int kRows = 1024;
  std::vector<SendRow> send;
  std::vector<RecvRow> recv;
  std::vector<PlayedRow> played;
  std::vector<EchoRow> echo;
  const int64_t base = 1'700'000'000'000'000'000;
  for (int i = 0; i < kRows; ++i) {
    const int64_t cap = base + i * 20'000'000LL;
    const int64_t j = (i * 7919) % 97 * 1000;
    send.push_back({.Seq = static_cast<uint64_t>(i), .TCaptureNs = cap, .TDSPStartNs = cap + 400'000,
                    .TEncodedNs = cap + 900'000 + j, .TSentNs = cap + 950'000 + j,
                    .AECDurNs = 120'000 + j, .VADOnsetFrames = static_cast<uint32_t>(i % 25 == 0 ? 4 : 0)});
    // Received frames lag a little, so the join is partial like in a live call.
    recv.push_back({.Seq = static_cast<uint64_t>(i + 40), .TReceivedNs = cap + 1'450'000 + j,
                    .TDecodedNs = cap + 1'600'000 + j, .TQueuedNs = cap + 1'620'000 + j,
                    .JitterDepth = static_cast<uint32_t>(2 + i % 3)});
    played.push_back({.TPlayedNs = cap + 15'000'000 + j, .Frames = 960});
    echo.push_back({.Seq = static_cast<uint64_t>(i), .PeerID = i % 2 ? "alice-0123" : "bob-4567",
                    .RttNs = 2'500'000 + j});
  }
  for (auto _ : state) {
    Analysis a = analyzeRows(send, recv, played, echo);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_AnalyzeRows)->Unit(benchmark::kMicrosecond);

// Time from a push until the row is in the history, with the task idle before
// each push (the worst case of the back-off). Argument: back-off (0/1).
void BM_DrainLatency(benchmark::State& state) {
  auto w = Writer::newWriter({}, DrainPacing{.BackOff = state.range(0) != 0});
  if (!w) {
    state.SkipWithError(w.error().Text().c_str());
    return;
  }
  (*w)->start();
  uint64_t seq = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the task go idle
    const auto t0 = std::chrono::steady_clock::now();
    (*w)->enqueueSend({.Seq = ++seq});
    for (;;) {
      const auto h = (*w)->histories();
      if (!h.Send.empty() && h.Send.back().Seq == seq) break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  (void)(*w)->close();
}
BENCHMARK(BM_DrainLatency)->ArgName("backoff")->Arg(0)->Arg(1)->UseManualTime()->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

double ProcessCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Arguments: back-off (0/1), rows per second per producer (three producers).
void BM_DrainCPU(benchmark::State& state) {
  const bool backOff = state.range(0) != 0;
  const int rowsPerSecond = static_cast<int>(state.range(1));
  for (auto _ : state) {
    auto w = Writer::newWriter({}, DrainPacing{.BackOff = backOff});
    if (!w) {
      state.SkipWithError(w.error().Text().c_str());
      return;
    }
    (*w)->setMode(ModeStats);
    (*w)->start();
    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    if (rowsPerSecond > 0) {
      for (int p = 0; p < 3; ++p) {
        producers.emplace_back([&, p] {
          const auto period = std::chrono::nanoseconds(1'000'000'000 / rowsPerSecond);
          auto next = std::chrono::steady_clock::now();
          uint64_t seq = 0;
          while (!stop.load()) {
            (*w)->enqueueRecv({.Seq = (static_cast<uint64_t>(p) << 32) | seq++});
            next += period;
            std::this_thread::sleep_until(next);
          }
        });
      }
    }
    const double cpu0 = ProcessCPUSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double cpu = ProcessCPUSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    stop.store(true);
    for (auto& t : producers) t.join();
    (void)(*w)->close();
    state.counters["cpu_pct_of_one_core"] = 100.0 * cpu / wall;
    state.counters["rows_drained"] = static_cast<double>((*w)->histories().Recv.size());
  }
}
BENCHMARK(BM_DrainCPU)
    ->ArgNames({"backoff", "rows_per_s_x3"})
    ->Args({0, 0})
    ->Args({0, 50})
    ->Args({1, 0})
    ->Args({1, 50})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace talvox::probe

BENCHMARK_MAIN();
