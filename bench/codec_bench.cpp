// Opus encode and decode of one 20 ms frame at the call's settings.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "engine/audio/opus_decoder.h"
#include "engine/audio/opus_encoder.h"

namespace talvox::audio {
namespace {

// Voiced-like frames: a few harmonics of a wandering pitch plus noise.
std::vector<std::vector<int16_t>> Frames(size_t count) {
  // The fixed seed makes every run encode and decode the same frames.
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0, 300);
  // Each frame holds 960 samples, which is 20 ms at the 48000 Hz rate used in the phase step
  // below.
  std::vector<std::vector<int16_t>> frames(count, std::vector<int16_t>(960));
  // The phase carries across frames, so a pitch change between frames does not break the waveform.
  double phase = 0;
  for (size_t f = 0; f < count; ++f) {
    // The pitch swings between 80 and 160 Hz. For example, f = 0 gives 120 Hz, and f = 5 gives 120
    // + 40·sin(1.5) ≈ 160 Hz.
    const double pitch = 120 + 40 * std::sin(static_cast<double>(f) * 0.3);
    for (size_t i = 0; i < 960; ++i) {
      phase += 2 * M_PI * pitch / 48000;
      double v = 0;
      // Harmonic h has amplitude 4000/h. The six together peak below 4000·(1 + 1/2 + … + 1/6) ≈
      // 9800, far inside the int16 range.
      for (int h = 1; h <= 6; ++h) v += 4000.0 / h * std::sin(h * phase);
      frames[f][i] = static_cast<int16_t>(v + noise(rng));
    }
  }
  return frames;
}

void BM_OpusEncode960(benchmark::State& state) {
  auto enc = NewOpusEncoder();
  if (!enc) {
    state.SkipWithError(enc.error().Text().c_str());
    return;
  }
  // Fifty frames make one second of signal, reused cyclically by the timed loop.
  const auto frames = Frames(50);
  std::vector<uint8_t> packet(kMaxPacketBytes);
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    // The index wraps modulo 50, so the encoder keeps its state across a continuous stream rather
    // than restarting.
    auto n = (*enc)->EncodeInto(frames[i++ % frames.size()], packet);
    // An encode failure inside the timed loop ends the process instead of reporting a partial
    // timing.
    if (!n) std::abort();
    bytes += *n;
    benchmark::DoNotOptimize(packet.data());
  }
  // The average encoded packet size per iteration, in bytes.
  state.counters["packet_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OpusEncode960);

void BM_OpusDecode960(benchmark::State& state) {
  auto enc = NewOpusEncoder();
  auto dec = NewOpusDecoder();
  if (!enc || !dec) {
    state.SkipWithError("codec creation failed");
    return;
  }
  std::vector<std::vector<uint8_t>> packets;
  // Every packet is encoded before the timed loop, so only decoding is measured.
  for (const auto& f : Frames(50)) {
    auto p = (*enc)->Encode(f);
    if (!p) std::abort();
    packets.push_back(*p);
  }
  std::vector<int16_t> pcm(kMaxDecodedSamples);
  size_t i = 0;
  for (auto _ : state) {
    auto n = (*dec)->DecodeInto(packets[i++ % packets.size()], pcm);
    if (!n) std::abort();
    benchmark::DoNotOptimize(pcm.data());
  }
}
BENCHMARK(BM_OpusDecode960);

// The allocating form the Parts name, for comparison.
void BM_OpusDecode960Vector(benchmark::State& state) {
  auto enc = NewOpusEncoder();
  auto dec = NewOpusDecoder();
  if (!enc || !dec) {
    state.SkipWithError("codec creation failed");
    return;
  }
  // A single packet is decoded again and again. Decode returns a fresh vector, so its allocation
  // is part of each iteration.
  auto p = (*enc)->Encode(Frames(1)[0]);
  if (!p) std::abort();
  for (auto _ : state) {
    auto pcm = (*dec)->Decode(*p);
    benchmark::DoNotOptimize(pcm);
  }
}
BENCHMARK(BM_OpusDecode960Vector);

}  // namespace
}  // namespace talvox::audio

BENCHMARK_MAIN();
