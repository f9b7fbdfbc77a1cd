#pragma once

#include <cstdint>
#include <span>

namespace talvox::tools {

// How much of a sent recording was heard in another recording.
struct HeardReport {
  double SentSeconds = 0;
  double HeardSeconds = 0;  // 20 ms blocks of the heard recording whose RMS exceeds the level
  double RMS = 0;           // RMS of the whole heard recording (normalised, 0..1)
  double Correlation = 0;   // normalised cross-correlation of sent against heard (see CompareSpeech)
  double LagSeconds = 0;    // where in the heard recording the sent recording's best match starts
};

// Compares two 48 kHz mono recordings. The correlation is computed on the
// signals low-passed and decimated to 8 kHz: the sent recording (its first
// 4 s when longer) is cut into half-second pieces; the first is placed where
// it matches best anywhere in the heard recording that leaves room for the
// rest, each next one where it
// matches best within 250 ms of following the one before, so concealed or
// dropped audio on the way does not count against the rest. The figure is
// the pieces' correlations weighed by their energy.
HeardReport CompareSpeech(std::span<const int16_t> sent, std::span<const int16_t> heard,
                          double level = 0.01);

}  // namespace talvox::tools
