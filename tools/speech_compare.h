#pragma once

#include <cstdint>
#include <span>

namespace talvox::tools {

// How much of a sent recording was heard in another recording.
struct HeardReport {
  double SentSeconds = 0;
  double HeardSeconds = 0;  // 20 ms blocks of the heard recording whose RMS exceeds the level
  double RMS = 0;           // RMS of the whole heard recording (normalised, 0..1)
  double Correlation = 0;   // best normalised cross-correlation of sent against heard
  double LagSeconds = 0;    // where in the heard recording that best match starts
};

// Compares two 48 kHz mono recordings. The correlation is computed on the
// signals low-passed and decimated to 8 kHz, over every placement of the
// sent recording (or of its first 4 s when longer) inside the heard one.
HeardReport CompareSpeech(std::span<const int16_t> sent, std::span<const int16_t> heard,
                          double level = 0.01);

}  // namespace talvox::tools
