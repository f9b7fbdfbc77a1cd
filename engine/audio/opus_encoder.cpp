/*
 * Owns one libopus VoIP encoder that NewOpusEncoder creates at kSampleRate and kChannels and then
 * sets to kOpusBitrate with in-band FEC on. EncodeInto encodes one frame per call into a caller's
 * buffer, and Encode allocates a buffer and delegates to it. SetExpectedLoss and SetFEC change the
 * same state between encodes.
 */
#include "engine/audio/opus_encoder.h"

#include <opus.h>

#include <algorithm>
#include <climits>

#include "engine/audio/level.h"

namespace talvox::audio {
namespace {

Error OpusError(int code) { return Error(std::string("opus: ") + opus_strerror(code)); }

}  // namespace

OpusEncoder::~OpusEncoder() {
  if (enc != nullptr) opus_encoder_destroy(enc);
}

Result<std::unique_ptr<OpusEncoder>> NewOpusEncoder() {
  int err = OPUS_OK;
  ::OpusEncoder* enc = opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_VOIP, &err);
  if (err != OPUS_OK || enc == nullptr) {
    if (enc != nullptr) opus_encoder_destroy(enc);
    return FailWrap("creating opus encoder", OpusError(err != OPUS_OK ? err : OPUS_ALLOC_FAIL));
  }
  // The state is wrapped before the ctl calls, so a failed setting's early return frees it through
  // the destructor.
  std::unique_ptr<OpusEncoder> out(new OpusEncoder(enc));  // owns enc from here on
  const int rc = opus_encoder_ctl(enc, OPUS_SET_BITRATE(kOpusBitrate));
  if (rc != OPUS_OK) return FailWrap("setting opus bitrate", OpusError(rc));
  const int fec = opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  if (fec != OPUS_OK) return FailWrap("setting opus fec", OpusError(fec));
  return out;
}

Result<size_t> OpusEncoder::EncodeInto(std::span<const int16_t> pcm, std::span<uint8_t> out) {
  if (pcm.empty()) return FailWrap("encoding opus", Error("empty frame"));
  // kMaxPacketBytes is passed as the capacity, so a smaller buffer would let libopus write past
  // its end.
  if (out.size() < kMaxPacketBytes) return FailWrap("encoding opus", Error("output buffer too small"));
  // A count beyond int would wrap into a different frame size; libopus
  // refuses it as it refuses every count that is not a frame duration.
  if (pcm.size() > static_cast<size_t>(INT_MAX)) return FailWrap("encoding opus", OpusError(OPUS_BAD_ARG));
  // The sample count is the frame size, and libopus returns a negative error for any count that is
  // not a valid frame duration.
  const opus_int32 n = opus_encode(enc, pcm.data(), static_cast<int>(pcm.size()), out.data(),
                                   static_cast<opus_int32>(kMaxPacketBytes));
  if (n < 0) return FailWrap("encoding opus", OpusError(n));
  return static_cast<size_t>(n);
}

void OpusEncoder::SetExpectedLoss(int percent) {
  // Values are clamped, so 35 becomes kMaxExpectedLoss and -3 becomes 0. The ctl result is
  // ignored.
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(std::clamp(percent, 0, kMaxExpectedLoss)));
}

int OpusEncoder::ExpectedLoss() const {
  opus_int32 v = 0;
  // If the query fails, v stays 0.
  opus_encoder_ctl(enc, OPUS_GET_PACKET_LOSS_PERC(&v));
  return v;
}

void OpusEncoder::SetFEC(bool on) { opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(on ? 1 : 0)); }

Result<std::vector<uint8_t>> OpusEncoder::Encode(std::span<const int16_t> pcm) {
  // The buffer meets EncodeInto's minimum and is then cut to the packet length.
  std::vector<uint8_t> buf(kMaxPacketBytes);
  auto n = EncodeInto(pcm, buf);
  if (!n) return std::unexpected(n.error());
  buf.resize(*n);
  return buf;
}

}  // namespace talvox::audio
