#pragma once

// Procedurally generated test signals for the processing stages' tests and
// benchmarks: a speech-like voice (glottal pulses through formant resonators,
// syllable envelopes, pauses and fricatives), white noise, and frame helpers.
// Deterministic for a given seed; nothing here is used by the program itself.

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace talvox::testing {

inline constexpr int kRate = 48000;
inline constexpr size_t kFrame = 960;

struct Voice {
  std::vector<double> samples;  // normalised, roughly in [-1, 1]
  std::vector<bool> speaking;   // per sample: inside a syllable
};

// A voice speaking syllables of 120-320 ms separated by pauses of 60-400 ms,
// scaled so that the syllables have about `level` RMS (normalised).
Voice SpeechLike(size_t count, uint32_t seed, double level);

// Gaussian white noise of the given RMS (normalised).
std::vector<double> WhiteNoise(size_t count, uint32_t seed, double rms);

// Normalised samples to a little-endian 16-bit frame (rounded, clamped).
std::vector<uint8_t> ToPcm(std::span<const double> x);

inline int16_t SampleOf(std::span<const uint8_t> pcm, size_t i) {
  return static_cast<int16_t>(static_cast<uint16_t>(pcm[2 * i]) |
                              static_cast<uint16_t>(pcm[2 * i + 1]) << 8);
}

// Sum of squared normalised samples of a frame.
double Energy(std::span<const uint8_t> pcm);

inline double Db(double ratio) { return 10.0 * std::log10(ratio); }

}  // namespace talvox::testing
