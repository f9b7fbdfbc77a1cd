#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace talvox::audio {

// Finds how long the played signal takes to come back to the microphone,
// with no figures from the sound server: it correlates the level envelopes
// of the two signals (4 ms blocks) over lags of 0 to 640 ms, with a short
// memory, and adopts a lag only after it has stood still (within a block)
// through 0.4 s of far-end speech blocks, which takes about a second of
// talking with its pauses.
//
// Both signals are numbered on the reference's sample axis: PushReference
// appends played samples at their own index, PushCapture places captured
// samples at the reference index they meet with no delay. A captured
// sample at index i holds the echo of reference sample i - Delay().
//
// Cheap enough for the capture thread (a few thousand multiply-adds per
// 20 ms frame); never allocates after construction. Not thread-safe.
class DelayEstimator {
 public:
  static constexpr int kBlock = 192;  // samples per envelope block (4 ms)
  static constexpr int kLags = 160;   // lags searched: 0 .. 636 ms
  // Far-end blocks the best lag must hold before it is adopted (0.4 s).
  static constexpr int kStableBlocks = 100;

  DelayEstimator();

  // Forgets everything, including the adopted delay.
  void Reset();

  // Forgets what it learnt about the lag but keeps the adopted delay: the
  // two signals' alignment broke (a stall of the sound server or of the
  // threads feeding us), so the correlations gathered before say nothing
  // about the lag from now on. A new lag is adopted as quickly as at the
  // start, instead of after the old one has faded from memory.
  void Restart();

  // Played samples (normalised) starting at reference index `first`. A gap
  // since the last call counts as silence; an overlap is ignored.
  void PushReference(std::span<const double> samples, uint64_t first);

  // Captured samples (normalised) whose first sample meets reference index
  // `first` with no delay. Same rules for gaps and overlaps.
  void PushCapture(std::span<const double> samples, uint64_t first);

  // The adopted delay in samples; -1 until a lag has been stable long enough.
  int Delay() const { return adopted_; }
  // How many times the adopted delay changed.
  uint64_t Changes() const { return changes_; }
  // Normalised correlation at the current best lag (0..1), for diagnostics.
  double Confidence() const { return bestCorr_; }

 private:
  static constexpr int kRing = 512;  // blocks of history per signal (> kLags + pending)

  struct Stream {
    uint64_t next = 0;     // next sample index expected
    bool started = false;
    double sum = 0;        // squares in the open block
    int count = 0;         // samples in the open block
    double mean = 0;       // slow mean of the envelope
    bool meanSet = false;
  };

  // Adds samples to a stream; calls `done(block, envelope, active)` for each
  // block completed.
  template <typename Done>
  void push(Stream& s, std::span<const double> samples, uint64_t first, Done done);

  void referenceBlock(uint64_t block, double env, bool active);
  void captureBlock(uint64_t block, double env);
  void correlate(uint64_t block, double m);
  void decide(uint64_t block);

  Stream ref_;
  Stream cap_;
  // Reference envelopes (mean removed) and activity, by block index.
  std::array<double, kRing> refEnv_{};
  std::array<bool, kRing> refActive_{};
  std::array<uint64_t, kRing> refBlockAt_{};
  uint64_t refBlocksDone_ = 0;  // reference blocks below this index are final
  bool anyRef_ = false;
  uint64_t lastActiveRef_ = 0;
  // Captured envelopes waiting for their reference block to complete.
  std::array<double, kRing> capPending_{};
  std::array<uint64_t, kRing> capPendingAt_{};
  uint64_t capHead_ = 0, capTail_ = 0;  // pending queue positions

  std::array<double, kLags> sxy_{};
  std::array<double, kLags> syy_{};
  double sxx_ = 0;

  int candidate_ = -1;
  int stable_ = 0;
  double peakSum_ = 0;  // sum of the interpolated peaks over the stable stretch
  int adopted_ = -1;
  uint64_t changes_ = 0;
  double bestCorr_ = 0;
};

}  // namespace talvox::audio
