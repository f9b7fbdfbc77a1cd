#pragma once

// Speech-like test signals and the measures used to find them again in what
// a peer played: voiced harmonics under a syllable envelope, energy, and the
// best normalised cross-correlation over a range of lags.

#include <cmath>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace talvox::testing {

// Sample n (48 kHz) of a voiced, syllable-modulated signal around f0 Hz.
inline int16_t SpeechSample(uint64_t n, double f0, double amplitude) {
  const double t = static_cast<double>(n) / 48000.0;
  const double env = 0.5 * (1.0 - std::cos(2 * M_PI * 3.0 * t));  // three syllables a second
  // The pitch glides by +-15 % at 0.7 Hz: the phase is the integral of
  // f0 * (1 + 0.15 sin(2 pi 0.7 t)).
  const double phase = 2 * M_PI * f0 * (t - 0.15 / (2 * M_PI * 0.7) * std::cos(2 * M_PI * 0.7 * t));
  double v = 0;
  for (int k = 1; k <= 5; ++k) v += std::sin(k * phase + k) / k;
  return static_cast<int16_t>(std::lround(amplitude * env * v / 2.3));
}

// A talker for a FakeInput source: silent until Speak, then a speech-like
// signal; remembers what it said.
class Talker {
 public:
  explicit Talker(double f0, double amplitude = 9000) : f0_(f0), amplitude_(amplitude) {}

  void Speak(bool on) {
    std::lock_guard lk(mu_);
    speaking_ = on;
  }

  void Fill(std::span<int16_t> out) {
    std::lock_guard lk(mu_);
    if (!speaking_) return;
    for (auto& s : out) {
      s = SpeechSample(n_++, f0_, amplitude_);
      said_.push_back(s);
    }
  }

  std::vector<int16_t> Said() const {
    std::lock_guard lk(mu_);
    return said_;
  }

  size_t SaidSamples() const {
    std::lock_guard lk(mu_);
    return said_.size();
  }

 private:
  const double f0_;
  const double amplitude_;
  mutable std::mutex mu_;
  bool speaking_ = false;
  uint64_t n_ = 0;
  std::vector<int16_t> said_;
};

inline double Rms(std::span<const int16_t> x) {
  if (x.empty()) return 0;
  double e = 0;
  for (int16_t s : x) e += static_cast<double>(s) * s;
  return std::sqrt(e / static_cast<double>(x.size())) / 32768.0;
}

// Averages `factor` samples into one (a crude low-pass and decimation).
inline std::vector<double> Decimate(std::span<const int16_t> x, size_t factor) {
  std::vector<double> out(x.size() / factor);
  for (size_t i = 0; i < out.size(); ++i) {
    double s = 0;
    for (size_t j = 0; j < factor; ++j) s += x[i * factor + j];
    out[i] = s / static_cast<double>(factor);
  }
  return out;
}

// The largest normalised cross-correlation of `tmpl` against `signal` over
// every lag at which the template fits, computed at 12 kHz.
inline double BestCorrelation(std::span<const int16_t> signal, std::span<const int16_t> tmpl) {
  const auto s = Decimate(signal, 4);
  const auto t = Decimate(tmpl, 4);
  if (t.empty() || s.size() < t.size()) return 0;
  double tt = 0;
  for (double v : t) tt += v * v;
  if (tt == 0) return 0;
  double best = 0;
  // Running window energy of the signal.
  double ss = 0;
  for (size_t i = 0; i < t.size(); ++i) ss += s[i] * s[i];
  for (size_t lag = 0; lag + t.size() <= s.size(); ++lag) {
    if (lag > 0) {
      ss += s[lag + t.size() - 1] * s[lag + t.size() - 1] - s[lag - 1] * s[lag - 1];
    }
    if (ss <= 1e-9) continue;
    double st = 0;
    for (size_t i = 0; i < t.size(); ++i) st += s[lag + i] * t[i];
    best = std::max(best, st / std::sqrt(ss * tt));
  }
  return best;
}

}  // namespace talvox::testing
