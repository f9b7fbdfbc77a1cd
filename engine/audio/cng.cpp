#include "engine/audio/cng.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>

#include "engine/audio/level.h"
#include "engine/clock.h"

namespace talvox::audio {

namespace {

constexpr double kMinNoiseLevel = 0.0005;
constexpr double kMaxNoiseLevel = 0.005;
constexpr double kLearnCeiling = 0.03;  // frames at or above this are speech

// Process-wide uniform source over [0, 1): a SplitMix64 sequence whose counter
// is one atomic word. A caller reserves a whole block of numbers with one
// fetch_add and derives them locally, so any number of threads (and stage
// instances) may draw at once without a lock and without ever sharing a draw.
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

uint64_t unpredictableSeed() {
  uint64_t seed = 0;
  try {
    std::random_device device;
    seed = (static_cast<uint64_t>(device()) << 32) ^ static_cast<uint64_t>(device());
  } catch (...) {
    // No entropy device: fall back to the clock and an address.
  }
  static int anchor;
  seed ^= static_cast<uint64_t>(NowNanos());
  seed ^= reinterpret_cast<uintptr_t>(&anchor) * kGolden;
  return seed;
}

std::atomic<uint64_t>& uniformState() {
  static std::atomic<uint64_t> state{unpredictableSeed()};
  return state;
}

// Reserves `count` draws; the k-th (from 1) is uniformAt(base, k).
uint64_t reserveDraws(uint64_t count) {
  return uniformState().fetch_add(count * kGolden, std::memory_order_relaxed);
}

double uniformAt(uint64_t base, uint64_t k) {
  uint64_t z = base + k * kGolden;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z = z ^ (z >> 31);
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

}  // namespace

CNG::CNG() {
  // Seed the shared source here rather than on the playback thread.
  (void)uniformState();
}

void CNG::LearnNoiseProfile(std::span<const uint8_t> pcm) {
  std::unique_lock lock(mu_);
  if (!enabled_) return;
  const double rms = CalculateRMS(pcm);
  if (rms > 0 && rms < kLearnCeiling) {
    noiseLevel_ = (1 - adaptRate_) * noiseLevel_ + rms * adaptRate_;
    if (noiseLevel_ < kMinNoiseLevel) noiseLevel_ = kMinNoiseLevel;
    if (noiseLevel_ > kMaxNoiseLevel) noiseLevel_ = kMaxNoiseLevel;
  }
}

std::vector<uint8_t> CNG::Generate(int frameCount) {
  if (frameCount <= 0) return {};
  std::vector<uint8_t> out(2 * static_cast<size_t>(frameCount), 0);
  GenerateInto(out);
  return out;
}

void CNG::GenerateInto(std::span<uint8_t> out) {
  const size_t n = out.size() / 2;
  std::unique_lock lock(mu_);
  if (!enabled_) {
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(2 * n), uint8_t{0});
    return;
  }
  const double scale = 32768 * noiseLevel_;
  const uint64_t base = reserveDraws(n);
  double prev = prevSample_;
  for (size_t i = 0; i < n; ++i) {
    const double r = uniformAt(base, i + 1);
    const double p = (r + r - 1) * 0.15 + prev * 0.85;
    prev = p;
    const double v = 0.5 * (p * scale);
    StoreSample(out, i, SaturateScaled(v));
  }
  prevSample_ = prev;
}

void CNG::SetEnabled(bool on) {
  std::unique_lock lock(mu_);
  if (!on) {
    noiseLevel_ = kInitialNoiseLevel;
    prevSample_ = 0.0;
  }
  enabled_ = on;
}

bool CNG::Enabled() const {
  std::shared_lock lock(mu_);
  return enabled_;
}

}  // namespace talvox::audio
