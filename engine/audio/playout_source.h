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

  // The next 20 ms frame as 16-bit little-endian samples into `out` (at
  // least kFrameBytes bytes); returns the bytes written, kFrameBytes, or 0
  // when there is nothing to play. Called by the playback thread: must not
  // allocate or wait for slow work of other threads.
  virtual size_t PullFrame(std::span<uint8_t> out) = 0;

  // Frames waiting to be played; any thread.
  virtual size_t BufferedFrames() const = 0;
};

}  // namespace talvox::audio
