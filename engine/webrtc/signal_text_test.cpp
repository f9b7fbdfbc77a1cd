/*
 * Exercises the signal texts in both directions: session description types in mixed case, refusal
 * of malformed descriptions and candidates, the exact key order and nulls of encoded candidates,
 * and the SDP facts read from a sample offer. Round trips check that what is written reads back to
 * the same values.
 */
#include "engine/webrtc/signal_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace talvox::webrtc {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(SessionDescriptionText, AcceptsTheFourTypesInAnyCase) {
  struct Case {
    const char* type;
    const char* want;
  };
  const Case cases[] = {{"offer", "offer"},       {"OFFER", "offer"},       {"Answer", "answer"},
                        {"pranswer", "pranswer"}, {"PrAnswer", "pranswer"}, {"ROLLBACK", "rollback"}};
  // Every accepted spelling must come back in lower case, and the sdp must pass through unchanged,
  // CRLF included.
  for (const auto& c : cases) {
    auto d = ParseSessionDescription(std::string(R"({"type":")") + c.type + R"(","sdp":"v=0\r\n"})");
    ASSERT_TRUE(d.has_value()) << c.type;
    EXPECT_EQ(d->type, c.want);
    EXPECT_EQ(d->sdp, "v=0\r\n");
  }
}

TEST(SessionDescriptionText, RefusesWhatIsNotADescription) {
  // The list covers text that is not JSON, JSON that is not an object, a missing or numeric type,
  // a type that only starts like a known one, and a numeric sdp.
  const char* bad[] = {"", "nope", "{", "[]", "42", R"({"sdp":"v=0"})", R"({"type":7,"sdp":"v=0"})",
                       R"({"type":"offerx","sdp":"v=0"})", R"({"type":"offer","sdp":5})"};
  for (const char* text : bad) EXPECT_FALSE(ParseSessionDescription(text).has_value()) << text;
  // A missing sdp is allowed, so this text fails only on its type, and the message can be compared
  // exactly.
  auto e = ParseSessionDescription(R"({"type":"bogus"})");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "unknown session description type \"bogus\"");
  // The decoder's own message is kept.
  EXPECT_THAT(ParseSessionDescription("nope").error().Text(), HasSubstr("parse error"));
}

TEST(SessionDescriptionText, WritesTypeThenSdpAndReadsItBack) {
  // The embedded quotes and CRLFs must survive escaping on the way out and back.
  SessionDescription d{"answer", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n\"quoted\"\r\n"};
  auto text = EncodeSessionDescription(d);
  ASSERT_TRUE(text.has_value());
  // The ordered JSON type keeps type ahead of sdp.
  EXPECT_THAT(*text, StartsWith(R"({"type":"answer","sdp":")"));
  auto back = ParseSessionDescription(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->sdp, d.sdp);
}

TEST(CandidateText, WritesTheFourKeysInOrderWithNullFragment) {
  CandidateInit c{"candidate:1 1 UDP 2015363327 127.0.0.1 46229 typ host", "audio0", 0, std::nullopt};
  auto text = EncodeCandidateInit(c);
  ASSERT_TRUE(text.has_value());
  // sdpMLineIndex is written as a bare number and the absent fragment as null.
  EXPECT_EQ(*text,
            R"({"candidate":"candidate:1 1 UDP 2015363327 127.0.0.1 46229 typ host","sdpMid":"audio0",)"
            R"("sdpMLineIndex":0,"usernameFragment":null})");
  auto back = ParseCandidateInit(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->candidate, c.candidate);
  EXPECT_EQ(back->sdpMid, "audio0");
  EXPECT_EQ(back->sdpMLineIndex, 0);
  EXPECT_FALSE(back->usernameFragment.has_value());
  // Invalid UTF-8 cannot be written: an error, not an exception.
  EXPECT_FALSE(EncodeCandidateInit(CandidateInit{"candidate:\xff", "0", 0, std::nullopt}).has_value());
}

TEST(CandidateText, ReadsOptionalFieldsAndRefusesBadOnes) {
  // An empty candidate text, the end-of-candidates form, is accepted with no optional fields.
  auto minimal = ParseCandidateInit(R"({"candidate":""})");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_FALSE(minimal->sdpMid.has_value());
  EXPECT_FALSE(minimal->sdpMLineIndex.has_value());
  // A null sdpMid is read as absent rather than refused.
  auto full = ParseCandidateInit(R"({"candidate":"candidate:x","sdpMid":null,"sdpMLineIndex":1,"usernameFragment":"u"})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->sdpMLineIndex, 1);
  EXPECT_EQ(full->usernameFragment, "u");
  // Each bad case breaks one rule: not JSON, not an object, missing or non-string candidate,
  // non-string sdpMid, string index, negative index, fractional index.
  const char* bad[] = {"", "x", "[]", R"({"sdpMid":"0"})", R"({"candidate":3})", R"({"candidate":"c","sdpMid":1})",
                       R"({"candidate":"c","sdpMLineIndex":"0"})", R"({"candidate":"c","sdpMLineIndex":-1})",
                       R"({"candidate":"c","sdpMLineIndex":1.5})"};
  for (const char* text : bad) EXPECT_FALSE(ParseCandidateInit(text).has_value()) << text;
}

// The audio section lists 111, 9, 0 and 8, so of its opus rtpmap lines only 111 counts, even
// though its codec name is written in upper case.
constexpr const char* kOffer =
    "v=0\r\n"
    "o=- 1 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 9 0 8\r\n"
    "a=mid:audio0\r\n"
    "a=rtpmap:111 OPUS/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:112 opus/48000/2\r\n"  // not on the m= line: not offered
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=mid:application1\r\n"
    "a=rtpmap:113 opus/48000/2\r\n";  // not an audio section

TEST(SdpFacts, MediaIdsAndOpusPayloadTypes) {
  EXPECT_EQ(MediaIDs(kOffer), (std::vector<std::string>{"audio0", "application1"}));
  EXPECT_EQ(OpusPayloadTypes(kOffer), std::vector<int>{111});
  std::string pcmuOnly =
      "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=rtpmap:0 PCMU/8000\r\nm=video 9 RTP/AVP 96\r\n"
      "a=rtpmap:96 opus/48000/2\r\n";
  // The only opus rtpmap sits in a video section, so no Opus type is found; neither section has an
  // a=mid, which gives two empty ids.
  EXPECT_TRUE(OpusPayloadTypes(pcmuOnly).empty());
  EXPECT_EQ(MediaIDs(pcmuOnly), (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(MediaIDs("").empty());
}

TEST(SdpFacts, CandidateAddress) {
  EXPECT_EQ(CandidateAddress("candidate:1 1 UDP 2015363327 127.0.0.1 46229 typ host"), "127.0.0.1");
  // An IPv6 address is taken as the fifth field like any other.
  EXPECT_EQ(CandidateAddress("candidate:1 1 UDP 1 ::1 9 typ host"), "::1");
  EXPECT_EQ(CandidateAddress("candidate:1 1 UDP"), "");
}

}  // namespace
}  // namespace talvox::webrtc
