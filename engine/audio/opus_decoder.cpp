/*
 * Wraps one libopus decoder state that NewOpusDecoder creates and hands to the private
 * constructor, and that the destructor frees. DecodeInto, ConcealInto and DecodeFECInto all run
 * opus_decode on that one state, so each call advances the decoder's history, and the order of
 * calls matters: to recover a lost frame, call DecodeFECInto on the next packet and then
 * DecodeInto on that same packet. Decode allocates a buffer and delegates to DecodeInto. HasFEC
 * and Decodable read only the packet bytes and need no decoder. Each failure is wrapped with a
 * context string.
 */
#include "engine/audio/opus_decoder.h"

#include <opus.h>

#include <climits>

#include "engine/audio/level.h"

namespace talvox::audio {
namespace {

// Turns a negative libopus return code into an Error holding opus_strerror's text.
Error OpusError(int code) { return Error(std::string("opus: ") + opus_strerror(code)); }

}  // namespace

OpusDecoder::~OpusDecoder() {
  if (dec != nullptr) opus_decoder_destroy(dec);
}

Result<std::unique_ptr<OpusDecoder>> NewOpusDecoder() {
  int err = OPUS_OK;
  ::OpusDecoder* dec = opus_decoder_create(kSampleRate, kChannels, &err);
  // libopus can fail through err or through a null pointer. A null state with err still OK is
  // reported as OPUS_ALLOC_FAIL, so the message never reads as success.
  if (err != OPUS_OK || dec == nullptr) {
    if (dec != nullptr) opus_decoder_destroy(dec);
    return FailWrap("creating opus decoder", OpusError(err != OPUS_OK ? err : OPUS_ALLOC_FAIL));
  }
  return std::unique_ptr<OpusDecoder>(new OpusDecoder(dec));
}

Result<size_t> OpusDecoder::DecodeInto(std::span<const uint8_t> packet, std::span<int16_t> out) {
  if (packet.empty()) return FailWrap("decoding opus", Error("empty packet"));
  // opus_decode is told the buffer holds kMaxDecodedSamples, so a smaller buffer must be refused
  // before libopus could write past its end.
  if (out.size() < kMaxDecodedSamples) return FailWrap("decoding opus", Error("output buffer too small"));
  // The length is cast to opus_int32 below, and a larger value would wrap.
  if (packet.size() > static_cast<size_t>(INT_MAX)) return FailWrap("decoding opus", OpusError(OPUS_INVALID_PACKET));
  const int n = opus_decode(dec, packet.data(), static_cast<opus_int32>(packet.size()), out.data(),
                            static_cast<int>(kMaxDecodedSamples), 0);
  if (n < 0) return FailWrap("decoding opus", OpusError(n));
  return static_cast<size_t>(n);
}

Result<size_t> OpusDecoder::ConcealInto(std::span<int16_t> out) { return ConcealInto(out, kFrameSamples); }

Result<size_t> OpusDecoder::ConcealInto(std::span<int16_t> out, size_t samples) {
  if (out.size() < kMaxDecodedSamples) return FailWrap("concealing opus", Error("output buffer too small"));
  // Accepts a positive multiple of kConcealStepSamples up to kMaxDecodedSamples: 360 passes as
  // three steps, while 100 and 0 fail.
  if (samples == 0 || samples > kMaxDecodedSamples || samples % kConcealStepSamples != 0) {
    return FailWrap("concealing opus", Error("length not a multiple of 2.5 ms up to 20 ms"));
  }
  // A null packet of length 0 makes libopus conceal exactly `samples` per channel, so the caller
  // picks the length.
  const int n = opus_decode(dec, nullptr, 0, out.data(), static_cast<int>(samples), 0);
  if (n < 0) return FailWrap("concealing opus", OpusError(n));
  return static_cast<size_t>(n);
}

Result<size_t> OpusDecoder::DecodeFECInto(std::span<const uint8_t> packet, std::span<int16_t> out) {
  if (packet.empty()) return FailWrap("decoding opus fec", Error("empty packet"));
  if (out.size() < kMaxDecodedSamples) return FailWrap("decoding opus fec", Error("output buffer too small"));
  if (packet.size() > static_cast<size_t>(INT_MAX)) return FailWrap("decoding opus fec", OpusError(OPUS_INVALID_PACKET));
  // The decode_fec flag 1 makes libopus rebuild the previous kFrameSamples frame from this packet;
  // the packet's own audio is not produced here.
  const int n = opus_decode(dec, packet.data(), static_cast<opus_int32>(packet.size()), out.data(),
                            static_cast<int>(kFrameSamples), 1);
  if (n < 0) return FailWrap("decoding opus fec", OpusError(n));
  return static_cast<size_t>(n);
}

bool OpusDecoder::Decodable(std::span<const uint8_t> packet) {
  if (packet.empty() || packet.size() > static_cast<size_t>(INT_MAX)) return false;
  // Returns the packet's total duration in samples, or a negative error. For example, three
  // 960-sample frames give 2880, which is above 960, so the result is false.
  const int n = opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()), kSampleRate);
  return n > 0 && n <= static_cast<int>(kMaxDecodedSamples);
}

bool OpusDecoder::HasFEC(std::span<const uint8_t> packet) {
  if (packet.empty() || packet.size() > static_cast<size_t>(INT_MAX)) return false;
  // The TOC's configuration 0..11 is SILK only, 12..15 hybrid: both start
  // with a SILK layer. 16..31 is CELT only.
  if ((packet[0] >> 3) >= 16) return false;
  // 48 is the most frames an Opus packet can hold, so opus_packet_parse cannot overrun these
  // arrays.
  const unsigned char* frames[48];
  opus_int16 sizes[48];
  const int count = opus_packet_parse(packet.data(), static_cast<opus_int32>(packet.size()), nullptr,
                                      frames, sizes, nullptr);
  // A zero-length first frame has no byte from which to read the flags.
  if (count <= 0 || sizes[0] <= 0) return false;
  // The SILK layer begins with one voice-activity bit per 20 ms frame of the
  // Opus frame, then the LBRR bit; stereo repeats both for the side channel.
  const int spf = opus_packet_get_samples_per_frame(packet.data(), kSampleRate);
  // A 20 ms frame or shorter holds one SILK frame, 40 ms holds two and 60 ms holds three.
  const int silkFrames = spf > 960 ? spf / 960 : 1;
  // After the silkFrames voice-activity bits comes the LBRR bit. With one SILK frame that is bit
  // 6; with three it is bit 4.
  bool lbrr = (frames[0][0] >> (7 - silkFrames)) & 1;
  // The side channel's flags follow the mid channel's. With one frame, its LBRR bit is bit 4, and
  // with three it is bit 0.
  if (opus_packet_get_nb_channels(packet.data()) == 2) lbrr = lbrr || ((frames[0][0] >> (6 - 2 * silkFrames)) & 1);
  return lbrr;
}

Result<std::vector<int16_t>> OpusDecoder::Decode(std::span<const uint8_t> packet) {
  // The buffer is sized to DecodeInto's minimum and then shrunk to the decoded count.
  std::vector<int16_t> pcm(kMaxDecodedSamples);
  auto n = DecodeInto(packet, pcm);
  if (!n) return std::unexpected(n.error());
  pcm.resize(*n);
  return pcm;
}

}  // namespace talvox::audio
