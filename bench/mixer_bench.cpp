// Mix(960) over 1, 4 and 8 full streams, and WriteStream of one 1920-byte
// frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/audio/level.h"
#include "engine/audio/mixer.h"

namespace talvox::audio {
namespace {

// Sample i is base + 7·i. With base 100, the last sample is 100 + 7·959 = 6813, which fits in
// int16.
std::vector<uint8_t> Frame(int16_t base) {
  std::vector<uint8_t> pcm(kFrameBytes);
  for (size_t i = 0; i < kFrameSamples; ++i) StoreSample(pcm, i, static_cast<int16_t>(base + i * 7));
  return pcm;
}

// The stream ids are "peer0" through "peer{n-1}".
std::vector<std::string> Peers(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back("peer" + std::to_string(i));
  return ids;
}

// Each stream gets one fresh frame (untimed) before every timed mix, so every
// mix reads 960 queued samples per stream; gains differ from 1 for half.
void BM_Mix960(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto mixer = NewMixer();
  const auto peers = Peers(static_cast<int>(state.range(0)));
  for (size_t i = 0; i < peers.size(); ++i) {
    mixer->AddStream(peers[i]);
    // Odd-indexed streams get gain 1.5. With 4 streams, that is peer1 and peer3.
    if (i % 2) mixer->SetPeerGain(peers[i], 1.5);
  }
  const auto frame = Frame(100);
  for (auto _ : state) {
    // Refilling the queues happens before t0, so the manual time covers only the Mix call.
    for (const auto& p : peers) mixer->WriteStream(p, frame);
    const auto t0 = Clock::now();
    auto out = mixer->Mix(960);
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(out.data());
    // UseManualTime on the registration makes this value the reported iteration time instead of
    // the wall time of the whole loop body.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}
BENCHMARK(BM_Mix960)->Arg(1)->Arg(4)->Arg(8)->UseManualTime();

// The non-allocating form the playback callback uses.
void BM_MixInto960(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto mixer = NewMixer();
  const auto peers = Peers(static_cast<int>(state.range(0)));
  for (const auto& p : peers) mixer->AddStream(p);
  const auto frame = Frame(100);
  // The output buffer is allocated once and holds one frame. MixInto fills it in place each
  // iteration.
  std::vector<uint8_t> out(kFrameBytes);
  for (auto _ : state) {
    for (const auto& p : peers) mixer->WriteStream(p, frame);
    const auto t0 = Clock::now();
    mixer->MixInto(out);
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(out.data());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}
BENCHMARK(BM_MixInto960)->Arg(1)->Arg(4)->Arg(8)->UseManualTime();

void BM_WriteStream1920(benchmark::State& state) {
  auto mixer = NewMixer();
  for (const auto& p : Peers(8)) mixer->AddStream(p);
  const auto frame = Frame(100);
  // Only peer3 is written each iteration, even though eight streams exist.
  for (auto _ : state) mixer->WriteStream("peer3", frame);
  // Throughput is iterations × kFrameBytes, which is 1920 bytes per write.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
}
BENCHMARK(BM_WriteStream1920);

}  // namespace
}  // namespace talvox::audio

BENCHMARK_MAIN();
