#include "engine/probe/trace_reader.h"

#include <gtest/gtest.h>

#include "engine/probe/test_support.h"
#include "engine/probe/writer.h"

namespace talvox::probe {
namespace {

const std::string kSend = std::string(kSendHeader) + "\n";
const std::string kVAD = std::string(kVADHeader) + "\n";

TEST(TraceReaderTest, ReadsWhatTheWriterWrites) {
  const std::vector<SendRow> send = {
      {.Seq = 0, .TCaptureNs = -5, .VADDurNs = -3, .VADOnsetFrames = 7, .FrameBytes = 4294967295u},
      {.Seq = 18446744073709551615ull, .TCaptureNs = -9223372036854775807 - 1,
       .TDSPStartNs = 9223372036854775807}};
  const std::vector<EchoRow> echo = {{.Seq = 3, .PeerID = "p1", .TSentNs = 1, .TRecvNs = 2, .RttNs = 1},
                                     {.Seq = 4, .PeerID = "", .RttNs = -7}};
  const std::vector<VADRow> vad = {{.TStampNs = 9, .Event = VADEventHangover, .RmsX1000 = 1000}};
  std::string sendText = kSend, echoText = std::string(kEchoHeader) + "\n", vadText = kVAD;
  for (const auto& r : send) appendLine(sendText, r);
  for (const auto& r : echo) appendLine(echoText, r);
  for (const auto& r : vad) appendLine(vadText, r);

  auto s = ReadSendTrace(sendText, "send.csv");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(*s, send);
  auto e = ReadEchoTrace(echoText, "echo.csv");
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  EXPECT_EQ(*e, echo);
  auto v = ReadVADTrace(vadText, "vad.csv");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(*v, vad);

  // Header only, and a last line without its line feed.
  EXPECT_EQ(ReadSendTrace(kSend, "s")->size(), 0u);
  EXPECT_EQ(ReadDCPingTrace(std::string(kDCPingHeader) + "\n1,2,3,1", "d")->size(), 1u);
}

TEST(TraceReaderTest, RejectsBadFilesNamingFileAndLine) {
  const std::string send12 = "1,2,3,4,5,6,7,8,9,10,11,12";
  struct Case {
    const char* name;
    std::string text;
    bool vad;
    std::string want;
  } cases[] = {
      {"empty file", "", false,
       "send.csv: line 1: missing header, want \"" + std::string(kSendHeader) + "\""},
      {"wrong header", std::string(kRecvHeader) + "\n", false,
       "send.csv: line 1: header is \"" + std::string(kRecvHeader) + "\", want \"" +
           std::string(kSendHeader) + "\""},
      {"too few values", kSend + send12 + "\n1,2\n", false, "send.csv: line 3: 2 values, want 12"},
      {"too many values", kSend + send12 + ",13\n", false, "send.csv: line 2: 13 values, want 12"},
      {"not a number", kSend + "1,2,x3,4,5,6,7,8,9,10,11,12\n", false,
       "send.csv: line 2: t_dsp_start_ns: \"x3\" is not an integer"},
      {"empty value", kSend + "1,,3,4,5,6,7,8,9,10,11,12\n", false,
       "send.csv: line 2: t_capture_ns: \"\" is not an integer"},
      {"carriage return", kSend + send12 + "\r\n", false,
       "send.csv: line 2: frame_bytes: \"12\r\" is not an integer"},
      {"uint32 overflow", kSend + "1,2,3,4,5,6,7,8,9,10,4294967296,12\n", false,
       "send.csv: line 2: vad_onset_frames: 4294967296 is out of range (0 to 4294967295)"},
      {"negative sequence number", kSend + "-1,2,3,4,5,6,7,8,9,10,11,12\n", false,
       "send.csv: line 2: seq: -1 is out of range (0 to 18446744073709551615)"},
      {"int64 overflow", kSend + "1,9223372036854775808,3,4,5,6,7,8,9,10,11,12\n", false,
       "send.csv: line 2: t_capture_ns: 9223372036854775808 is out of range "
       "(-9223372036854775808 to 9223372036854775807)"},
      {"blank line", kSend + send12 + "\n\n", false, "send.csv: line 3: empty line"},
      {"unknown voice event", kVAD + "1,0,0,0\n", true, "vad.csv: line 2: event: 0 is out of range (1 to 3)"},
      {"voice event too large", kVAD + "1,300,0,0\n", true,
       "vad.csv: line 2: event: 300 is out of range (1 to 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = c.vad ? ReadVADTrace(c.text, "vad.csv").error()
                            : ReadSendTrace(c.text, "send.csv").error();
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST(TraceReaderTest, ReadWholeFileReportsSystemErrors) {
  testing::TempDir dir;
  const std::string path = dir.file("t.csv");
  { std::ofstream(path) << "abc"; }
  EXPECT_EQ(ReadWholeFile(path).value(), "abc");
  EXPECT_EQ(ReadWholeFile(dir.file("nope.csv")).error().Text(),
            dir.file("nope.csv") + ": No such file or directory");
  EXPECT_EQ(ReadWholeFile(dir.path()).error().Text(), dir.path() + ": Is a directory");
}

}  // namespace
}  // namespace talvox::probe
