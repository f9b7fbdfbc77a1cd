// SRTPSender against GStreamer's own SRTP decoder (libsrtp): every packet it
// protects must authenticate and decrypt back to the plain packet, across
// the sequence number's wrap (where the rollover counter enters the keys'
// use) and with both tag sizes.

#include "engine/webrtc/srtp_sender.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvox::webrtc {
namespace {

// The SSRC that Packet writes into bytes 8 to 11 and that the decoder's caps name, so srtpdec
// applies the key to these packets.
constexpr uint32_t kSSRC = 0x11223344;

// The 16-byte master key followed by the 14-byte salt, handed to both senders and to srtpdec; byte
// i is 0x3c + 17 * i modulo 256, so byte 0 is 0x3c and byte 1 is 0x4d.
std::vector<uint8_t> MasterKey() {
  std::vector<uint8_t> k(SRTPSender::kMasterKeyBytes + SRTPSender::kMasterSaltBytes);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x3c + 17 * i);
  return k;
}

// An RTP packet: optional CSRCs and header extension, `payload` bytes.
std::vector<uint8_t> Packet(uint16_t seq, size_t payload, int csrcs = 0, bool extension = false) {
  // Byte 0 sets version 2 (0x80), the extension bit (0x10) and the CSRC count in its low bits;
  // payload type 111; then the big-endian sequence and a timestamp taken from it. For seq 1000
  // (0x03e8), bytes 2 and 3 are 0x03 and 0xe8, and bytes 6 and 7 are 0x3e and 0x80.
  std::vector<uint8_t> p = {static_cast<uint8_t>(0x80 | (extension ? 0x10 : 0) | csrcs), 111,
                            static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                            0, 0, static_cast<uint8_t>(seq >> 4), static_cast<uint8_t>(seq << 4),
                            0x11, 0x22, 0x33, 0x44};
  for (int i = 0; i < 4 * csrcs; ++i) p.push_back(static_cast<uint8_t>(0xa0 + i));
  // A 0xbede extension header of length 1, counted in 32-bit words, followed by that one word.
  if (extension) p.insert(p.end(), {0xbe, 0xde, 0, 1, 0x10, 0x55, 0, 0});
  // The payload depends on seq, so no two packets carry the same bytes.
  for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<uint8_t>(seq * 7 + i));
  return p;
}

// Runs the protected packets through srtpdec; returns what came out.
std::vector<std::vector<uint8_t>> Decode(const std::vector<std::vector<uint8_t>>& packets, const char* auth) {
  gst_init(nullptr, nullptr);
  GError* err = nullptr;
  GstElement* pipeline =
      gst_parse_launch("appsrc name=src format=time ! srtpdec ! appsink name=sink sync=false", &err);
  EXPECT_TRUE(pipeline) << (err ? err->message : "");
  if (err) g_error_free(err);
  if (!pipeline) return {};
  auto key = MasterKey();
  GstBuffer* keyBuf = gst_buffer_new_memdup(key.data(), key.size());
  // srtpdec takes the key and the suites from the caps; the SRTCP fields are set as well, though
  // only RTP packets flow here.
  GstCaps* caps = gst_caps_new_simple("application/x-srtp", "ssrc", G_TYPE_UINT, kSSRC, "srtp-key", GST_TYPE_BUFFER,
                                      keyBuf, "srtp-cipher", G_TYPE_STRING, "aes-128-icm", "srtp-auth",
                                      G_TYPE_STRING, auth, "srtcp-cipher", G_TYPE_STRING, "aes-128-icm",
                                      "srtcp-auth", G_TYPE_STRING, "hmac-sha1-80", nullptr);
  gst_buffer_unref(keyBuf);
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  g_object_set(src, "caps", caps, nullptr);
  gst_caps_unref(caps);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  for (const auto& p : packets) gst_app_src_push_buffer(GST_APP_SRC(src), gst_buffer_new_memdup(p.data(), p.size()));
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  std::vector<std::vector<uint8_t>> out;
  // Ends after end-of-stream or after 20 s with no sample. A packet srtpdec does not pass on
  // leaves the result short, so the final comparison fails.
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_SECOND)) {
    GstBuffer* b = gst_sample_get_buffer(sample);
    std::vector<uint8_t> bytes(gst_buffer_get_size(b));
    gst_buffer_extract(b, 0, bytes.data(), bytes.size());
    out.push_back(std::move(bytes));
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return out;
}

struct Case {
  const char* name;
  size_t tagBytes;
  const char* auth;
  uint16_t firstSeq;
  int packets;
  // The first packet comes from another sender (as the stack's encoder
  // protects the packets before ours): ours starts after it.
  bool handOver = false;
};

