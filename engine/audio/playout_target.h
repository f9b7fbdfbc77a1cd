#pragma once

// How late one peer's packets arrive, and how long its playout should be
// able to wait for them.
//
// Every packet's transit (arrival minus its RTP time stamp, up to a
// constant) goes into a ring of the last kLatenessWindow packets. A packet's
// lateness is its transit minus the smallest transit in the ring (the
// earliest any packet arrived); the target covers the kLatenessQuantile of
// the lateness in the ring. It rises at once when that quantile rises (a
// burst of late packets) and falls only slowly when it falls (by
// 1/kDecayPackets of the difference per packet), never below zero and never
// above kMaxTargetNs. A single late packet moves no quantile: it does not
// raise the target. Packets that a stall released together (each arriving
// within kBunchNs of the one before, and sent after it) count once, by the
// first of them: a stall is one late arrival, not a burst of them.
//
// The sender's time stamps advance per packet, not with its clock: after it
// was silent for a while, its next packet looks that much later than the
// ones before. A packet that comes after a pause in the arrivals and is
// later than the one before by kTalkSpurtNs or more starts a new talk spurt:
// the transits are then counted from it as if it had come on time, unless
// the packets after it catch up by half of that (then it ended a stall, and
// its lateness counts). A shorter silence counts as lateness: the target
// then covers it (it stays below kMaxTargetNs), and the packets that follow
// it are played as they come.
//
// Not thread-safe: one thread feeds it (the peer's receive thread).
// Nothing allocates.

#include <array>
#include <cstddef>
#include <cstdint>

namespace talvox::audio {

inline constexpr size_t kLatenessWindow = 150;  // packets: the last 3 s
inline constexpr double kLatenessQuantile = 0.95;
inline constexpr size_t kDecayPackets = 100;
inline constexpr int64_t kTalkSpurtNs = 100'000'000;
inline constexpr int64_t kBunchNs = 2'000'000;
inline constexpr int64_t kMaxTargetNs = 120'000'000;

class PlayoutTarget {
 public:
  // A packet of RTP time stamp `timestamp` (48 kHz) arrived at `arrivalNs`.
  void Arrived(uint32_t timestamp, int64_t arrivalNs);

  // Whether any packet arrived yet.
  bool Known() const { return count_ > 0; }
  // The lateness the playout should wait for: ns, from 0 to kMaxTargetNs.
  int64_t TargetNs() const { return targetNs_; }
  // When the packet of RTP time stamp `timestamp` is due at the latest: its
  // earliest arrival plus the target (NowNanos() clock). Valid once Known().
  int64_t DueNs(uint32_t timestamp) const;
  // RFC 3550 interarrival jitter (J += (|D| - J) / 16), ns.
  double JitterNs() const { return jitterNs_; }

 private:
  // The media time of `timestamp`, unwrapped near the newest packet's: ns
  // since the first packet.
  int64_t mediaNs(uint32_t timestamp) const;

  std::array<int64_t, kLatenessWindow> transits_{};  // ring, ns
  std::array<int64_t, kLatenessWindow> scratch_{};
  size_t count_ = 0, next_ = 0;
  bool started_ = false;
  uint32_t lastTs_ = 0;
  int64_t lastMediaSamples_ = 0;  // lastTs_ unwrapped, samples since firstTs_
  int64_t lastArrivalNs_ = 0;
  int64_t lastTransitNs_ = 0;
  int64_t spurtShiftNs_ = 0;  // taken off every transit: the talk spurts' offsets
  // The newest talk spurt, while the packets after it may still show that
  // its first packet ended a stall instead.
  struct Spurt {
    int64_t shiftNs = 0;  // what it added to spurtShiftNs_
    int64_t fromNs = 0;   // its first packet's transit
    size_t index = 0;     // its first packet's place in the ring
    size_t left = 0;      // packets still to look at
  } spurt_;
  int64_t earliestNs_ = 0;    // the smallest transit in the ring
  int64_t dueTransitNs_ = 0;  // earliest + target
  int64_t targetNs_ = 0;
  double jitterNs_ = 0;
};

}  // namespace talvox::audio
