#include "engine/audio/opus_decoder.h"

#include <opus.h>

#include <climits>

#include "engine/audio/level.h"

namespace talvox::audio {
namespace {

Error OpusError(int code) { return Error(std::string("opus: ") + opus_strerror(code)); }

}  // namespace

OpusDecoder::~OpusDecoder() {
  if (dec != nullptr) opus_decoder_destroy(dec);
}

Result<std::unique_ptr<OpusDecoder>> NewOpusDecoder() {
  int err = OPUS_OK;
  ::OpusDecoder* dec = opus_decoder_create(kSampleRate, kChannels, &err);
  if (err != OPUS_OK || dec == nullptr) {
    if (dec != nullptr) opus_decoder_destroy(dec);
    return FailWrap("creating opus decoder", OpusError(err != OPUS_OK ? err : OPUS_ALLOC_FAIL));
  }
  return std::unique_ptr<OpusDecoder>(new OpusDecoder(dec));
}

Result<size_t> OpusDecoder::DecodeInto(std::span<const uint8_t> packet, std::span<int16_t> out) {
  if (packet.empty()) return FailWrap("decoding opus", Error("empty packet"));
  if (out.size() < kMaxDecodedSamples) return FailWrap("decoding opus", Error("output buffer too small"));
  if (packet.size() > static_cast<size_t>(INT_MAX)) return FailWrap("decoding opus", OpusError(OPUS_INVALID_PACKET));
  const int n = opus_decode(dec, packet.data(), static_cast<opus_int32>(packet.size()), out.data(),
                            static_cast<int>(kMaxDecodedSamples), 0);
  if (n < 0) return FailWrap("decoding opus", OpusError(n));
  return static_cast<size_t>(n);
}

Result<std::vector<int16_t>> OpusDecoder::Decode(std::span<const uint8_t> packet) {
  std::vector<int16_t> pcm(kMaxDecodedSamples);
  auto n = DecodeInto(packet, pcm);
  if (!n) return std::unexpected(n.error());
  pcm.resize(*n);
  return pcm;
}

}  // namespace talvox::audio
