#include "engine/audio/receive_stream.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "engine/audio/level.h"
#include "engine/clock.h"

namespace talvox::audio {
namespace {

constexpr int64_t kFrameNs = 20'000'000;
// A delay a frame over target this long gives up waiting for quiet frames;
// one n frames over, 1/n of it (at least kMinPatienceNs).
constexpr int64_t kOverTargetPatienceNs = 1'000'000'000;
constexpr int64_t kMinPatienceNs = 200'000'000;
// Frames quieter than this (RMS, full scale 1) are dropped first.
constexpr double kQuietRMS = 0.02;
// How long a loss keeps the deeper cushion.
constexpr int64_t kLossMemoryNs = 5'000'000'000;
// Played packets per period of the smallest-excess measure (0.5 s).
constexpr size_t kWaitPeriod = 25;
// The smallest excess that drops a frame: a frame and kDropMarginNs, so
// that the playout stays at or after the due times; on a jittery link less,
// by up to half a frame (a sixth of the target's lateness): the playout then
// runs within half a frame of the due times (the phase of the playback
// against the arrivals is what it happens to be), a little lateness less is
// covered, for less delay on average.
constexpr int64_t kDropMarginNs = 2'000'000;
// A missing packet is waited for only while its due time is this far
// beyond where a drop leaves the playout: a playout just shortened by a
// frame is not stretched again at once.
constexpr int64_t kWaitSlackNs = 5'000'000;
// A playback in pieces: a frame is shortened by a step (2.5 ms) when even
// the smallest excess is over a step, this margin and a sixth of the
// target's lateness (on a jittery link whole frames are dropped first).
constexpr int64_t kStepNs = 2'500'000;
constexpr int64_t kShortenMarginNs = 2'000'000;
// Known frames beyond the target depth that are cut at once.
constexpr size_t kBurstFrames = 5;
// The limit after a missing packet: concealed and rebuilt frames, and the
// kGuardFrames decoded frames after them, may be at most kMaxOverLevel times
// the level of the speech (the loudest of the recent frames, fading by
// kLevelFade a frame; while the guard lasts it may rise only kLevelRise a
// frame, so that a runaway does not lift its own limit); concealment may
// besides grow only by kMaxGrowth a frame.
constexpr size_t kGuardFrames = 20;
constexpr double kMaxGrowth = 1.5;
constexpr double kMaxOverLevel = 1.5;
constexpr double kMinCapRMS = 0.02;
constexpr double kLevelFade = 0.995;
constexpr size_t kFallSamples = 96;  // 2 ms
constexpr double kLevelRise = 1.02;

double FrameRMS(std::span<const int16_t> pcm) {
  if (pcm.empty()) return 0;
  double sum = 0;
  for (int16_t s : pcm) sum += static_cast<double>(s) * static_cast<double>(s);
  return std::sqrt(sum / static_cast<double>(pcm.size())) / 32768.0;
}

int Ahead(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }

}  // namespace

ReceiveStream::ReceiveStream(std::shared_ptr<OpusDecoder> decoder, ReceiveOptions options,
                             std::function<void(std::span<const int16_t>)> onFrame)
    : decoder_(std::move(decoder)), opts_(options), onFrame_(std::move(onFrame)) {}

int64_t ReceiveStream::cushionNs(int64_t nowNs) const {
  // A link that lost packets lately, and whose packets carry FEC data, keeps
  // one frame more: the packet that rebuilds a lost frame is then there when
  // the lost frame's turn comes.
  return lastFEC_ && lastLossNs_ >= 0 && nowNs - lastLossNs_ < kLossMemoryNs ? kFrameNs : 0;
}

void ReceiveStream::updateDepth(int64_t nowNs) {
  const int64_t ns = targetNs_ + cushionNs(nowNs);
  const int64_t frames = std::max<int64_t>(1, (ns + kFrameNs - 1) / kFrameNs);
  counters_.TargetDepth = static_cast<uint32_t>(std::min<int64_t>(frames, kMaxTargetDepth));
}

int64_t ReceiveStream::dropExcessNs() const {
  return kFrameNs + kDropMarginNs - std::min(kFrameNs / 2, targetNs_ / 6);
}

int64_t ReceiveStream::shortenExcessNs() const {
  return kStepNs + kShortenMarginNs + std::min(kFrameNs / 2, targetNs_ / 6);
}

int64_t ReceiveStream::dueNs(uint32_t ts) const {
  return dueAtNs_ + int64_t{static_cast<int32_t>(ts - dueTs_)} * 62'500 / 3;  // 1e9 / 48000 per sample
}

bool ReceiveStream::put(const Packet& h, std::span<const uint8_t> payload, bool audio) {
  if (audio && (payload.size() > kMaxPacketBytes || !OpusDecoder::Decodable(payload))) return false;
  const bool fec = audio && OpusDecoder::HasFEC(payload);
  // Late packets too tell how late packets come.
  const bool learn = audio && opts_.Adapt;
  int64_t due = 0, targetNs = 0;
  double jitterNs = 0;
  if (learn) {
    std::lock_guard tl(targetMu_);
    target_.Arrived(h.Timestamp, h.ArrivalNs);
    due = target_.DueNs(h.Timestamp);
    targetNs = target_.TargetNs();
    jitterNs = target_.JitterNs();
  }
  std::lock_guard lk(mu_);
  if (!started_) {
    started_ = true;
    playSeq_ = h.Sequence;
    highSeq_ = h.Sequence;
  }
  if (learn) {
    dueKnown_ = true;
    dueTs_ = h.Timestamp;
    dueAtNs_ = due;
    targetNs_ = targetNs;
    counters_.TargetMs = static_cast<double>(targetNs) / 1e6;
    counters_.JitterMs = jitterNs / 1e6;
    updateDepth(h.ArrivalNs);
  }
  int d = Ahead(h.Sequence, playSeq_);
  if (d < 0) {
    // Its frame was played or given up already.
    if (audio) ++counters_.LateDropped;
    return false;
  }
  if (d >= static_cast<int>(kWindowFrames)) {
    // Far ahead of the playout (a long gap): start again from this packet.
    counters_.Lost += static_cast<uint64_t>(d) - buffered_;
    for (Slot& s : slots_) s.full = false;
    buffered_ = 0;
    playSeq_ = highSeq_ = h.Sequence;
    d = 0;
  }
  if (has(h.Sequence)) {
    if (audio) ++counters_.LateDropped;  // a duplicate
    return false;
  }
  if (Ahead(h.Sequence, highSeq_) > 0) highSeq_ = h.Sequence;
  Slot& s = slot(h.Sequence);
  s.full = true;
  s.audio = audio;
  s.fec = fec;
  s.seq = h.Sequence;
  s.ts = h.Timestamp;
  s.arrivalNs = h.ArrivalNs;
  s.size = payload.size();
  std::copy(payload.begin(), payload.end(), s.data.begin());
  if (audio) ++buffered_;
  return true;
}

bool ReceiveStream::Push(const Packet& h, std::span<const uint8_t> payload) { return put(h, payload, true); }

bool ReceiveStream::PushUnordered(std::span<const uint8_t> payload, int64_t arrivalNs) {
  uint16_t seq;
  {
    std::lock_guard lk(mu_);
    seq = started_ ? static_cast<uint16_t>(highSeq_ + 1) : 0;
  }
  return put({.Sequence = seq, .Timestamp = uint32_t{seq} * kFrameSamples, .ArrivalNs = arrivalNs}, payload, true);
}

void ReceiveStream::Skip(const Packet& h) { put(h, {}, false); }

size_t ReceiveStream::ReceiveUnordered(std::span<const uint8_t> payload, std::span<int16_t> out) {
  auto n = decoder_->DecodeInto(payload, out);
  return n ? *n : 0;
}

ReceiveStream::Step ReceiveStream::next(int64_t nowNs, size_t piece) {
  Step st;
  if (!started_) return st;
  // Places of control messages are passed over.
  while (has(playSeq_) && !slot(playSeq_).audio) {
    slot(playSeq_).full = false;
    ++playSeq_;
  }
  const int ahead = Ahead(highSeq_, playSeq_);
  size_t known = ahead >= 0 ? static_cast<size_t>(ahead) + 1 : 0;  // frames from playSeq_ to the newest
  const int64_t cushion = cushionNs(nowNs);
  if (opts_.Adapt) updateDepth(nowNs);

  if (opts_.Adapt && known > counters_.TargetDepth + kBurstFrames) {
    // A burst after a stall: play from near its end, keeping the cushion
    // (the packets still to come are the link's pace again).
    const size_t keep = 1 + static_cast<size_t>(cushion / kFrameNs);
    while (known > keep) {
      if (has(playSeq_)) {
        slot(playSeq_).full = false;
        if (slot(playSeq_).audio) {
          --buffered_;
          ++counters_.LateDropped;
        }
      } else {
        ++counters_.Lost;
      }
      ++playSeq_;
      --known;
    }
    minExcessNs_[0] = minExcessNs_[1] = INT64_MAX;
    waitCount_ = 0;
    while (has(playSeq_) && !slot(playSeq_).audio) {
      slot(playSeq_).full = false;
      ++playSeq_;
      --known;
    }
  }

  if (has(playSeq_)) {
    Slot& s = slot(playSeq_);
    const int64_t excess = dueKnown_ ? nowNs - dueNs(s.ts) - cushion : 0;
    const auto following = static_cast<uint16_t>(playSeq_ + 1);
    if (opts_.Adapt && stretchCredit_ > 0 && excess >= dropExcessNs() && has(following) && slot(following).audio) {
      // It came after its due time, while concealment bridged the wait for
      // it (the machine or the link stalled): that concealment stands for
      // it, and the playout goes on from the next packet instead of
      // falling behind by the frames waited.
      --stretchCredit_;
      s.full = false;
      --buffered_;
      ++counters_.LateDropped;
      ++counters_.Lost;
      ++playSeq_;
      return next(nowNs, piece);
    }
    const int64_t wait = std::max<int64_t>(0, nowNs - s.arrivalNs);
    const size_t bin = std::min<size_t>(static_cast<size_t>(wait / kWaitBinNs), kWaitBins - 1);
    ++waits_[bin];
    ++recentWaits_[bin];
    if (++recentCount_ >= kRecentWaitFrames) {
      for (uint64_t& v : recentWaits_) v /= 2;
      recentCount_ = 0;
    }
    if (opts_.Adapt && dueKnown_) {
      minExcessNs_[0] = std::min(minExcessNs_[0], excess);
      if (++waitCount_ >= kWaitPeriod) {
        minExcessNs_[1] = minExcessNs_[0];
        minExcessNs_[0] = INT64_MAX;
        waitCount_ = 0;
      }
    }
    pullPacket_.size = s.size;
    std::copy_n(s.data.begin(), s.size, pullPacket_.data.begin());
    lastFEC_ = s.fec;
    s.full = false;
    --buffered_;
    ++playSeq_;
    concealRun_ = 0;
    stretchCredit_ = 0;
    stretchSamples_ = 0;
    playedAudio_ = true;
    st.action = Action::Decode;
    if (opts_.Adapt && has(playSeq_) && minExcessNs_[1] != INT64_MAX) {
      const int64_t over = std::min(minExcessNs_[0], minExcessNs_[1]);
      if (over >= dropExcessNs()) {
        // The further over, the sooner a loud frame goes too.
        if (overSinceNs_ < 0) overSinceNs_ = nowNs;
        st.mayDrop = true;
        st.mustDrop = nowNs - overSinceNs_ >= std::max(kMinPatienceNs, kOverTargetPatienceNs * kFrameNs / over);
      } else {
        overSinceNs_ = -1;
      }
    }
    if (opts_.Adapt && piece < kMaxDecodedSamples && !st.mayDrop && minExcessNs_[1] != INT64_MAX) {
      // Played in pieces: over by less than a frame is shortened by steps.
      st.mayShorten = std::min(minExcessNs_[0], minExcessNs_[1]) >= shortenExcessNs();
    }
    return st;
  }

  auto stretch = [&] {
    // Concealment while waiting; the frame's turn stays.
    if (!opts_.Conceal || concealRun_ >= kMaxConcealedFrames) return st;
    ++counters_.Stretched;
    ++concealRun_;
    ++stretchCredit_;
    st.action = Action::Conceal;
    return st;
  };

  if (known >= 2) {
    // Missing, with later packets here: wait for it while it is not yet due.
    if (opts_.Adapt && dueKnown_ && concealRun_ < kMaxConcealedFrames) {
      for (uint16_t seq = static_cast<uint16_t>(playSeq_ + 1); Ahead(seq, highSeq_) <= 0; ++seq) {
        if (!has(seq) || !slot(seq).audio) continue;
        const auto ts = static_cast<uint32_t>(slot(seq).ts - static_cast<uint32_t>(Ahead(seq, playSeq_)) * kFrameSamples);
        if (nowNs - dueNs(ts) < dropExcessNs() - kFrameNs - kWaitSlackNs) return stretch();
        break;
      }
    }
    ++counters_.Lost;
    lastLossNs_ = nowNs;
    const uint16_t following = static_cast<uint16_t>(playSeq_ + 1);
    if (opts_.FEC && has(following) && slot(following).audio && slot(following).fec) {
      const Slot& f = slot(following);
      pullPacket_.size = f.size;
      std::copy_n(f.data.begin(), f.size, pullPacket_.data.begin());
      ++counters_.FECRecovered;
      concealRun_ = 0;
      stretchCredit_ = 0;  // the wait bought this frame
      stretchSamples_ = 0;
      st.action = Action::FEC;
    } else if (opts_.Adapt && stretchCredit_ > 0) {
      // The concealment played while waiting for it stands for it: the
      // delay does not grow by the frames that were waited for.
      --stretchCredit_;
      ++playSeq_;
      return next(nowNs, piece);
    } else if (opts_.Conceal && concealRun_ < kMaxConcealedFrames) {
      ++counters_.Concealed;
      ++concealRun_;
      st.action = Action::Conceal;
    } else {
      st.action = Action::Silence;
    }
    ++playSeq_;
    return st;
  }

  // Nothing here: a late packet, or the peer stopped talking.
  if (playedAudio_) {
    if (opts_.Adapt && piece < kMaxDecodedSamples) {
      // Played in pieces: wait a step at a time, so the playout comes after
      // the packet by less than a step rather than by up to a frame. Each
      // frame's worth of steps counts as a stretched frame.
      if (opts_.Conceal && concealRun_ < kMaxConcealedFrames) {
        st.action = Action::Conceal;
        st.samples = std::clamp<size_t>((piece + kConcealStepSamples - 1) / kConcealStepSamples * kConcealStepSamples,
                                        kConcealStepSamples, kMaxDecodedSamples);
        stretchSamples_ += st.samples;
        if (stretchSamples_ >= kMaxDecodedSamples) {
          stretchSamples_ -= kMaxDecodedSamples;
          ++counters_.Stretched;
          ++concealRun_;
          ++stretchCredit_;
        }
        st.waiting = concealRun_ == 0;
      }
    } else {
      stretch();
    }
    if (st.action == Action::Nothing) playedAudio_ = false;
  }
  return st;
}

size_t ReceiveStream::Pull(std::span<int16_t> out, int64_t nowNs) { return Pull(out, nowNs, 0, kMaxDecodedSamples); }

size_t ReceiveStream::Pull(std::span<int16_t> out, int64_t nowNs, size_t heldSamples, size_t wantedSamples) {
  if (out.size() < static_cast<size_t>(kFrameSamples)) return 0;
  // What the caller holds plays first: this audio is heard that much later.
  nowNs += static_cast<int64_t>(std::min<size_t>(heldSamples, kWindowFrames * kMaxDecodedSamples)) * 62'500 / 3;
  const size_t piece = std::min(wantedSamples, kMaxDecodedSamples);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Step st;
    {
      std::lock_guard lk(mu_);
      st = next(nowNs, piece);
    }
    const std::span<const uint8_t> packet(pullPacket_.data.data(), pullPacket_.size);
    Result<size_t> n = size_t{0};
    switch (st.action) {
      case Action::Nothing:
        return 0;
      case Action::Decode:
        n = decoder_->DecodeInto(packet, out);
        break;
      case Action::FEC:
        n = decoder_->DecodeFECInto(packet, out);
        break;
      case Action::Conceal:
        n = decoder_->ConcealInto(out, st.samples);
        break;
      case Action::Silence:
        break;
    }
    size_t got = n ? *n : 0;
    if (got == 0) {
      got = st.action == Action::Conceal ? st.samples : kMaxDecodedSamples;
      std::fill_n(out.begin(), got, int16_t{0});
    }
    std::span<const int16_t> frame = out.first(got);
    if (attempt == 0 && st.mayDrop && (st.mustDrop || FrameRMS(frame) < kQuietRMS)) {
      // Over target: this frame goes, the next one plays in its place.
      std::lock_guard lk(mu_);
      ++counters_.LateDropped;
      for (int64_t& m : minExcessNs_) {
        if (m != INT64_MAX) m -= kFrameNs;
      }
      overSinceNs_ = -1;
      continue;
    }
    if (st.mayShorten && got > kConcealStepSamples && FrameRMS(frame) < kQuietRMS) {
      // Over target by more than a step: its first step goes.
      std::copy(out.begin() + kConcealStepSamples, out.begin() + static_cast<std::ptrdiff_t>(got), out.begin());
      got -= kConcealStepSamples;
      frame = out.first(got);
      std::lock_guard lk(mu_);
      ++counters_.Shortened;
      for (int64_t& m : minExcessNs_) {
        if (m != INT64_MAX) m -= kStepNs;
      }
    }
    limit(out.first(got), st.action, st.waiting);
    if (onFrame_) onFrame_(frame);
    return got;
  }
  return 0;
}

