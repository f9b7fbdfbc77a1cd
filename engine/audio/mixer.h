#pragma once

// The playout side of the room: one StreamBuffer per remote peer, per-peer
// mute flags and gains, and the mix the playback device pulls every 20 ms.
//
// The playback thread and the receive threads never wait for the control
// side. The streams, sources and per-peer settings form a table that is
// never changed once published: the control side (AddStream, RemoveStream,
// SetStreamSource, a first mute or gain of a peer) builds a new table under
// its own mutex, publishes it with one pointer swap, waits until every
// reader that may still see the old table has left it, and frees the old
// table itself. So the last reference to a removed buffer or source is
// always dropped on the control thread; Mix, WriteStream and the queries
// only count themselves in and out of a read section (two atomic counters),
// never lock, allocate or free. Mute and gain of a peer already in the table
// are atomics changed in place. Each buffer is a lock-free ring with one
// writer (the peer's receive thread, or the mix pulling from the peer's
// source) and one reader (the mix).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/audio/playout_source.h"
#include "engine/audio/stream_buffer.h"

namespace talvox::audio {

inline constexpr double kMinPeerGain = 0.5;
inline constexpr double kMaxPeerGain = 4.0;

class Mixer {
 public:
  Mixer();
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // A fresh empty buffer for the peer, replacing (and discarding) any
  // buffer it had; its mute flag and gain stay.
  void AddStream(std::string_view peerID);
  // Deletes the peer's buffer, mute flag and gain.
  void RemoveStream(std::string_view peerID);
  // Queues decoded PCM for the peer; dropped when the peer has no stream.
  void WriteStream(std::string_view peerID, std::span<const uint8_t> data);
  // Makes the peer's audio on demand: whenever a mix needs more of the peer
  // than its buffer holds, frames are pulled from `source` into the buffer
  // first (also while the peer is muted, and then discarded). Ignored when
  // the peer has no stream; AddStream and RemoveStream drop it.
  void SetStreamSource(std::string_view peerID, std::shared_ptr<PlayoutSource> source);

  void SetPeerMuted(std::string_view peerID, bool muted);
  bool IsPeerMuted(std::string_view peerID) const;               // false when unset
  // Stores the gain clamped to [0.5, 4.0]; a NaN gain is ignored.
  void SetPeerGain(std::string_view peerID, double gain);
  double PeerGain(std::string_view peerID) const;                // 1.0 when unset

  // One mixed frame of frameCount samples (2 × frameCount bytes): each
  // unmuted stream gives up to that many queued samples (a short stream is
  // padded with silence), scaled by its gain and truncated toward zero, then
  // summed as integers and clamped to 16 bits.
  std::vector<uint8_t> Mix(uint32_t frameCount);
  // The same into the caller's buffer, frameCount = out.size() / 2 (an odd
  // trailing byte is left untouched). After the first call of a thread at a
  // given size it does not allocate: for the playback callback. Returns how
  // many times a stream source gave audio for this mix (0: everything came
  // from what the buffers already held).
  size_t MixInto(std::span<uint8_t> out);

  // Queued whole frames (count / 1920, plus the frames its source holds);
  // 0 when the peer has no stream.
  int PeerQueueDepth(std::string_view peerID) const;
  // CalculateRMS of the peer's last write; 0 when the peer has no stream.
  double PeerLevel(std::string_view peerID) const;
  // The level of every stream whose level is above 0.
  std::map<std::string, double> PeerLevels() const;

 private:
  struct Table;
  class ReadSection;

  // Control side, with controlMu held: swaps `next` in, waits for the
  // readers of the table it replaces, frees that table.
  void publish(std::unique_ptr<Table> next);

  std::mutex controlMu;  // never taken by the mix, the writes or the queries
  std::atomic<Table*> table;
  // Readers count themselves in the counter of the epoch they entered in;
  // publish moves the epoch on and waits for the counter it left to empty.
  mutable std::atomic<uint32_t> epoch{0};
  mutable std::atomic<uint32_t> readers[2] = {0, 0};
};

// A mixer with no streams, flags or gains.
[[nodiscard]] std::unique_ptr<Mixer> NewMixer();

}  // namespace talvox::audio
