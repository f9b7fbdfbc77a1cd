#include "engine/audio/receive_stream.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "engine/audio/level.h"

namespace talvox::audio {
namespace {

constexpr int64_t kFrameNs = 20'000'000;
// A change of transit time this large is a new talk spurt after the sender
// was silent (its time stamps advance per packet, not per 20 ms of wall
// clock), not jitter.
constexpr int64_t kTalkSpurtNs = 250'000'000;
// A queue over target this long gives up waiting for quiet frames.
constexpr int64_t kOverTargetPatienceNs = 1'000'000'000;
// Frames quieter than this (RMS, full scale 1) are dropped first.
constexpr double kQuietRMS = 0.02;
// How long a loss keeps the deeper target.
constexpr int64_t kLossMemoryNs = 5'000'000'000;

double FrameRMS(std::span<const int16_t> pcm) {
  if (pcm.empty()) return 0;
  double sum = 0;
  for (int16_t s : pcm) sum += static_cast<double>(s) * static_cast<double>(s);
  return std::sqrt(sum / static_cast<double>(pcm.size())) / 32768.0;
}

}  // namespace

ReceiveStream::ReceiveStream(std::shared_ptr<OpusDecoder> decoder, ReceiveOptions options)
    : decoder_(std::move(decoder)), opts_(options) {}

size_t ReceiveStream::conceal(std::span<int16_t> out) {
  auto n = decoder_->ConcealInto(out);
  if (!n) return 0;
  ++counters_.Concealed;
  return *n;
}

void ReceiveStream::updateJitter(const Packet& h) {
  // Transit time up to a constant: arrival minus the media time stamp.
  const int64_t transit = h.ArrivalNs - static_cast<int64_t>(h.Timestamp) * 1'000'000'000 / kSampleRate;
  if (haveTransit_) {
    int64_t d = transit - lastTransitNs_;
    // The 32-bit time stamp wraps every ~24.8 hours of media.
    const int64_t wrapNs = (int64_t{1} << 32) * 1'000'000'000 / kSampleRate;
    if (d > wrapNs / 2) d -= wrapNs;
    if (d < -wrapNs / 2) d += wrapNs;
    if (std::llabs(d) < kTalkSpurtNs) jitterNs_ += (static_cast<double>(std::llabs(d)) - jitterNs_) / 16.0;
  }
  haveTransit_ = true;
  lastTransitNs_ = transit;
  counters_.JitterMs = jitterNs_ / 1e6;
  double frames = std::ceil(3.0 * jitterNs_ / static_cast<double>(kFrameNs));
  // A link that lost packets lately keeps one frame more queued: the frame
  // that fills a gap arrives with the next packet, 20 ms after the gap's
  // turn to play.
  if (lastLossNs_ >= 0 && h.ArrivalNs - lastLossNs_ < kLossMemoryNs) frames = std::max(frames, 2.0);
  counters_.TargetDepth = static_cast<uint32_t>(std::clamp(frames, 1.0, static_cast<double>(kMaxTargetDepth)));
}

void ReceiveStream::Skip(const Packet& h) {
  if (!started_) {
    started_ = true;
    nextSeq_ = static_cast<uint16_t>(h.Sequence + 1);
    return;
  }
  if (static_cast<int16_t>(static_cast<uint16_t>(h.Sequence - nextSeq_)) >= 0) {
    nextSeq_ = static_cast<uint16_t>(h.Sequence + 1);
  }
}

size_t ReceiveStream::ReceiveUnordered(std::span<const uint8_t> payload, std::span<int16_t> out) {
  auto n = decoder_->DecodeInto(payload, out);
  return n ? *n : 0;
}

ReceiveCounters ReceiveStream::Counters() const {
  return ReceiveCounters{
      .Concealed = concealed_.load(std::memory_order_relaxed),
      .FECRecovered = fecRecovered_.load(std::memory_order_relaxed),
      .LateDropped = lateDropped_.load(std::memory_order_relaxed),
      .Lost = lost_.load(std::memory_order_relaxed),
      .TargetDepth = targetDepth_.load(std::memory_order_relaxed),
      .JitterMs = jitterMs_.load(std::memory_order_relaxed),
  };
}

void ReceiveStream::publish() {
  concealed_.store(counters_.Concealed, std::memory_order_relaxed);
  fecRecovered_.store(counters_.FECRecovered, std::memory_order_relaxed);
  lateDropped_.store(counters_.LateDropped, std::memory_order_relaxed);
  lost_.store(counters_.Lost, std::memory_order_relaxed);
  targetDepth_.store(counters_.TargetDepth, std::memory_order_relaxed);
  jitterMs_.store(counters_.JitterMs, std::memory_order_relaxed);
}

size_t ReceiveStream::Receive(const Packet& h, std::span<const uint8_t> payload, size_t queuedFrames,
                              std::span<int16_t> out) {
  const size_t n = receive(h, payload, queuedFrames, out);
  publish();
  return n;
}

size_t ReceiveStream::receive(const Packet& h, std::span<const uint8_t> payload, size_t queuedFrames,
                              std::span<int16_t> out) {
  if (out.size() < kMaxReceiveFrames * kFrameSamples) return 0;
  const bool ordering = opts_.Conceal || opts_.FEC || opts_.Adapt;
  if (!started_) {
    started_ = true;
    nextSeq_ = h.Sequence;
  }
  const auto delta = static_cast<int16_t>(static_cast<uint16_t>(h.Sequence - nextSeq_));
  if (delta > 0) lastLossNs_ = h.ArrivalNs;
  if (opts_.Adapt) updateJitter(h);
  if (delta < 0 && ordering) {
    // Its place was filled or played already.
    ++counters_.LateDropped;
    return 0;
  }
  size_t missing = 0;
  if (delta > 0) {
    missing = static_cast<size_t>(delta);
    counters_.Lost += missing;
  }
  if (delta >= 0) nextSeq_ = static_cast<uint16_t>(h.Sequence + 1);

  size_t written = 0;
  auto room = [&] { return out.subspan(written); };
  if (missing > 0 && missing <= kMaxConcealedFrames) {
    const bool fec = opts_.FEC && OpusDecoder::HasFEC(payload);
    for (size_t i = 0; i < missing; ++i) {
      if (i + 1 == missing && fec) {
        if (auto n = decoder_->DecodeFECInto(payload, room())) {
          written += *n;
          ++counters_.FECRecovered;
        }
      } else if (opts_.Conceal) {
        written += conceal(room());
      }
    }
  }
  // A packet finding the queue empty while the link needs more than a frame
  // of cushion: concealment in front refills the queue to its target.
  if (opts_.Adapt && opts_.Conceal && queuedFrames == 0 && counters_.TargetDepth > 1) {
    const size_t have = written / kFrameSamples;
    for (size_t i = have + 1; i < counters_.TargetDepth; ++i) written += conceal(room());
  }

  auto n = decoder_->DecodeInto(payload, room());
  if (!n) return written;
  const std::span<int16_t> own = room().first(*n);

  if (opts_.Adapt) {
    const size_t after = queuedFrames + written / kFrameSamples + 1;
    if (after > counters_.TargetDepth + 1) {
      if (overSinceNs_ < 0) overSinceNs_ = h.ArrivalNs;
      if (FrameRMS(own) < kQuietRMS || h.ArrivalNs - overSinceNs_ >= kOverTargetPatienceNs) {
        ++counters_.LateDropped;
        return written;  // the packet's own frame is left out
      }
    } else {
      overSinceNs_ = -1;
    }
  }
  return written + *n;
}

}  // namespace talvox::audio
