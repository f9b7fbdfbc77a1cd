#pragma once

// The playout side of the room: one StreamBuffer per remote peer, per-peer
// mute flags and gains, and the mix the playback device pulls every 20 ms.
//
// Locking: a reader-writer lock guards the maps, held for no more than a
// lookup or an insertion (never across a device or network call); each
// buffer is a lock-free ring with one writer (the peer's receive thread, or
// the mix pulling from the peer's source) and one reader (the mix). Writers
// look their buffer up under the read lock and write after releasing it, so
// writers of different peers and a running mix proceed together. Buffers are
// shared-owned: a writer holding a buffer it looked up keeps it alive when
// the stream is removed meanwhile (that audio is lost).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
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
  Mixer() = default;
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
  // given size it does not allocate: for the playback callback.
  void MixInto(std::span<uint8_t> out);

  // Queued whole frames (count / 1920, plus the frames its source holds);
  // 0 when the peer has no stream.
  int PeerQueueDepth(std::string_view peerID) const;
  // CalculateRMS of the peer's last write; 0 when the peer has no stream.
  double PeerLevel(std::string_view peerID) const;
  // The level of every stream whose level is above 0.
  std::map<std::string, double> PeerLevels() const;

 private:
  std::shared_ptr<StreamBuffer> lookup(std::string_view peerID) const;

  mutable std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<StreamBuffer>, std::less<>> streams;
  std::map<std::string, bool, std::less<>> muted;
  std::map<std::string, double, std::less<>> gains;
  std::map<std::string, std::shared_ptr<PlayoutSource>, std::less<>> sources;
};

// A mixer with no streams, flags or gains.
[[nodiscard]] std::unique_ptr<Mixer> NewMixer();

}  // namespace talvox::audio
