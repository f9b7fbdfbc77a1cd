#pragma once

// One remote peer's packets on their way to the speakers: a reorder window
// keyed by RTP sequence number, filled by the peer's receive thread, and
// decoded by the playback thread when the mix needs the peer's next frame.
//
// When the playback asks for a frame (Pull):
// - the next packet in sequence is there: it is decoded and played;
// - it is missing but later packets are there: while the frame is well
//   before the time its packet is due (see below), the wait is bridged with
//   concealment; after that it is given up: rebuilt from the next packet's
//   in-band FEC data when that has some, else decoded with Opus loss
//   concealment (several in a row fade out as the codec does);
// - nothing is there at all (a late packet, or the peer stopped talking):
//   up to kMaxConcealedFrames frames of concealment stretch the playout
//   while it waits, then nothing is played until packets come again. The
//   packet that then arrives is played: a late packet is not lost, it only
//   makes the playout delay a frame longer.
// A packet arriving after its frame was played or given up is dropped. For
// a few frames after a missing packet the level is held near what it was
// before (the decoder's prediction may run away after a loss).
//
// The playout delay follows the link. A PlayoutTarget learns from every
// packet's arrival how late packets come (the 95th percentile of the last
// seconds' lateness, rising at once and falling slowly) and so when each
// packet is due at the latest. A link that lost packets lately, whose
// packets carry FEC data, keeps a frame more (the packet that rebuilds a
// lost frame is then there when the lost frame's turn comes). Every played
// packet's excess is measured: how long after its due time (plus that
// frame) it is played. When even the smallest excess of the last half
// second or second is a frame or more (on a jittery link somewhat less), a
// frame is dropped, a quiet one first (a loud one only after a while over,
// the sooner the further over), so the delay comes back to within a frame
// of the target. Concealment that bridged a wait stands for the frames it
// waited for: a frame then given up, or a packet that came past its due
// time while the next one is there too, takes no time of its own. A burst
// far above the target (after a stall) is cut at once. On a clean link the
// target stays near zero: nothing is stretched or dropped and the delay
// stays what it was.
//
// Threads: Push/Skip/PushUnordered from the peer's receive thread, Pull from
// the playback thread, the rest from any thread. A short lock guards the
// window; decoding happens outside it, on the playback thread alone. Nothing
// allocates after construction.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "engine/audio/opus_decoder.h"
#include "engine/audio/opus_encoder.h"
#include "engine/audio/playout_source.h"
#include "engine/audio/playout_target.h"

namespace talvox::audio {

// Counters of one stream.
struct ReceiveCounters {
  uint64_t Concealed = 0;     // frames of missing packets decoded with loss concealment
  uint64_t FECRecovered = 0;  // frames rebuilt from the next packet's FEC data
  uint64_t LateDropped = 0;   // packets too late or duplicate, and frames dropped to shorten the delay
  uint64_t Lost = 0;          // frames given up (concealed, rebuilt or skipped)
  uint64_t Stretched = 0;     // concealment frames played while waiting for a late packet
  uint64_t Shortened = 0;     // quiet frames played a step shorter to bring the delay down
  uint32_t TargetDepth = 1;   // frames: the target's lateness, and the cushion after losses
  double TargetMs = 0;        // the lateness the target covers (beyond the earliest arrival)
  double JitterMs = 0;        // RFC 3550 interarrival jitter

  bool operator==(const ReceiveCounters&) const = default;
};

// What a ReceiveStream does; all on by default. The engine decodes packets
// as they come, without a ReceiveStream window, when all three are off.
struct ReceiveOptions {
  bool Conceal = true;  // loss concealment of missing frames and of waits
  bool FEC = true;      // rebuild a missing frame from the next packet's FEC data
  bool Adapt = true;    // a playout target: wait for late packets, shorten the delay, cut bursts
};

inline constexpr size_t kMaxConcealedFrames = 5;
inline constexpr uint32_t kMaxTargetDepth = 6;
// Packets the window holds ahead of the playout (640 ms).
inline constexpr size_t kWindowFrames = 32;
// Playout waits are counted in bins of this width, the last bin open-ended.
inline constexpr int64_t kWaitBinNs = 5'000'000;
inline constexpr size_t kWaitBins = 100;
using WaitHistogram = std::array<uint64_t, kWaitBins>;
inline constexpr uint64_t kRecentWaitFrames = 500;

class ReceiveStream : public PlayoutSource {
 public:
  // `onFrame` (optional) sees every frame the playback pulls, on its thread.
  explicit ReceiveStream(std::shared_ptr<OpusDecoder> decoder, ReceiveOptions options = {},
                         std::function<void(std::span<const int16_t>)> onFrame = {});

  // Header of a received RTP packet.
  struct Packet {
    uint16_t Sequence = 0;
    uint32_t Timestamp = 0;  // RTP time stamp, 48 kHz
    int64_t ArrivalNs = 0;   // NowNanos() clock
  };

  // Puts an audio packet into the window. False when it is dropped: not
  // decodable or too large, a duplicate, or later than its turn to play.
  bool Push(const Packet& header, std::span<const uint8_t> payload);
  // A packet without an RTP header: it takes the next sequence number.
  bool PushUnordered(std::span<const uint8_t> payload, int64_t arrivalNs);
  // A packet of the stream that holds no audio (a probe control message):
  // its sequence number is taken, so it is not mistaken for a loss.
  void Skip(const Packet& header);

