#include "tests/support/test_signals.h"

#include <algorithm>
#include <numbers>
#include <random>

namespace talvox::testing {
namespace {

// Two-pole resonator at frequency f with bandwidth bw (Hz).
struct Resonator {
  double a1 = 0, a2 = 0, gain = 0, y1 = 0, y2 = 0;
  Resonator(double f, double bw) {
    const double r = std::exp(-std::numbers::pi * bw / kRate);
    a1 = 2 * r * std::cos(2 * std::numbers::pi * f / kRate);
    a2 = -r * r;
    gain = 1 - r;
  }
  double Step(double x) {
    const double y = gain * x + a1 * y1 + a2 * y2;
    y2 = y1;
    y1 = y;
    return y;
  }
};

}  // namespace

// A voice speaking syllables of 120-320 ms separated by pauses of 60-400 ms,
// scaled so that the syllables have about `level` RMS (normalised).
Voice SpeechLike(size_t count, uint32_t seed, double level) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  std::normal_distribution<double> gauss(0.0, 1.0);
  Voice v;
  v.samples.assign(count, 0.0);
  v.speaking.assign(count, false);

  // Vowel formant sets (F1, F2, F3) to pick from per syllable.
  static constexpr double kVowels[][3] = {
      {730, 1090, 2440}, {270, 2290, 3010}, {530, 1840, 2480}, {570, 840, 2410}, {300, 870, 2240}};

  size_t t = static_cast<size_t>(uni(rng) * 0.1 * kRate);
  while (t < count) {
    const size_t len = static_cast<size_t>((0.12 + 0.2 * uni(rng)) * kRate);
    const auto& f = kVowels[rng() % 5];
    Resonator r1(f[0], 90), r2(f[1], 120), r3(f[2], 180);
    Resonator fric(4500, 2500);
    const double pitch = 110 + 120 * uni(rng);
    const bool fricativeStart = uni(rng) < 0.4;
    double phase = 0;
    for (size_t k = 0; k < len && t + k < count; ++k) {
      const double pos = static_cast<double>(k) / static_cast<double>(len);
      const double env = std::sin(std::numbers::pi * pos);
      const double f0 = pitch * (1 + 0.06 * std::sin(2 * std::numbers::pi * 5 * k / kRate) - 0.15 * pos);
      phase += f0 / kRate;
      double pulse = 0;
      if (phase >= 1) {
        phase -= 1;
        pulse = 1;
      }
      double s = 4.0 * r1.Step(pulse) + 2.5 * r2.Step(pulse) + 1.2 * r3.Step(pulse);
      if (fricativeStart && pos < 0.2) s = 0.4 * s + 0.6 * fric.Step(gauss(rng)) * (1 - pos / 0.2);
      v.samples[t + k] = s * env;
      v.speaking[t + k] = true;
    }
    t += len + static_cast<size_t>((0.06 + 0.34 * uni(rng)) * kRate);
  }

  // Scale the syllables to the requested level.
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    if (v.speaking[i]) {
      sum += v.samples[i] * v.samples[i];
      ++n;
    }
  }
  const double rms = n > 0 ? std::sqrt(sum / static_cast<double>(n)) : 0;
  if (rms > 0) {
    for (double& s : v.samples) s *= level / rms;
  }
  return v;
}

// Gaussian white noise of the given RMS (normalised).
std::vector<double> WhiteNoise(size_t count, uint32_t seed, double rms) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, rms);
  std::vector<double> out(count);
  for (double& s : out) s = gauss(rng);
  return out;
}

// Normalised samples to a little-endian 16-bit frame (rounded, clamped).
std::vector<uint8_t> ToPcm(std::span<const double> x) {
  std::vector<uint8_t> out(2 * x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const double y = std::clamp(std::round(x[i] * 32768.0), -32768.0, 32767.0);
    const auto u = static_cast<uint16_t>(static_cast<int16_t>(y));
    out[2 * i] = static_cast<uint8_t>(u & 0xff);
    out[2 * i + 1] = static_cast<uint8_t>(u >> 8);
  }
  return out;
}

// Sum of squared normalised samples of a frame.
double Energy(std::span<const uint8_t> pcm) {
  double sum = 0;
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    const double x = SampleOf(pcm, i) / 32768.0;
    sum += x * x;
  }
  return sum;
}

}  // namespace talvox::testing