class SRTPSenderAgainstDecoder : public ::testing::TestWithParam<Case> {};

TEST_P(SRTPSenderAgainstDecoder, EveryPacketDecryptsToThePlainPacket) {
  const Case& c = GetParam();
  // first expects firstSeq next with rollover counter 0. second is created as if first had already
  // protected firstSeq. With firstSeq 65535, second's next packet is seq 0 and must use rollover
  // counter 1.
  auto first = SRTPSender::Create(MasterKey(), c.tagBytes, static_cast<uint16_t>(c.firstSeq - 1));
  auto second = SRTPSender::Create(MasterKey(), c.tagBytes, c.firstSeq);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  std::vector<std::vector<uint8_t>> plain, protectedPackets;
  for (int i = 0; i < c.packets; ++i) {
    // With a hand-over, packet 0 comes from first and every later packet from second.
    auto& sender = c.handOver && i > 0 ? second : first;
    const uint16_t seq = static_cast<uint16_t>(c.firstSeq + i);
    // Opus-sized, empty, one byte, large; CSRCs and an extension now and then.
    const size_t sizes[] = {80, 0, 1, 1000, 120};
    // Packets 3, 10 and 17 carry two CSRCs, and packets 4, 9, 14 and 19 (120-byte payload) carry
    // the extension.
    plain.push_back(Packet(seq, sizes[i % 5], i % 7 == 3 ? 2 : 0, i % 5 == 4));
    std::vector<uint8_t> out(plain.back().size() + (*sender)->TagBytes());
    ASSERT_EQ((*sender)->Protect(plain.back(), out), out.size()) << "packet " << i;
    // SRTP leaves the header unencrypted, so an empty payload cannot differ and is not checked.
    if (sizes[i % 5] > 0) {
      EXPECT_NE(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(plain.back().size())),
                plain.back())
          << "packet " << i << " went out in the clear";
    }
    protectedPackets.push_back(std::move(out));
  }
  // The decoder must return every plain packet, in order.
  EXPECT_EQ(Decode(protectedPackets, c.auth), plain);
}

// AcrossTheWrap runs from seq 65530 to 13, six packets before the wrap and fourteen after;
// TakingOverMidStream hands over at seq 4001 with the 32-bit tag.
INSTANTIATE_TEST_SUITE_P(
    Cases, SRTPSenderAgainstDecoder,
    ::testing::Values(Case{"Tag80", 10, "hmac-sha1-80", 1000, 20}, Case{"Tag32", 4, "hmac-sha1-32", 1000, 20},
                      Case{"AcrossTheWrap", 10, "hmac-sha1-80", 65530, 20},
                      Case{"WrapRightAfterTakingOver", 10, "hmac-sha1-80", 65535, 10, true},
                      Case{"TakingOverMidStream", 4, "hmac-sha1-32", 4000, 10, true}),
    [](const ::testing::TestParamInfo<Case>& c) { return std::string(c.param.name); });

TEST(SRTPSender, RefusesWhatItCannotDo) {
  auto key = MasterKey();
  // Sixteen bytes: the key with no salt.
  EXPECT_FALSE(SRTPSender::Create(std::span<const uint8_t>(key).first(16), 10, 0).has_value());
  // Neither 10 nor 4.
  EXPECT_FALSE(SRTPSender::Create(key, 16, 0).has_value());
  auto sender = SRTPSender::Create(key, 10, 0);
  ASSERT_TRUE(sender.has_value());
  std::vector<uint8_t> out(2000);
  auto p = Packet(1, 80);
  // Eleven bytes, one short of the fixed 12-byte header.
  EXPECT_EQ((*sender)->Protect(std::span<const uint8_t>(p).first(11), out), 0u) << "shorter than a header";
  auto v1 = p;
  v1[0] = 0x40;
  EXPECT_EQ((*sender)->Protect(v1, out), 0u) << "not RTP version 2";
  auto csrcs = Packet(1, 0);
  // Fifteen CSRCs need 60 bytes after the header, and this packet ends at the header.
  csrcs[0] |= 0x0f;  // fifteen CSRCs announced, none there
  EXPECT_EQ((*sender)->Protect(csrcs, out), 0u);
  EXPECT_EQ((*sender)->Protect(p, std::span<uint8_t>(out).first(p.size() + 9)), 0u) << "no room for the tag";
  EXPECT_EQ((*sender)->Protect(p, out), p.size() + 10);
}

}  // namespace
}  // namespace talvox::webrtc
