#pragma once

// Opus encoder for the outgoing voice: 48 kHz mono, voice-over-IP
// application, 32000 bit/s, one 20 ms frame per call, packets of at most
// 1024 bytes. All other settings are libopus's defaults.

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

 private:
  friend Result<std::unique_ptr<OpusEncoder>> NewOpusEncoder();
  explicit OpusEncoder(::OpusEncoder* enc) : enc(enc) {}

  ::OpusEncoder* enc;
};

// Creates an encoder with the settings above. Errors: "creating opus
// encoder: …", "setting opus bitrate: …".
[[nodiscard]] Result<std::unique_ptr<OpusEncoder>> NewOpusEncoder();

}  // namespace talvox::audio
