#include "engine/audio/aec.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "engine/audio/level.h"

namespace talvox::audio {

namespace {

// Regulariser of the normalised step, per tap: the window's energy is
// counted as at least that of a reference at -60 dBFS ((10^-3)^2 per tap).
// Played audio falls to digital silence between words when the peers send
// speech frames only; at every word onset the window then holds a few tiny
// samples, and a fixed regulariser far below that (1e-8 for the whole
// window) let a single step throw the taps to the clamp and made the echo
// louder than no cancelling at all.
constexpr double kRegulariserPerTap = 0.000001;
constexpr double kWeightLimit = 2.0;

constexpr int64_t kRate = 48000;
// Room for the playback thread to run ahead of the capture thread between
// two frames (about 0.34 s); beyond that the oldest unread samples go.
constexpr size_t kRingSamples = 16384;
// How far the reference may run ahead of the microphone before the alignment
// gives up its continuity and snaps to the newest reference (0.5 s). Only
// with a delay line: without one the newest reference always meets the
// newest microphone sample.
constexpr int64_t kSlackSamples = 24000;
// Longest delay line: the estimator's range.
constexpr int64_t kMaxDelay = int64_t{DelayEstimator::kLags} * DelayEstimator::kBlock;
// A reference frame counts as far-end speech above -45 dBFS RMS.
constexpr double kFarEndPower = 3.1622776601683795e-05;
// Double talk: once converged, adaptation pauses while the smoothed error
// power is this many times (6 dB) above the smoothed estimated-echo power:
// the error is then mostly near-end speech. Both powers are smoothed over
// about 10 ms.
constexpr double kDoubleTalkRatio = 4.0;
constexpr double kPowerSmoothing = 1.0 / 480.0;
// Converged: the last second's far-end frames without double talk show at
// least this echo reduction (dB) over at least kConvergedFrames frames.
constexpr double kConvergedErleDb = 10.0;
constexpr int kConvergedFrames = 10;
// Paused through this many far-end frames in a row (2 s): the echo path
// itself changed rather than the near end speaking, which leaves gaps; adapt
// again until re-converged.
constexpr int kReleaseFrames = 100;
// Frames up to this length (85 ms) are kept until the filter has run, so
// that a frame it made louder than captured can go out as captured: while
// the near end talks over the far end from the start, or right after the
// echo's delay moved, the filter is not yet the echo path and its estimate
// only adds to what the microphone heard.
constexpr size_t kGuardSamples = 4096;
constexpr size_t kDrainChunk = 4096;
constexpr size_t kCaptureChunk = 960;

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

AEC::AEC()
    : ring_(kRingSamples),
      weights_(kFilterLen, 0.0),
      refBuf_(kHistory, 0.0),
      drainScratch_(kDrainChunk, 0),
      estScratch_(kCaptureChunk, 0.0),
      guardCopy_(2 * kGuardSamples, 0),
      statMic_(kStatFrames, 0.0),
      statOut_(kStatFrames, 0.0),
      statFar_(kStatFrames, 0),
      statDouble_(kStatFrames, 0),
      statEpoch_(kStatFrames, 0),
      window_(kFilterLen + kHistory - 1, 0.0),
      nextLoud_(kFilterLen + kHistory, 0),
      loudEnd_(kFilterLen + kHistory, 0),
      dump_(AECDump::FromEnvironment()) {}

AEC::~AEC() = default;

void AEC::WriteReference(std::span<const uint8_t> pcm) {
  if (!enabled_.load(std::memory_order_acquire)) return;
  ring_.Write(pcm, SteadyNanos());
}

void AEC::SetDeviceLatency(int64_t captureNs, int64_t playbackNs) {
  captureLatencyNs_.store(std::max<int64_t>(captureNs, 0), std::memory_order_relaxed);
  playbackLatencyNs_.store(std::max<int64_t>(playbackNs, 0), std::memory_order_relaxed);
}

void AEC::drainReference() {
  const size_t R = refBuf_.size();
  for (;;) {
    const ReferenceRing::ReadResult r = ring_.Read(readPos_, drainScratch_);
    if (r.lost > 0) {
      // The capture side fell a ring behind: what was lost is silence here.
      if (r.lost >= R) {
        std::fill(refBuf_.begin(), refBuf_.end(), 0.0);
      } else {
        size_t pos = refPos_;
        for (uint64_t k = 0; k < r.lost; ++k) {
          refBuf_[pos] = 0.0;
          if (++pos == R) pos = 0;
        }
      }
      refPos_ = static_cast<size_t>((refPos_ + r.lost) % R);
      readPos_ += r.lost;
    }
    if (dump_ && r.copied > 0) dump_->WriteReference(readPos_, std::span<const int16_t>(drainScratch_).first(r.copied));
    const size_t start = refPos_;
    size_t pos = refPos_;
    for (size_t i = 0; i < r.copied; ++i) {
      refBuf_[pos] = Normalize(drainScratch_[i]);
      if (++pos == R) pos = 0;
    }
    refPos_ = pos;
    // The estimator sees the same samples, in at most two contiguous pieces.
    const size_t first = std::min(r.copied, R - start);
    estimator_.PushReference(std::span<const double>(refBuf_).subspan(start, first), readPos_);
    if (first < r.copied) {
      estimator_.PushReference(std::span<const double>(refBuf_).subspan(0, r.copied - first), readPos_ + first);
    }
    readPos_ += r.copied;
    headTimeNs_ = r.endTimeNs;
    headWriteStart_ = r.endWriteStart;
    headWriteEnd_ = r.endWriteEnd;
    if (r.copied == 0 || readPos_ >= r.end) return;
  }
}

void AEC::resetAdaptation() {
  std::fill(weights_.begin(), weights_.end(), 0.0);
  errPow_ = 0;
  echoPow_ = 0;
  converged_ = false;
  pausedRun_ = 0;
  // The frames before this say nothing about the new weights: had they
  // counted, the good reduction of the old ones would declare the fresh
  // filter converged at once and the double-talk pause would keep it from
  // ever learning.
  ++epoch_;
}

void AEC::adoptDelay(int64_t samples, bool measured) {
  samples = std::clamp<int64_t>(samples, 0, kMaxDelay);
  delayMeasured_ = delayMeasured_ || measured;
  statMeasured_.store(delayMeasured_, std::memory_order_relaxed);
  if (samples == delay_) return;
  delay_ = samples;
  resetAdaptation();
}

void AEC::updateStats(double micEnergy, double outEnergy, bool farEnd, bool doubleTalk) {
  statMic_[statPos_] = micEnergy;
  statOut_[statPos_] = outEnergy;
  statFar_[statPos_] = farEnd ? 1 : 0;
  statDouble_[statPos_] = doubleTalk ? 1 : 0;
  statEpoch_[statPos_] = epoch_;
  statPos_ = (statPos_ + 1) % kStatFrames;

  double mic = 0, out = 0, cleanMic = 0, cleanOut = 0;
  int far = 0, clean = 0;
  for (int k = 0; k < kStatFrames; ++k) {
    if (!statFar_[k]) continue;
    ++far;
    mic += statMic_[k];
    out += statOut_[k];
    if (!statDouble_[k] && statEpoch_[k] == epoch_) {
      ++clean;
      cleanMic += statMic_[k];
      cleanOut += statOut_[k];
    }
  }
  const auto db = [](double a, double b) { return 10.0 * std::log10(std::max(a, 1e-20) / std::max(b, 1e-20)); };
  statErleValid_.store(far > 0, std::memory_order_relaxed);
  statErle_.store(far > 0 ? db(mic, out) : 0.0, std::memory_order_relaxed);
  if (!converged_ && clean >= kConvergedFrames && db(cleanMic, cleanOut) >= kConvergedErleDb) converged_ = true;
  if (farEnd) pausedRun_ = doubleTalk ? pausedRun_ + 1 : 0;
  if (converged_ && pausedRun_ >= kReleaseFrames) {
    converged_ = false;
    pausedRun_ = 0;
  }
}

void AEC::Process(std::span<uint8_t> pcm) {
  std::lock_guard lock(mu_);
  if (!enabled_.load(std::memory_order_acquire)) return;
  const size_t n = pcm.size() / 2;
  if (n == 0) return;
  const size_t L = static_cast<size_t>(filterLen_);
  const size_t R = refBuf_.size();

  if (dump_) dump_->KeepMic(pcm);
  drainReference();
  const uint64_t head = readPos_;

  // Where this frame meets the reference with no delay: one frame on from the
  // last, as long as that stays within reach of what has been played.
  if (!anchored_) {
    virtHead_ = head;
    anchored_ = true;
  } else {
    virtHead_ += n;
  }
  {
    const int64_t slack = delay_ > 0 ? kSlackSamples : 0;
    const uint64_t lo = head > static_cast<uint64_t>(slack) ? head - static_cast<uint64_t>(slack) : 0;
    const uint64_t hi = head + static_cast<uint64_t>(delay_);
    const uint64_t free = virtHead_;
    virtHead_ = std::clamp(virtHead_, lo, hi);
    // Held back or pushed on: the stream of microphone frames and the stream
    // of played frames lost their continuity (a stall; the sound server then
    // plays silence or drops audio), so the echo's delay on our axis has
    // moved by an amount nobody reports. With a delay line that is more than
    // the filter can follow; once the moves add up to an envelope block the
    // estimator starts measuring afresh.
    if (delay_ > 0) {
      slipped_ += free > virtHead_ ? free - virtHead_ : virtHead_ - free;
      if (slipped_ >= static_cast<uint64_t>(DelayEstimator::kBlock)) {
        slipped_ = 0;
        estimator_.Restart();
      }
    }
  }

  // The first latency figures the devices report set the delay, until the
  // estimator has measured it. The newest write's first sample is heard the
  // playback latency after it arrived, its last one a write later; the end
  // of this frame was captured the capture latency ago.
  if (!delayMeasured_ && !delayFromDevices_) {
    const int64_t total = captureLatencyNs_.load(std::memory_order_relaxed) +
                          playbackLatencyNs_.load(std::memory_order_relaxed);
    if (total > 0 && headTimeNs_ != 0 && headWriteEnd_ == head && headWriteEnd_ > headWriteStart_) {
      const int64_t sinceWrite = std::max<int64_t>(SteadyNanos() - headTimeNs_, 0);
      const int64_t ahead = (total - sinceWrite) * kRate / 1'000'000'000 +
                            static_cast<int64_t>(headWriteEnd_ - 1 - headWriteStart_);
      const int64_t echo = static_cast<int64_t>(virtHead_) - static_cast<int64_t>(head) + ahead;
      delayFromDevices_ = true;
      adoptDelay(echo - kMarginSamples, false);
    }
  }

  // The estimator sees the microphone as captured, on the reference's axis.
  for (size_t at = 0; at < n; at += kCaptureChunk) {
    const size_t k = std::min(kCaptureChunk, n - at);
    for (size_t i = 0; i < k; ++i) estScratch_[i] = Normalize(SampleAt(pcm, at + i));
    estimator_.PushCapture(std::span<const double>(estScratch_).subspan(0, k), virtHead_ - n + at);
  }
  if (estimator_.Changes() != estimatorChanges_) {
    estimatorChanges_ = estimator_.Changes();
    adoptDelay(estimator_.Delay() - kMarginSamples, true);
    if (delay_ > 0) {
      const uint64_t hi = head + static_cast<uint64_t>(delay_);
      if (virtHead_ > hi) virtHead_ = hi;
    } else {
      virtHead_ = head;
    }
  }
  statDelayMs_.store(
      (delayMeasured_ || delayFromDevices_) ? static_cast<double>(delay_ + kMarginSamples) * 1000.0 / kRate : 0.0,
      std::memory_order_relaxed);

  // Window of sample i starts at (virtHead - delay - L - n + i) mod R. Frames
  // longer than 2R - L would take that below zero; reducing to the
  // non-negative residue keeps every index inside the ring.
  const int64_t ring = static_cast<int64_t>(R);
  const int64_t firstIndex = static_cast<int64_t>(virtHead_ % R) - delay_ - static_cast<int64_t>(L) -
                             static_cast<int64_t>(n) + 2 * ring;
  const size_t start0 = static_cast<size_t>(((firstIndex % ring) + ring) % ring);

  // Unroll the ring so the window of sample i is window_[i mod R .. + L).
  // Windows of samples R apart coincide, so R + L - 1 entries serve any n.
  const size_t span = std::min(n, R) - 1 + L;
  {
    size_t src = start0;
    for (size_t t = 0; t < span; ++t) {
      window_[t] = refBuf_[src];
      if (++src == R) src = 0;
    }
  }
  // Silent stretches of the reference cost nothing exactly. A silent tap's
  // terms are zeros: w * 0 is +-0 for any finite tap, r * r is +0, and a sum
  // that starts at +0 never becomes -0 (round to nearest gives -0 only for
  // -0 + -0), so adding them leaves every partial sum as it is; the sums
  // over a window are those over its span from the first to the last
  // non-zero sample. Likewise its update w + prev * g adds +-0 to a tap that
  // is never -0 (taps start at +0, and a sum, the clamp and a reset never
  // produce -0), so only the taps facing the previous window's span change.
  {
    uint32_t end = 0;
    for (size_t t = 0; t < span; ++t) {
      loudEnd_[t] = end;
      if (window_[t] != 0.0) end = static_cast<uint32_t>(t + 1);
    }
    loudEnd_[span] = end;
    uint32_t next = static_cast<uint32_t>(span);
    nextLoud_[span] = next;
    for (size_t t = span; t-- > 0;) {
      if (window_[t] != 0.0) next = static_cast<uint32_t>(t);
      nextLoud_[t] = next;
    }
  }
  // The non-silent taps [lo, hi) of the window starting at `base` (lo == hi
  // when it is all silence).
  struct Taps {
    size_t lo = 0, hi = 0;
  };
  const auto loudTaps = [&](size_t base) {
    const size_t first = nextLoud_[base];
    const size_t end = loudEnd_[base + L];
    if (first >= end) return Taps{};
    return Taps{first - base, end - base};
  };

  double farPower = 0;
  const size_t farCount = std::min(n, R);
  for (size_t t = 0; t < farCount; ++t) farPower = farPower + window_[L - 1 + t] * window_[L - 1 + t];
  const bool farEnd = farPower / static_cast<double>(farCount) > kFarEndPower;

  double* __restrict w = weights_.data();
  const double* __restrict win = nullptr;
  const double* __restrict prevWin = nullptr;
  double prevG = 0.0;
  const double step = stepSize_;
  const double regulariser = static_cast<double>(L) * kRegulariserPerTap;
  double micEnergy = 0, outEnergy = 0;
  size_t paused = 0;
  // Once the echo has been found, a frame the filter would make louder goes
  // out as captured (see kGuardSamples); the filter learns from it all the same.
  const bool guard = (delayMeasured_ || delayFromDevices_) && n <= kGuardSamples;
  if (guard) std::copy_n(pcm.begin(), 2 * n, guardCopy_.begin());

  Taps prevTaps;
  for (size_t i = 0; i < n; ++i) {
    const size_t base = i % R;
    win = window_.data() + base;
    const Taps cur = loudTaps(base);
    const double d = Normalize(SampleAt(pcm, i));
    // The previous sample's weight update is fused into this sample's dot
    // products: tap j is updated before it is read, so the arithmetic is
    // exactly update-all-then-sum. Taps the previous window reaches and this
    // one does not are updated on their own; those this one reaches and the
    // previous one does not are left as they are by the fused update.
    AecTaps::Sums sums;
    if (prevWin != nullptr) {
      const size_t lo = cur.lo < cur.hi ? cur.lo : prevTaps.hi;
      const size_t hi = cur.lo < cur.hi ? cur.hi : prevTaps.hi;
      if (prevTaps.lo < lo) {
        const size_t to = std::min(prevTaps.hi, lo);
        taps_->Update(w + prevTaps.lo, prevWin + prevTaps.lo, prevG, to - prevTaps.lo);
      }
      if (prevTaps.hi > hi) {
        const size_t from = std::max(prevTaps.lo, hi);
        taps_->Update(w + from, prevWin + from, prevG, prevTaps.hi - from);
      }
      if (cur.lo < cur.hi) {
        sums = taps_->UpdateAndCorrelate(w + cur.lo, prevWin + cur.lo, prevG, win + cur.lo, cur.hi - cur.lo);
      }
    } else if (cur.lo < cur.hi) {
      sums = taps_->Correlate(w + cur.lo, win + cur.lo, cur.hi - cur.lo);
    }
    const double y = sums.y;
    const double E = sums.E;
    const double e = d - y;
    errPow_ += kPowerSmoothing * (e * e - errPow_);
    echoPow_ += kPowerSmoothing * (y * y - echoPow_);
    double g = 0.0;
    if (converged_ && errPow_ > kDoubleTalkRatio * echoPow_) {
      ++paused;  // double talk: this sample teaches the filter nothing
    } else {
      g = (step * e) / (E + regulariser);
    }
    WriteBackSample(pcm, i, e);
    micEnergy += d * d;
    outEnergy += Normalize(SampleAt(pcm, i)) * Normalize(SampleAt(pcm, i));
    prevWin = win;
    prevG = g;
    prevTaps = cur;
  }
  taps_->Update(w + prevTaps.lo, prevWin + prevTaps.lo, prevG, prevTaps.hi - prevTaps.lo);

  for (size_t k = 0; k < L; ++k) {
    if (w[k] > kWeightLimit) {
      w[k] = kWeightLimit;
    } else if (w[k] < -kWeightLimit) {
      w[k] = -kWeightLimit;
    }
  }

  if (guard && outEnergy > micEnergy) {
    std::copy_n(guardCopy_.begin(), 2 * n, pcm.begin());
    outEnergy = micEnergy;
  }

  updateStats(micEnergy, outEnergy, farEnd, paused * 2 > n);

  if (dump_) {
    AECDump::Frame fr;
    fr.nowNs = SteadyNanos();
    fr.head = head;
    fr.virtHead = virtHead_;
    fr.delay = delay_;
    fr.estimatorDelay = estimator_.Delay();
    fr.confidence = static_cast<float>(estimator_.Confidence());
    fr.farEnd = farEnd ? 1 : 0;
    fr.converged = converged_ ? 1 : 0;
    fr.paused = static_cast<uint32_t>(paused);
    fr.captureLatencyNs = captureLatencyNs_.load(std::memory_order_relaxed);
    fr.playbackLatencyNs = playbackLatencyNs_.load(std::memory_order_relaxed);
    dump_->WriteFrame(fr, pcm);
  }
}

void AEC::SetEnabled(bool on) {
  std::lock_guard lock(mu_);
  if (!on) {
    resetAdaptation();
    std::fill(refBuf_.begin(), refBuf_.end(), 0.0);
    refPos_ = 0;
    anchored_ = false;
    slipped_ = 0;
    delay_ = 0;
    delayMeasured_ = false;
    delayFromDevices_ = false;
    estimator_.Reset();
    estimatorChanges_ = 0;
    std::fill(statFar_.begin(), statFar_.end(), 0);
    std::fill(statDouble_.begin(), statDouble_.end(), 0);
    statDelayMs_.store(0, std::memory_order_relaxed);
    statErleValid_.store(false, std::memory_order_relaxed);
    statMeasured_.store(false, std::memory_order_relaxed);
  } else if (!enabled_.load(std::memory_order_relaxed)) {
    readPos_ = ring_.End();  // whatever was written before is not ours
  }
  enabled_.store(on, std::memory_order_release);
}

bool AEC::Enabled() const { return enabled_.load(std::memory_order_acquire); }

double AEC::WeightEnergy() const {
  std::lock_guard lock(mu_);
  double sum = 0.0;
  for (double w : weights_) sum = sum + w * w;
  return std::sqrt(sum / static_cast<double>(filterLen_));
}

AEC::Stats AEC::GetStats() const {
  Stats s;
  s.DelayMs = statDelayMs_.load(std::memory_order_relaxed);
  if (statErleValid_.load(std::memory_order_relaxed)) s.ErleDb = statErle_.load(std::memory_order_relaxed);
  s.DelayMeasured = statMeasured_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace talvox::audio
