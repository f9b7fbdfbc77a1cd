#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/audio/aec_dump.h"
#include "engine/audio/aec_taps.h"
#include "engine/audio/delay_estimator.h"
#include "engine/audio/reference_ring.h"

namespace talvox::audio {

// Acoustic echo canceller: a time-domain NLMS filter that learns the path from
// what we play (the reference) to what the microphone hears, and subtracts
// its estimate from every captured frame.
//
// WriteReference runs on the playback thread with the exact bytes handed to
// the device and never waits: it appends them to a lock-free ring, stamped
// with the time they arrived. Process runs on the capture thread; it drains
// the ring into its own history and aligns it with the microphone.
//
// Alignment: the echo of a played sample reaches the microphone only after
// the playback buffers, the room and the capture buffers, 50 to 150 ms and
// more on real devices, while the filter spans 20 ms. A delay line in front
// of the filter holds the reference back by the echo path's delay less a
// small margin, so the echo falls inside the taps. The delay comes first from
// the latencies the devices report (SetDeviceLatency) and then from a delay
// estimator correlating the two signals; a change of delay re-aligns the
// line and resets the weights once.
//
// Double talk: once the filter has converged, adaptation pauses while the
// error is much louder than the estimated echo (the near end speaking), so
// the taps are not pulled towards the near-end voice. Once the echo's delay
// is known (from the devices or the estimator), a frame the filter would
// make louder than it was captured goes out as captured: double talk from
// the start of a call keeps the filter from ever learning the path alone,
// and its estimate then only adds to what the microphone heard.
//
// Off at construction.
class AEC {
 public:
  static constexpr int kFilterLen = 960;
  static constexpr double kStepSize = 0.5;
  // Reference history kept on the capture side (1.36 s): the delay line, the
  // filter window and a frame.
  static constexpr int kHistory = 1920 * 34;
  // How far in front of the measured echo the window starts (5 ms).
  static constexpr int kMarginSamples = 240;

  // What the page and the probe show.
  struct Stats {
    double DelayMs = 0;            // the delay line's length plus the margin
    std::optional<double> ErleDb;  // over the far-end frames of the last second
    bool DelayMeasured = false;    // the delay comes from the estimator
  };

  AEC();
  ~AEC();

  AEC(const AEC&) = delete;
  AEC& operator=(const AEC&) = delete;

  // Appends every complete sample of `pcm` to the reference (only while on).
  // Never waits.
  void WriteReference(std::span<const uint8_t> pcm);

  // Removes the estimated echo from a captured frame in place. A trailing odd
  // byte is left untouched.
  void Process(std::span<uint8_t> pcm);

  // The capture and playback latencies the devices report, in nanoseconds
  // (0 when unknown). The first figure seen while the far end plays sets the
  // initial delay; the estimator takes over from there.
  void SetDeviceLatency(int64_t captureNs, int64_t playbackNs);

  void SetEnabled(bool on);
  bool Enabled() const;

  // sqrt(sum of squared taps / filter length); a diagnostic only.
  double WeightEnergy() const;

  // Lock-free; any thread.
  Stats GetStats() const;

 private:
  friend struct AECTestAccess;

  void drainReference();
  void resetAdaptation();
  void adoptDelay(int64_t samples, bool measured);
  void updateStats(double micEnergy, double outEnergy, bool farEnd, bool doubleTalk);

  std::atomic<bool> enabled_{false};
  ReferenceRing ring_;
  std::atomic<int64_t> captureLatencyNs_{0};
  std::atomic<int64_t> playbackLatencyNs_{0};

  // Everything below belongs to whoever holds mu_ (Process, and the control
  // calls between frames); WriteReference never takes it.
  mutable std::mutex mu_;
  int filterLen_ = kFilterLen;
  std::vector<double> weights_;  // tap 0 faces the oldest sample of the window
  const AecTaps* taps_ = &AecTaps::Best();
  std::vector<double> refBuf_;   // history ring of kHistory normalised samples
  size_t refPos_ = 0;            // next write position == oldest sample
  double stepSize_ = kStepSize;
  uint64_t readPos_ = 0;         // next reference index to drain from ring_
  int64_t headTimeNs_ = 0;       // arrival of the newest write
  uint64_t headWriteStart_ = 0;  // the newest write's samples: [start, end)
  uint64_t headWriteEnd_ = 0;
  std::vector<int16_t> drainScratch_;
  std::vector<double> estScratch_;
  std::vector<uint8_t> guardCopy_;  // the frame as captured

  // Alignment. `virtHead_` is the reference index that meets the end of the
  // current microphone frame with no delay; it advances with the microphone
  // and stays within [head - slack, head + delay] of the drained reference.
  bool anchored_ = false;
  uint64_t virtHead_ = 0;
  int64_t delay_ = 0;           // the delay line, in samples
  uint64_t slipped_ = 0;        // how far clamps moved virtHead_ since the estimator last restarted
  bool delayMeasured_ = false;  // set by the estimator rather than the devices
  bool delayFromDevices_ = false;
  uint64_t estimatorChanges_ = 0;
  DelayEstimator estimator_;

  // Double talk and the last second's figures (50 frames).
  static constexpr int kStatFrames = 50;
  double errPow_ = 0, echoPow_ = 0;  // smoothed powers of error and estimate
  bool converged_ = false;
  int pausedRun_ = 0;  // far-end frames in a row with adaptation paused
  std::vector<double> statMic_, statOut_;
  std::vector<uint8_t> statFar_, statDouble_;
  std::vector<uint64_t> statEpoch_;  // the weights' generation each frame was filtered with
  uint64_t epoch_ = 0;               // counts resets of the weights
  size_t statPos_ = 0;
  std::atomic<double> statDelayMs_{0};
  std::atomic<double> statErle_{0};
  std::atomic<bool> statErleValid_{false};
  std::atomic<bool> statMeasured_{false};

  // The ring unrolled for one frame, so every window is contiguous. Sized at
  // construction to filterLen + ring length - 1, enough for any frame length.
  std::vector<double> window_;
  // Where the reference is not silent, for the windows of one frame:
  // nextLoud_[t] is the first t' >= t with window_[t'] != 0 (or the unrolled
  // length), loudEnd_[t] one past the last t' < t with window_[t'] != 0 (or 0).
  std::vector<uint32_t> nextLoud_;
  std::vector<uint32_t> loudEnd_;

  // What the canceller saw, when TALVOX_AEC_DUMP asks for it.
  std::unique_ptr<AECDump> dump_;
};

}  // namespace talvox::audio