  // The next 20 ms frame at time `nowNs` into `out` (at least kFrameSamples):
  // returns the samples written, kFrameSamples or 0 (nothing to play).
  size_t Pull(std::span<int16_t> out, int64_t nowNs);
  // The same for a playback that plays in pieces shorter than a frame: the
  // caller holds `heldSamples` of this stream to play first and lacks
  // `wantedSamples` for its piece. With fewer than a frame wanted (and the
  // playout target on), the playout follows the arrivals in 2.5 ms steps
  // instead of whole frames:
  // - nothing here to play: only the wanted samples (rounded up to a step)
  //   are concealed while the packet is waited for, so a packet that comes
  //   a little after its turn delays the playout by about that much, not by
  //   a frame (each frame's worth of such steps counts as a stretched frame);
  // - when even the smallest excess over the due times of the last half
  //   second or second is more than a step and a margin, a quiet frame is
  //   played a step shorter (its first 2.5 ms go).
  // Returns the samples written: kFrameSamples, a whole number of steps, or
  // 0 (nothing to play).
  size_t Pull(std::span<int16_t> out, int64_t nowNs, size_t heldSamples, size_t wantedSamples);
  // PlayoutSource: Pull at NowNanos(), as little-endian bytes.
  size_t PullFrame(std::span<uint8_t> out, size_t heldBytes, size_t wantedBytes) override;
  // Packets in the window.
  size_t BufferedFrames() const override;

  // Decodes a packet at once, outside the window (for a stream with every
  // option off, whose receive thread is then the decoder's only user).
  size_t ReceiveUnordered(std::span<const uint8_t> payload, std::span<int16_t> out);

  ReceiveCounters Counters() const;
  // How long each played packet waited in the window, counted per bin.
  WaitHistogram Waits() const;
  // The same for the recent packets: the counts are halved every
  // kRecentWaitFrames played packets (so they weigh the last ~20 s most).
  WaitHistogram RecentWaits() const;
  const OpusDecoder* Decoder() const { return decoder_.get(); }

 private:
  struct Slot {
    bool full = false;
    bool audio = false;  // false: a control message's place
    bool fec = false;    // carries FEC data of the frame before
    uint16_t seq = 0;
    uint32_t ts = 0;
    int64_t arrivalNs = 0;
    size_t size = 0;
    std::array<uint8_t, kMaxPacketBytes> data{};
  };
  enum class Action { Nothing, Decode, FEC, Conceal, Silence };
  struct Step {
    Action action = Action::Nothing;
    bool mayDrop = false;  // the queue is over target: a quiet frame may go
    bool mustDrop = false;
    bool mayShorten = false;  // over target by less: a quiet frame may be shortened
    size_t samples = kMaxDecodedSamples;  // of a concealment
    // A concealment step while a late packet is awaited, under a frame in
    // all since the last decoded one: no loss, so the level guard stays off.
    bool waiting = false;
  };

  bool put(const Packet& h, std::span<const uint8_t> payload, bool audio);
  // Under mu_; `piece`: samples wanted when the playback plays in pieces
  // shorter than a frame, else kMaxDecodedSamples.
  Step next(int64_t nowNs, size_t piece);
  int64_t cushionNs(int64_t nowNs) const;
  void updateDepth(int64_t nowNs);
  int64_t dueNs(uint32_t ts) const;
  int64_t dropExcessNs() const;
  int64_t shortenExcessNs() const;
  Slot& slot(uint16_t seq) { return slots_[seq % kWindowFrames]; }
  const Slot& slot(uint16_t seq) const { return slots_[seq % kWindowFrames]; }
  bool has(uint16_t seq) const {
    const Slot& s = slot(seq);
    return s.full && s.seq == seq;
  }

  std::shared_ptr<OpusDecoder> decoder_;
  const ReceiveOptions opts_;
  std::function<void(std::span<const int16_t>)> onFrame_;

  mutable std::mutex mu_;  // everything below but pullPacket_
  std::array<Slot, kWindowFrames> slots_{};
  ReceiveCounters counters_;
  WaitHistogram waits_{};
  WaitHistogram recentWaits_{};
  uint64_t recentCount_ = 0;
  bool started_ = false;
  uint16_t playSeq_ = 0;  // the next frame to play
  uint16_t highSeq_ = 0;  // the newest sequence number seen
  size_t buffered_ = 0;   // audio packets in the window
  size_t concealRun_ = 0;  // concealment frames in a row
  size_t stretchCredit_ = 0;  // frames stretched since the last packet played
  size_t stretchSamples_ = 0;  // short waits since then, not yet a whole frame
  bool playedAudio_ = false;  // a frame was played since the last silence
  // The target, as of the newest packet: when a packet of time stamp
  // dueTs_ is due, and the lateness it covers.
  bool dueKnown_ = false;
  uint32_t dueTs_ = 0;
  int64_t dueAtNs_ = 0;
  int64_t targetNs_ = 0;
  int64_t lastLossNs_ = -1;  // when a frame was last given up
  bool lastFEC_ = false;     // the last played packet carried FEC data
  // The smallest excess of played packets in the current and the previous
  // period of kWaitPeriod frames; a drop shortens both by a frame.
  int64_t minExcessNs_[2] = {INT64_MAX, INT64_MAX};
  size_t waitCount_ = 0;
  int64_t overSinceNs_ = -1;
  // The receive thread's (its own lock only in case another thread pushes
  // too; the playback thread never takes it).
  std::mutex targetMu_;
  PlayoutTarget target_;
  // The playback thread's own: the packet being decoded, and the level
  // limit after a missing packet.
  void limit(std::span<int16_t> frame, Action how, bool waiting);
  Slot pullPacket_;
  size_t guardFrames_ = 0;
  double levelRMS_ = 0, lastRMS_ = 0, lastGain_ = 1.0;
};

}  // namespace talvox::audio
