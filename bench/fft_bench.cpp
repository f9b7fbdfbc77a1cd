// The FFT of a 1024-point block (one 960-sample frame, zero-padded) beside
// FFTW3 on the same input, and one spectral frame's analysis and synthesis.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "engine/audio/level.h"

#ifdef TALVOX_HAVE_FFTW3
#include <fftw3.h>
#endif

namespace talvox::audio {
namespace {

constexpr size_t kN = 1024;

std::vector<Complex> Input() {
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<Complex> x(kN, Complex(0, 0));
  for (size_t i = 0; i < 960; ++i) x[i] = Complex(d(rng), 0.0);
  return x;
}

std::vector<uint8_t> SpeechLikeFrame() {
  std::mt19937 rng(2);
  std::normal_distribution<double> d(0, 3000);
  std::vector<uint8_t> pcm(kFrameBytes);
  for (size_t i = 0; i < kFrameSamples; ++i) StoreSample(pcm, i, static_cast<int16_t>(d(rng)));
  return pcm;
}

// Every iteration copies the same input into the work buffer and transforms
// it in place, for ours and for FFTW alike.
void BM_Fft1024(benchmark::State& state) {
  const auto in = Input();
  std::vector<Complex> x(kN);
  for (auto _ : state) {
    std::memcpy(x.data(), in.data(), kN * sizeof(Complex));
    fft(x, false);
    benchmark::DoNotOptimize(x.data());
  }
}
BENCHMARK(BM_Fft1024);

void BM_FftPlan1024(benchmark::State& state) {
  const auto in = Input();
  std::vector<Complex> x(kN);
  const FftPlan plan(kN);
  for (auto _ : state) {
    std::memcpy(x.data(), in.data(), kN * sizeof(Complex));
    plan.Transform(x, false);
    benchmark::DoNotOptimize(x.data());
  }
}
BENCHMARK(BM_FftPlan1024);

#ifdef TALVOX_HAVE_FFTW3
// FFTW with the same sign convention as ours (positive exponent), in place.
struct Fftw {
  fftw_complex* buf = fftw_alloc_complex(kN);
  fftw_plan plan = fftw_plan_dft_1d(static_cast<int>(kN), buf, buf, FFTW_BACKWARD, FFTW_ESTIMATE);
  ~Fftw() {
    fftw_destroy_plan(plan);
    fftw_free(buf);
  }
  void Run(const std::vector<Complex>& in) {
    std::memcpy(buf, in.data(), kN * sizeof(Complex));
    fftw_execute(plan);
  }
};

void BM_Fftw1024(benchmark::State& state) {
  const auto in = Input();
  Fftw f;
  for (auto _ : state) {
    f.Run(in);
    benchmark::DoNotOptimize(f.buf);
  }
}
BENCHMARK(BM_Fftw1024);

// Both in one run, alternating, timed separately: the ratio ours / FFTW is
// reported as counters (ours_ns, plan_ns, fftw_ns, ratio, plan_ratio).
void BM_FftVsFftw1024(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto in = Input();
  std::vector<Complex> x(kN);
  const FftPlan plan(kN);
  Fftw f;
  constexpr int kReps = 16;
  double ours = 0, planned = 0, theirs = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int r = 0; r < kReps; ++r) {
      std::memcpy(x.data(), in.data(), kN * sizeof(Complex));
      fft(x, false);
      benchmark::DoNotOptimize(x.data());
    }
    auto t1 = Clock::now();
    for (int r = 0; r < kReps; ++r) {
      std::memcpy(x.data(), in.data(), kN * sizeof(Complex));
      plan.Transform(x, false);
      benchmark::DoNotOptimize(x.data());
    }
    auto t2 = Clock::now();
    for (int r = 0; r < kReps; ++r) {
      f.Run(in);
      benchmark::DoNotOptimize(f.buf);
    }
    auto t3 = Clock::now();
    ours += std::chrono::duration<double, std::nano>(t1 - t0).count();
    planned += std::chrono::duration<double, std::nano>(t2 - t1).count();
    theirs += std::chrono::duration<double, std::nano>(t3 - t2).count();
    runs += kReps;
  }
  state.counters["ours_ns"] = ours / static_cast<double>(runs);
  state.counters["plan_ns"] = planned / static_cast<double>(runs);
  state.counters["fftw_ns"] = theirs / static_cast<double>(runs);
  state.counters["ratio"] = ours / theirs;
  state.counters["plan_ratio"] = planned / theirs;
}
BENCHMARK(BM_FftVsFftw1024);
#endif

// Analysis to magnitudes, a gain on every bin, synthesis with write-back.
void BM_SpectralFrame960(benchmark::State& state) {
  const auto frame = SpeechLikeFrame();
  std::vector<uint8_t> pcm = frame;
  SpectralFrame sf;
  for (auto _ : state) {
    std::memcpy(pcm.data(), frame.data(), pcm.size());
    sf.Analyze(pcm);
    for (size_t k = 0; k < sf.Bins(); ++k) sf.ApplyGain(k, 0.9);
    sf.Synthesize(pcm);
    benchmark::DoNotOptimize(pcm.data());
  }
}
BENCHMARK(BM_SpectralFrame960);

void BM_CalculateRMS960(benchmark::State& state) {
  const auto frame = SpeechLikeFrame();
  for (auto _ : state) benchmark::DoNotOptimize(CalculateRMS(frame));
}
BENCHMARK(BM_CalculateRMS960);

}  // namespace
}  // namespace talvox::audio

BENCHMARK_MAIN();