void ReceiveStream::limit(std::span<int16_t> frame, Action how, bool waiting) {
  // After a missing packet the decoder's prediction may run away for a while
  // (several times louder than the speech was, even in decoded frames). The
  // limit holds such frames near the level before; speech that merely rises
  // (a syllable's onset) stays below it and is left alone. The short steps
  // of a wait for a late packet lose nothing and do not start the guard:
  // played in pieces such waits come often, and a guard that never ended
  // would hold the first words after every pause near the faded level.
  const double rms = FrameRMS(frame);
  const bool decoded = how == Action::Decode;
  double gain = 1.0;
  if (!decoded && !waiting) guardFrames_ = kGuardFrames;
  if (guardFrames_ > 0) {
    double cap = levelRMS_ * kMaxOverLevel;
    if (how == Action::Conceal) cap = std::min(cap, lastRMS_ * kMaxGrowth);
    cap = std::max(kMinCapRMS, cap);
    if (rms > cap) gain = cap / rms;
    if (decoded) --guardFrames_;
    if (how != Action::Conceal) levelRMS_ = std::max(levelRMS_ * kLevelFade, std::min(rms * gain, levelRMS_ * kLevelRise));
  } else {
    levelRMS_ = std::max(rms, levelRMS_ * kLevelFade);
  }
  if (gain < 1.0 || lastGain_ < 1.0) {
    // From the previous frame's gain to this one's: across the frame when
    // it rises, within a few milliseconds when it falls (a runaway frame is
    // loud from its start).
    const size_t ramp = gain < lastGain_ ? std::min(kFallSamples, frame.size()) : frame.size();
    const double step = (gain - lastGain_) / static_cast<double>(ramp);
    for (size_t i = 0; i < frame.size(); ++i) {
      const double g = i < ramp ? lastGain_ + step * static_cast<double>(i + 1) : gain;
      frame[i] = static_cast<int16_t>(std::lround(static_cast<double>(frame[i]) * g));
    }
  }
  lastGain_ = gain;
  lastRMS_ = rms * gain;
}

size_t ReceiveStream::PullFrame(std::span<uint8_t> out, size_t heldBytes, size_t wantedBytes) {
  std::array<int16_t, kMaxDecodedSamples> pcm;
  const size_t n = Pull(pcm, NowNanos(), heldBytes / 2, (wantedBytes + 1) / 2);
  const size_t samples = std::min(n, out.size() / 2);
  for (size_t i = 0; i < samples; ++i) {
    const auto u = static_cast<uint16_t>(pcm[i]);
    out[2 * i] = static_cast<uint8_t>(u & 0xff);
    out[2 * i + 1] = static_cast<uint8_t>(u >> 8);
  }
  return samples * 2;
}

size_t ReceiveStream::BufferedFrames() const {
  std::lock_guard lk(mu_);
  return buffered_;
}

ReceiveCounters ReceiveStream::Counters() const {
  std::lock_guard lk(mu_);
  return counters_;
}

WaitHistogram ReceiveStream::Waits() const {
  std::lock_guard lk(mu_);
  return waits_;
}

WaitHistogram ReceiveStream::RecentWaits() const {
  std::lock_guard lk(mu_);
  return recentWaits_;
}

}  // namespace talvox::audio
