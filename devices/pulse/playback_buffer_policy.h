#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace talvox::devices::pulse {

// How much the playback stream asks the server to buffer, in periods of
// 10 ms: one at first, one more after an underflow that cut audio someone
// heard, one less after a long stretch without any underflow. A plain
// class of decisions over times (steady clock, ns) and stream positions
// (bytes written), so the adapter calls it under its server lock and the
// tests drive it without a server.
//
// An underflow counts as heard when the audio the server had to go without
// was audible: what we wrote from the point where it ran dry (the server
// reports that point) over the next kHeardWindowBytes. With playback that
// keeps its timing through an underflow, that is the audio whose head came
// too late and was dropped. Underflows while only silence or comfort noise
// plays, as when a call is being set up and the machine is at its busiest,
// or between the words, leave the buffer as it is: growing then would cost
// latency for the rest of the call and protect nothing. They still count as
// signs of load: they hold off a shrink and make a failed shrink wait longer.
class PlaybackBufferPolicy {
 public:
  static constexpr uint32_t kMaxPeriods = 10;
  // Heard underflows in the first second after a start (the process is busy
  // setting up) and within kRegrowNs of a growth (the server reports one
  // starvation more than once) do not grow the buffer.
  static constexpr int64_t kStartGraceNs = 1'000'000'000;
  static constexpr int64_t kRegrowNs = 200'000'000;
  // A grown buffer gives a period back after kShrinkAfterNs without an
  // underflow, so a passing load does not cost latency for the rest of the
  // call. When the server runs dry within kShrinkFailedNs of a shrink, the
  // wait before the next one doubles, up to kMaxShrinkAfterNs: a machine
  // that stays busy keeps its larger buffer instead of a gap every so often.
  static constexpr int64_t kShrinkAfterNs = 20'000'000'000;
  static constexpr int64_t kShrinkFailedNs = 5'000'000'000;
  static constexpr int64_t kMaxShrinkAfterNs = 640'000'000'000;
  // 10 ms of 48 kHz 16-bit mono: the server runs dry for a few ms at most
  // before the late audio comes.
  static constexpr int64_t kHeardWindowBytes = 960;
  // A block whose largest sample reaches this (about -40 dBFS) is audible;
  // comfort noise and the codec's idle hiss stay below it.
  static constexpr int kAudiblePeak = 328;

  uint32_t Periods() const { return periods_; }
  // Underflows that cut audible audio, since construction.
  uint64_t HeardUnderflows() const { return heard_; }

  // The stream (re)starts playing: the start's grace runs from here, and
  // what was written before no longer counts.
  void Started(int64_t nowNs);
  // `bytes` were handed to the server; `audible` says whether any of them
  // is (a block's peak of at least kAudiblePeak). Returns the new number of
  // periods when the buffer grows.
  std::optional<uint32_t> Wrote(std::size_t bytes, bool audible);
  // The server ran dry `behindBytes` before the end of what was written so
  // far (0 when it ran dry at the end, or when the point is not known: then
  // what is written next decides). Returns the new number of periods when
  // the buffer grows.
  std::optional<uint32_t> Underflow(int64_t nowNs, int64_t behindBytes);
  // The server asks for data. Returns the new number of periods when the
  // buffer shrinks.
  std::optional<uint32_t> Requested(int64_t nowNs);

 private:
  std::optional<uint32_t> heardAt(int64_t underflowNs);

  static constexpr int64_t kLongAgo = -(int64_t{1} << 62);

  uint32_t periods_ = 1;
  uint64_t heard_ = 0;
  int64_t startedNs_ = 0;
  // Times of the last growth, shrink (0: none since the last underflow) and
  // underflow, and the wait before a shrink.
  int64_t grownNs_ = kLongAgo;
  int64_t shrunkNs_ = 0;
  int64_t underflowNs_ = 0;
  int64_t shrinkAfterNs_ = kShrinkAfterNs;
  // Stream positions in bytes: written so far, and the latest audible
  // stretches [start, end) (contiguous audible writes merge; the oldest is
  // overwritten), enough to look back over what the server still held.
  bool audibleWithin(int64_t from, int64_t to) const;
  int64_t written_ = 0;
  static constexpr std::size_t kStretches = 16;
  struct Stretch {
    int64_t start = 0, end = 0;
  };
  std::array<Stretch, kStretches> audible_{};
  std::size_t newest_ = 0;  // index of the newest stretch
  // An underflow whose window [pendingFrom_, pendingTo_) was not all written
  // yet waits for the writes that cover it.
  bool pending_ = false;
  int64_t pendingFrom_ = 0;
  int64_t pendingTo_ = 0;
  int64_t pendingNs_ = 0;
};

}  // namespace talvox::devices::pulse
