#pragma once

// Opus decoder for one remote peer: 48 kHz mono, a 960-sample output buffer;
// loss concealment and in-band FEC on request (ConcealInto, DecodeFECInto).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/error.h"

struct OpusDecoder;  // libopus's state

namespace talvox::audio {

inline constexpr size_t kMaxDecodedSamples = 960;
// The shortest concealment libopus makes: 2.5 ms.
inline constexpr size_t kConcealStepSamples = 120;

class OpusDecoder {
 public:
  ~OpusDecoder();
  OpusDecoder(const OpusDecoder&) = delete;
  OpusDecoder& operator=(const OpusDecoder&) = delete;

  // Decodes one packet into at most 960 samples (960 for a 20 ms packet).
  // A packet holding more than 960 samples fails. Errors: "decoding opus: …"
  // ("opus: " and libopus's description inside, or "empty packet" for an
  // empty packet, refused before libopus is asked: nothing is concealed).
  Result<std::vector<int16_t>> Decode(std::span<const uint8_t> packet);

  // The same into a caller's buffer of at least kMaxDecodedSamples samples,
  // for the receive thread that must not allocate: returns the sample count.
  Result<size_t> DecodeInto(std::span<const uint8_t> packet, std::span<int16_t> out);
  // One 20 ms frame of loss concealment (libopus decoding "no data"): an
  // extrapolation of the last frames that fades out over consecutive calls.
  Result<size_t> ConcealInto(std::span<int16_t> out);
  // The same for `samples` samples, a multiple of kConcealStepSamples from
  // one step to a frame (a short wait of the playout for a packet).
  Result<size_t> ConcealInto(std::span<int16_t> out, size_t samples);
  // The 20 ms frame before `packet`, rebuilt from the packet's in-band FEC
  // data (concealment when it has none). Decode `packet` itself afterwards.
  Result<size_t> DecodeFECInto(std::span<const uint8_t> packet, std::span<int16_t> out);

  // Whether a packet carries in-band FEC data for the frame before it (the
  // SILK layer's LBRR flag; CELT-only packets have none). False for packets
  // that do not parse.
  static bool HasFEC(std::span<const uint8_t> packet);
  // Whether a packet parses and holds 1..960 samples (what DecodeInto takes).
  static bool Decodable(std::span<const uint8_t> packet);

 private:
  friend Result<std::unique_ptr<OpusDecoder>> NewOpusDecoder();
  explicit OpusDecoder(::OpusDecoder* state) : dec(state) {}

  ::OpusDecoder* dec;
};

// Creates a decoder at 48 kHz mono. Error: "creating opus decoder: …".
[[nodiscard]] Result<std::unique_ptr<OpusDecoder>> NewOpusDecoder();

}  // namespace talvox::audio
