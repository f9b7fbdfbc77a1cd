/*
 * Round-trips tone frames through the Opus encoder and decoder made by NewOpusEncoder and
 * NewOpusDecoder, with a fresh pair per test from the fixture. Each refused input is checked
 * against its exact error text, and the same object must then still encode or decode a good frame.
 * The Into variants write into caller buffers and report their counts, concealment accepts only
 * whole 120-sample steps up to 960, and a last test creates and drops many pairs for a leak
 * checker.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/audio/opus_decoder.h"
#include "engine/audio/opus_encoder.h"

namespace talvox::audio {
namespace {

// The 48000 divisor sets the sample rate; passing start continues the phase, so consecutive frames
// join without a jump, and amp 12000 keeps the cast inside int16.
std::vector<int16_t> Tone(size_t n, size_t start, double hz = 440.0, double amp = 12000.0) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<int16_t>(amp * std::sin(2 * M_PI * hz * static_cast<double>(start + i) / 48000.0));
  }
  return s;
}

// Mean square per sample, used only as a ratio between input and output.
double Energy(const std::vector<int16_t>& s) {
  double e = 0;
  for (int16_t v : s) e += static_cast<double>(v) * v;
  return e / static_cast<double>(s.size());
}

struct Codec : ::testing::Test {
  // An ASSERT failing in SetUp ends the test before the body runs, with the factory's error text.
  void SetUp() override {
    auto e = NewOpusEncoder();
    ASSERT_TRUE(e.has_value()) << e.error().Text();
    enc = std::move(*e);
    auto d = NewOpusDecoder();
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    dec = std::move(*d);
  }
  std::unique_ptr<OpusEncoder> enc;
  std::unique_ptr<OpusDecoder> dec;
};

TEST_F(Codec, OneFrameMakesOnePacketThatDecodesToOneFrame) {
  auto packet = enc->Encode(Tone(960, 0));
  ASSERT_TRUE(packet.has_value()) << packet.error().Text();
  EXPECT_GT(packet->size(), 0u);
  EXPECT_LE(packet->size(), kMaxPacketBytes);
  auto pcm = dec->Decode(*packet);
  ASSERT_TRUE(pcm.has_value()) << pcm.error().Text();
  EXPECT_EQ(pcm->size(), 960u);
}

TEST_F(Codec, SpeechBandToneSurvivesTheRoundTrip) {
  // After the codec has settled, the decoded frames carry the tone's energy.
  std::vector<int16_t> in, out;
  // Frames 0–9 are left out while the codec settles; the 15 frames after them are compared.
  for (size_t f = 0; f < 25; ++f) {
    const auto frame = Tone(960, f * 960);
    auto packet = enc->Encode(frame);
    ASSERT_TRUE(packet.has_value()) << packet.error().Text();
    // 32000 bit/s is about 80 bytes per 20 ms frame.
    EXPECT_LE(packet->size(), 200u);
    auto pcm = dec->Decode(*packet);
    ASSERT_TRUE(pcm.has_value()) << pcm.error().Text();
    if (f >= 10) {
      in.insert(in.end(), frame.begin(), frame.end());
      out.insert(out.end(), pcm->begin(), pcm->end());
    }
  }
  const double ratio = Energy(out) / Energy(in);
  EXPECT_GT(ratio, 0.7);
  EXPECT_LT(ratio, 1.3);
}

TEST_F(Codec, EncodeRefusesWhatIsNotOneFrame) {
  struct Case {
    const char* name;
    size_t samples;
    const char* want;
  };
  // Library errors arrive as "encoding opus: opus: …", the wrapper's own check has no "opus:"
  // part; 959, 961 and 7 samples are refused although a 1920-sample frame encodes in the next
  // test.
  const Case cases[] = {
      {"empty", 0, "encoding opus: empty frame"},
      {"961 samples", 961, "encoding opus: opus: invalid argument"},
      {"959 samples", 959, "encoding opus: opus: invalid argument"},
      {"7 samples", 7, "encoding opus: opus: invalid argument"},
  };
  for (const auto& c : cases) {
    auto packet = enc->Encode(Tone(c.samples, 0));
    ASSERT_FALSE(packet.has_value()) << c.name;
    EXPECT_EQ(packet.error().Text(), c.want) << c.name;
  }
  // The encoder keeps working after a refusal.
  EXPECT_TRUE(enc->Encode(Tone(960, 0)).has_value());
}

TEST_F(Codec, DecodeRefusesEmptyOversizedAndCorruptPackets) {
  // A 40 ms packet holds 1920 samples, more than the 960-sample output.
  auto long_packet = enc->Encode(Tone(1920, 0));
  ASSERT_TRUE(long_packet.has_value()) << long_packet.error().Text();
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    const char* want;
  };
  // In the Opus TOC byte, code 3 announces a frame-count byte, which this one-byte packet lacks.
  const Case cases[] = {
      {"empty", {}, "decoding opus: empty packet"},
      {"40 ms", *long_packet, "decoding opus: opus: buffer too small"},
      {"code 3 without frame count", {0x03}, "decoding opus: opus: corrupted stream"},
  };
  for (const auto& c : cases) {
    auto pcm = dec->Decode(c.packet);
    ASSERT_FALSE(pcm.has_value()) << c.name;
    EXPECT_EQ(pcm.error().Text(), c.want) << c.name;
  }
  // The decoder keeps working after a refusal.
  auto packet = enc->Encode(Tone(960, 0));
  ASSERT_TRUE(packet.has_value());
  auto pcm = dec->Decode(*packet);
  ASSERT_TRUE(pcm.has_value()) << pcm.error().Text();
  EXPECT_EQ(pcm->size(), 960u);
}

TEST_F(Codec, IntoVariantsMatchAndCheckTheirBuffers) {
  std::vector<uint8_t> packet(kMaxPacketBytes);
  auto n = enc->EncodeInto(Tone(960, 0), packet);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  // EncodeInto returns the packet length, so the buffer is trimmed to the real packet before
  // decoding.
  packet.resize(*n);
  std::vector<int16_t> pcm(kMaxDecodedSamples);
  auto m = dec->DecodeInto(packet, pcm);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(*m, 960u);

  std::vector<uint8_t> small_packet(100);
  auto e = enc->EncodeInto(Tone(960, 0), small_packet);
  ASSERT_FALSE(e.has_value());
  // Unlike the library errors above, these texts carry no "opus:" part.
  EXPECT_EQ(e.error().Text(), "encoding opus: output buffer too small");
  std::vector<int16_t> small_pcm(959);
  auto d = dec->DecodeInto(packet, small_pcm);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "decoding opus: output buffer too small");
}

TEST_F(Codec, ConcealmentComesInWholeStepsUpToAFrame) {
  std::vector<uint8_t> packet(kMaxPacketBytes);
  auto n = enc->EncodeInto(Tone(960, 0), packet);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  packet.resize(*n);
  std::vector<int16_t> pcm(kMaxDecodedSamples);
  ASSERT_TRUE(dec->DecodeInto(packet, pcm).has_value());
  struct Case {
    size_t samples;
    bool ok;
  } cases[] = {{120, true}, {240, true}, {840, true}, {960, true}, {0, false}, {100, false}, {1080, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    auto m = dec->ConcealInto(pcm, c.samples);
    ASSERT_EQ(m.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*m, c.samples);
    } else {
      EXPECT_EQ(m.error().Text(), "concealing opus: length not a multiple of 2.5 ms up to 20 ms");
    }
  }
  std::vector<int16_t> small_pcm(959);
  // A 959-sample buffer is refused even for a 120-sample request, so the check is not against the
  // requested length alone.
  auto d = dec->ConcealInto(small_pcm, 120);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "concealing opus: output buffer too small");
}

TEST(CodecLifetime, ManyEncodersAndDecodersReleaseTheirState) {
  // Run under AddressSanitizer, a leak or double release shows here.
  for (int i = 0; i < 50; ++i) {
    auto e = NewOpusEncoder();
    auto d = NewOpusDecoder();
    ASSERT_TRUE(e.has_value() && d.has_value());
  }
}

}  // namespace
}  // namespace talvox::audio
