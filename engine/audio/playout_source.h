#pragma once

// Audio of one peer that is made when the playback asks for it, rather than
// queued ahead (see Mixer::SetStreamSource).

#include <cstddef>
#include <cstdint>
#include <span>

namespace talvox::audio {

class PlayoutSource {
 public:
  virtual ~PlayoutSource() = default;

  // The peer's next audio as 16-bit little-endian samples into `out` (at
  // least kFrameBytes bytes); returns the bytes written, at most kFrameBytes,
  // or 0 when there is nothing to play. `heldBytes` is what the caller still
  // holds of this peer to play before it (the source's audio is heard that
  // much later); `wantedBytes` is what the caller lacks for the block it is
  // making. A source gives a whole frame when it has one; it may give less
  // (the caller asks again while it lacks audio), e.g. a short wait for a
  // packet that is not there yet, or a frame shortened to bring the delay
  // down. Called by the
  // playback thread: must not allocate or wait for slow work of other
  // threads.
  virtual size_t PullFrame(std::span<uint8_t> out, size_t heldBytes, size_t wantedBytes) = 0;

  // Frames waiting to be played; any thread.
  virtual size_t BufferedFrames() const = 0;
};

}  // namespace talvox::audio
