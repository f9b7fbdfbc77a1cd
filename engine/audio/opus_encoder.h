#pragma once

// Opus encoder for the outgoing voice: 48 kHz mono, voice-over-IP
// application, 32000 bit/s, one 20 ms frame per call, packets of at most
// 1024 bytes, in-band FEC on (it carries data only while the expected loss is
// above 0). All other settings are libopus's defaults.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/error.h"

struct OpusEncoder;  // libopus's state

namespace talvox::audio {

inline constexpr int kOpusBitrate = 32000;
inline constexpr size_t kMaxPacketBytes = 1024;
inline constexpr int kMaxExpectedLoss = 20;
// The expected loss the engine asks for at least, from the first packet on:
// FEC data costs a few kbit/s, and without it the first losses of a call
// (before any far end has reported) could only be concealed.
inline constexpr int kMinExpectedLoss = 5;

class OpusEncoder {
 public:
  ~OpusEncoder();
  OpusEncoder(const OpusEncoder&) = delete;
  OpusEncoder& operator=(const OpusEncoder&) = delete;

  // Encodes the whole array as one Opus frame (960 samples for 20 ms).
  // Errors: "encoding opus: …" ("opus: " and libopus's description inside,
  // or "empty frame" for an empty array, refused before libopus is asked).
  Result<std::vector<uint8_t>> Encode(std::span<const int16_t> pcm);

  // The same into a caller's buffer of at least kMaxPacketBytes bytes, for
  // the capture thread that must not allocate: returns the packet length.
  Result<size_t> EncodeInto(std::span<const int16_t> pcm, std::span<uint8_t> out);

  // The packet loss the far ends see, in percent, clamped to 0..kMaxExpectedLoss:
  // the encoder spends that much on FEC data for the frame before each packet.
  // Not concurrently with EncodeInto.
  void SetExpectedLoss(int percent);
  int ExpectedLoss() const;
  // In-band FEC on or off (on after NewOpusEncoder).
  void SetFEC(bool on);

 private:
  friend Result<std::unique_ptr<OpusEncoder>> NewOpusEncoder();
  explicit OpusEncoder(::OpusEncoder* state) : enc(state) {}

  ::OpusEncoder* enc;
};

// Creates an encoder with the settings above. Errors: "creating opus
// encoder: …", "setting opus bitrate: …", "setting opus fec: …".
[[nodiscard]] Result<std::unique_ptr<OpusEncoder>> NewOpusEncoder();

}  // namespace talvox::audio
