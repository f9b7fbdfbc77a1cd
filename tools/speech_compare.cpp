#include "tools/speech_compare.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace talvox::tools {
namespace {

constexpr size_t kRate = 48000;
constexpr size_t kBlock = 960;
constexpr size_t kDecimation = 6;  // 48 kHz -> 8 kHz

std::vector<double> Decimate(std::span<const int16_t> x) {
  std::vector<double> out(x.size() / kDecimation);
  for (size_t i = 0; i < out.size(); ++i) {
    double sum = 0;
    for (size_t k = 0; k < kDecimation; ++k) sum += x[i * kDecimation + k];
    out[i] = sum / (kDecimation * 32768.0);
  }
  return out;
}

}  // namespace

HeardReport CompareSpeech(std::span<const int16_t> sent, std::span<const int16_t> heard, double level) {
  HeardReport r;
  r.SentSeconds = static_cast<double>(sent.size()) / kRate;
  double total = 0;
  size_t loudBlocks = 0;
  for (size_t b = 0; b + kBlock <= heard.size(); b += kBlock) {
    double sum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
      const double v = heard[b + i] / 32768.0;
      sum += v * v;
    }
    total += sum;
    if (std::sqrt(sum / kBlock) > level) ++loudBlocks;
  }
  r.HeardSeconds = static_cast<double>(loudBlocks * kBlock) / kRate;
  const size_t whole = heard.size() / kBlock * kBlock;
  r.RMS = whole ? std::sqrt(total / static_cast<double>(whole)) : 0;

  const std::vector<double> s0 = Decimate(sent);
  const std::vector<double> h = Decimate(heard);
  // A long recording is matched by its first four seconds.
  const std::vector<double> s(s0.begin(), s0.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(s0.size(), 4 * 8000)));
  if (s.empty() || h.size() < s.size()) return r;
  double ss = 0;
  for (double v : s) ss += v * v;
  if (ss == 0) return r;
  // Running energy of the heard window.
  double hh = 0;
  for (size_t i = 0; i < s.size(); ++i) hh += h[i] * h[i];
  double best = 0;
  size_t bestLag = 0;
  for (size_t lag = 0; lag + s.size() <= h.size(); ++lag) {
    if (lag > 0) {
      const double out = h[lag - 1];
      const double in = h[lag + s.size() - 1];
      hh += in * in - out * out;
    }
    if (hh <= 1e-12) continue;
    double dot = 0;
    for (size_t i = 0; i < s.size(); ++i) dot += s[i] * h[lag + i];
    const double c = dot / std::sqrt(ss * hh);
    if (c > best) {
      best = c;
      bestLag = lag;
    }
  }
  r.Correlation = best;
  r.LagSeconds = static_cast<double>(bestLag) / 8000.0;
  return r;
}

}  // namespace talvox::tools
