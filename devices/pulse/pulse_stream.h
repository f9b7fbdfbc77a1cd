#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "devices/pulse/playback_buffer_policy.h"
#include "engine/error.h"

struct pa_stream;

namespace talvox::devices::pulse {

class PulseContext;

// One mono 48 kHz signed 16-bit stream on a connection of its own, created
// corked. Internal to the device adapters: PulseInput and PulseOutput run
// their re-chunking threads around it.
class PulseStream {
 public:
  enum class Direction { kCapture, kPlayback };

  // Called on the mainloop thread with the mainloop lock held; they must be
  // short and must not call back into the stream.
  struct Hooks {
    // Capture: bytes the server delivered (whole samples).
    std::function<void(std::span<const uint8_t>)> OnData;
    // Playback: the server asks for more data.
    std::function<void()> OnWritable;
    // The stream or the connection failed for good.
    std::function<void()> OnFailed;
    // The server's latency for the stream in nanoseconds, from its timing
    // information, given with every OnData (capture: how long ago the newest
    // delivered sample was captured) and every request for data (playback:
    // how long until a sample written now is played).
    std::function<void(int64_t)> OnLatency;
  };

  // Connects to the server and the stream to the named device, or to the
  // default device (which the server may move later) when device is none.
  // Errors: "initializing audio context: …" when the server cannot be
  // reached, "initializing capture device: …" / "initializing playback
  // device: …" when the stream cannot be set up, with the server's own text.
  static Result<std::unique_ptr<PulseStream>> Open(Direction direction,
                                                   const std::optional<std::string>& device,
                                                   Hooks hooks);

  ~PulseStream();
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  // Corks (pauses) or uncorks the stream, waiting a bounded time for the
  // server's answer.
  Status SetCorked(bool corked);

  // Playback: drops whatever the server still holds for playing.
  void Flush();

  // Playback: bytes the server accepts now; 0 when the stream is not ready.
  std::size_t WritableSize();
  // Playback: appends data to the stream; `audible` says whether it holds
  // anything louder than silence or comfort noise (see PlaybackBufferPolicy).
  Status Write(std::span<const uint8_t> data, bool audible);

  // Playback: how often the server ran dry, and how often of those it cut
  // audible audio. After each heard one the stream asks for one period
  // (10 ms) more of buffering, up to PlaybackBufferPolicy::kMaxPeriods, so a
  // machine too busy for the shortest latency keeps playing smoothly; after
  // a long stretch without running dry it gives a period back.
  uint64_t Underflows() const { return underflows_.load(); }
  uint64_t HeardUnderflows() const { return heardUnderflows_.load(); }

 private:
  PulseStream() = default;
  struct Callbacks;
  // Playback, with the mainloop lock held: asks the server for `periods` of
  // buffering when the policy says so.
  void resize(std::optional<uint32_t> periods);

  Direction direction_ = Direction::kCapture;
  Hooks hooks_;
  std::unique_ptr<PulseContext> ctx_;
  ::pa_stream* stream_ = nullptr;
  std::atomic<uint64_t> underflows_{0};
  std::atomic<uint64_t> heardUnderflows_{0};
  PlaybackBufferPolicy policy_;  // under the mainloop lock
};

}  // namespace talvox::devices::pulse
