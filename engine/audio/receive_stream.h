#pragma once

// What one remote peer's packets become before they reach the playout queue.
//
// Packets arrive in arrival order with their RTP sequence number and time
// stamp. A ReceiveStream
// - fills missing frames: the frame just before an arrived packet is rebuilt
//   from that packet's in-band FEC data when it has some, every other missing
//   frame is decoded with Opus loss concealment (several in a row fade out as
//   the codec does); a gap longer than kMaxConcealedFrames is left as it is;
// - drops a packet that comes after its frame was already filled or played
//   (late or reordered beyond the queue);
// - estimates the interarrival jitter (RFC 3550: J += (|D| - J) / 16, D the
//   change of transit time) and derives a target queue depth from it, never
//   below one frame;
// - keeps the queue near that target: when it stays above target + 1 frame it
//   drops frames, quiet ones first (a loud one only after the queue has been
//   over for a second), and when a packet finds the queue empty while the
//   target is above one frame it puts concealment in front of it, so the
//   queue holds the target again. A loss in the last 5 s keeps the target at
//   two frames or more, so the frames filling a gap arrive before their turn.
//   On a clean link the target stays at one frame and nothing is added: the
//   playout delay does not grow.
//
// One peer's receive thread owns it; only Counters may be called from other
// threads. Receive does not allocate.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/audio/opus_decoder.h"

namespace talvox::audio {

// Counters of one stream.
struct ReceiveCounters {
  uint64_t Concealed = 0;     // frames decoded with loss concealment
  uint64_t FECRecovered = 0;  // frames rebuilt from the next packet's FEC data
  uint64_t LateDropped = 0;   // packets too late, and frames dropped to shorten the queue
  uint64_t Lost = 0;          // frames missing by sequence number (concealed or not)
  uint32_t TargetDepth = 1;   // frames
  double JitterMs = 0;        // RFC 3550 interarrival jitter

  bool operator==(const ReceiveCounters&) const = default;
};

// What a ReceiveStream does; all on by default. Off gives the plain behaviour:
// decode every packet as it comes, nothing filled, dropped or added.
struct ReceiveOptions {
  bool Conceal = true;  // loss concealment of missing frames
  bool FEC = true;      // rebuild the frame before a packet from its FEC data
  bool Adapt = true;    // target depth: shorten or refill the queue
};

inline constexpr size_t kMaxConcealedFrames = 5;
inline constexpr uint32_t kMaxTargetDepth = 6;
// Frames one Receive call may hand out (concealment before the packet's own).
inline constexpr size_t kMaxReceiveFrames = kMaxConcealedFrames + kMaxTargetDepth + 1;

class ReceiveStream {
 public:
  explicit ReceiveStream(std::shared_ptr<OpusDecoder> decoder, ReceiveOptions options = {});

  // Header of a received RTP packet.
  struct Packet {
    uint16_t Sequence = 0;
    uint32_t Timestamp = 0;   // RTP time stamp, 48 kHz
    int64_t ArrivalNs = 0;
  };

  // One packet. `queuedFrames` is the playout queue's depth before this
  // packet. Writes the 20 ms frames to queue, oldest first, into `out`
  // (kMaxReceiveFrames * kFrameSamples samples or more) and returns the number
  // of samples written: 0 when the packet is dropped or cannot be decoded.
  size_t Receive(const Packet& header, std::span<const uint8_t> payload, size_t queuedFrames,
                 std::span<int16_t> out);

  // A packet of the stream that holds no audio (a probe control message):
  // its sequence number is taken, so it is not mistaken for a loss.
  void Skip(const Packet& header);

  // A packet without an RTP header (nothing to order it by): decoded as is.
  size_t ReceiveUnordered(std::span<const uint8_t> payload, std::span<int16_t> out);

  // A snapshot; any thread.
  ReceiveCounters Counters() const;
  const OpusDecoder* Decoder() const { return decoder_.get(); }

 private:
  size_t receive(const Packet& h, std::span<const uint8_t> payload, size_t queuedFrames,
                 std::span<int16_t> out);
  size_t conceal(std::span<int16_t> out);
  void updateJitter(const Packet& h);
  void publish();

  std::shared_ptr<OpusDecoder> decoder_;
  ReceiveOptions opts_;
  ReceiveCounters counters_;  // the receive thread's own
  // What Counters reads, copied from counters_ after every packet.
  std::atomic<uint64_t> concealed_{0}, fecRecovered_{0}, lateDropped_{0}, lost_{0};
  std::atomic<uint32_t> targetDepth_{1};
  std::atomic<double> jitterMs_{0};
  bool started_ = false;
  uint16_t nextSeq_ = 0;
  bool haveTransit_ = false;
  int64_t lastTransitNs_ = 0;
  double jitterNs_ = 0;
  int64_t overSinceNs_ = -1;
  int64_t lastLossNs_ = -1;   // arrival of the last packet after a gap, or -1  // when the queue went above target + 1, or -1
};

}  // namespace talvox::audio
