/*
 * Checks the trace readers by giving them text built with the writer's appendLine and formatLine,
 * or written by hand, and comparing either the rows read back or the whole error text. Round trips
 * cover both receive formats and peer ids that need quoting. The error cases pin down the
 * file-and-line prefix, the column name and the bound on line length. Several tests also write the
 * same text to a temporary file and read it with ReadTraceFile, so the buffered file reader and
 * the in-memory reader must give the same answer.
 */
#include "engine/probe/trace_reader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/probe/writer.h"
#include "tests/support/temp_dir.h"

namespace talvox::probe {
namespace {

// Header lines followed by a line feed; the tests append records to these to form a whole trace.
const std::string kSend = std::string(kSendHeader) + "\n";
const std::string kVAD = std::string(kVADHeader) + "\n";

TEST(TraceReaderTest, ReadsWhatTheWriterWrites) {
  // The rows hold the extremes each integer column must survive: the largest uint64 sequence
  // number and the int64 minimum and maximum stamps. The minimum is spelled -9223372036854775807 -
  // 1 because 9223372036854775808 is not an int64 literal.
  const std::vector<SendRow> send = {
      {.Seq = 0, .TCaptureNs = -5, .VADDurNs = -3, .VADOnsetFrames = 7, .FrameBytes = 4294967295u},
      {.Seq = 18446744073709551615ull, .TCaptureNs = -9223372036854775807 - 1,
       .TDSPStartNs = 9223372036854775807}};
  // The second echo row has an empty peer id, which the writer puts out as nothing between two
  // commas and the reader must give back as an empty string.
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
  // The last record has no line feed, yet TextLines still returns it as a line, so the result
  // holds one row.
  EXPECT_EQ(ReadDCPingTrace(std::string(kDCPingHeader) + "\n1,2,3,1", "d")->size(), 1u);
}

TEST(TraceReaderTest, ReceiveTracesOfBothFormats) {
  // Written today: with the sender's id and stamps.
  const std::vector<RecvRow> rows = {{.Seq = 7, .TReceivedNs = 10, .TDecodedNs = 11, .TQueuedNs = 12,
                                      .JitterDepth = 2, .FrameBytes = 60, .PeerID = "a1",
                                      .TSenderCaptureNs = 3, .TSenderEncodedNs = 4},
                                     {.Seq = 8, .PeerID = ""}};
  std::string text = std::string(kRecvHeader) + "\n";
  for (const auto& r : rows) appendLine(text, r);
  auto now = ReadRecvTrace(text, "recv.csv");
  ASSERT_TRUE(now.has_value()) << now.error().Text();
  EXPECT_EQ(*now, rows);

  // Older files have no sender columns; their rows carry none.
  auto older = ReadRecvTrace(std::string(kRecvHeaderWithoutSender) + "\n7,10,11,12,0,0,2,60\n", "r");
  ASSERT_TRUE(older.has_value()) << older.error().Text();
  // The older header switches the reader to its eight columns, and parsing stops before the sender
  // id and stamps, so those fields keep the defaults of the value-initialised row.
  EXPECT_EQ(*older, (std::vector<RecvRow>{{.Seq = 7, .TReceivedNs = 10, .TDecodedNs = 11,
                                           .TQueuedNs = 12, .JitterDepth = 2, .FrameBytes = 60}}));
  // Each format wants its own number of values.
  EXPECT_EQ(ReadRecvTrace(std::string(kRecvHeaderWithoutSender) + "\n7,10,11,12,0,0,2,60,a,1,2\n", "r")
                .error()
                .Text(),
            "r: line 2: 11 values, want 8");
  EXPECT_EQ(ReadRecvTrace(std::string(kRecvHeader) + "\n7,10,11,12,0,0,2,60\n", "r").error().Text(),
            "r: line 2: 8 values, want 11");
}

TEST(TraceReaderTest, RejectsBadFilesNamingFileAndLine) {
  const std::string send12 = "1,2,3,4,5,6,7,8,9,10,11,12";
  struct Case {
    const char* name;
    std::string text;
    bool vad;
    // Each want is the whole error text. For "carriage return" the reader keeps the "\r" before
    // the line feed, so the last value is "12\r" and from_chars stops before its end, giving "not
    // an integer". For "negative sequence number", "-1" in the unsigned seq column is reported as
    // out of range, not as something that is not a number.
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
  // The event is parsed through uint64 and checked against 1 and 3 before it is narrowed to uint8,
  // so 300 is reported as out of range instead of wrapping to 44. In the same way, 4294967296 in
  // vad_onset_frames fits the uint64 parse and then fails the 4294967295 bound. The empty third
  // line in "blank line" is refused, not skipped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = c.vad ? ReadVADTrace(c.text, "vad.csv").error()
                            : ReadSendTrace(c.text, "send.csv").error();
    EXPECT_EQ(err.Text(), c.want);
  }
}

// Peer ids are chosen by the room server: whatever they hold, the trace
// keeps the rows apart and gives the id back unchanged.
TEST(TraceReaderTest, AwkwardPeerIdsRoundTrip) {
  struct Case {
    const char* name;
    std::string id;
    // wantLine pins the writer's quoting: a value holding a comma, a quote or a line feed is
    // wrapped in quotes with each quote doubled, while spaces and non-ASCII bytes go out unquoted.
    std::string wantLine;  // what the writer puts in the file
  } cases[] = {
      {"plain", "a1b2", "7,a1b2,1,3,2\n"},
      {"empty", "", "7,,1,3,2\n"},
      {"comma", "a,b", "7,\"a,b\",1,3,2\n"},
      {"quote", "say \"hi\"", "7,\"say \"\"hi\"\"\",1,3,2\n"},
      {"only a quote", "\"", "7,\"\"\"\",1,3,2\n"},
      {"line feed", "a\nb", "7,\"a\nb\",1,3,2\n"},
      {"carriage return and line feed", "a\r\n", "7,\"a\r\n\",1,3,2\n"},
      {"blank lines inside", "\n\n", "7,\"\n\n\",1,3,2\n"},
      {"everything", "\",\n\"\",", "7,\"\"\",\n\"\"\"\",\",1,3,2\n"},
      {"spaces and utf-8", " é ", "7, é ,1,3,2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EchoRow row{.Seq = 7, .PeerID = c.id, .TSentNs = 1, .TRecvNs = 3, .RttNs = 2};
    // A second row follows the awkward one to check that a quoted comma or line feed neither
    // swallows nor splits the next record.
    const EchoRow next{.Seq = 8, .PeerID = "z", .TSentNs = 4, .TRecvNs = 9, .RttNs = 5};
    EXPECT_EQ(formatLine(row), c.wantLine);
    std::string text = std::string(kEchoHeader) + "\n" + formatLine(row) + formatLine(next);
    auto rows = ReadEchoTrace(text, "echo.csv");
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    EXPECT_EQ(*rows, (std::vector<EchoRow>{row, next}));
    // The same through a file, as the report reads it.
    testing::TempDir dir;
    { std::ofstream(dir.File("echo.csv"), std::ios::binary) << text; }
    // Reading the same bytes from a file puts FileLines, with its own buffering, through the same
    // check as the in-memory TextLines.
    auto fromFile = ReadTraceFile<EchoRow>(dir.File("echo.csv"));
    ASSERT_TRUE(fromFile.has_value()) << fromFile.error().Text();
    EXPECT_EQ(*fromFile, *rows);
  }
}

TEST(TraceReaderTest, ReadsFilesOfTheOldUnquotedForm) {
  // Before quoting, ids went in as they were: a quote inside an unquoted
  // value is an ordinary character, and any field may be quoted.
  const std::string text = std::string(kEchoHeader) + "\n1,p\"q,2,3,1\n2,\"r\",\"4\",6,2\n";
  // "p\"q" does not start with a quote, so its quote stays an ordinary character, while "\"4\"" is
  // a quoted value that still parses as the integer 4.
  auto rows = ReadEchoTrace(text, "echo.csv");
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  EXPECT_EQ(*rows, (std::vector<EchoRow>{{.Seq = 1, .PeerID = "p\"q", .TSentNs = 2, .TRecvNs = 3, .RttNs = 1},
                                         {.Seq = 2, .PeerID = "r", .TSentNs = 4, .TRecvNs = 6, .RttNs = 2}}));
}

TEST(TraceReaderTest, RejectsBrokenQuotingAndOverlongLines) {
  const std::string head = std::string(kEchoHeader) + "\n";
  const std::string longId(kMaxTraceLineBytes, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"text after the closing quote", head + "1,\"a\"b,2,3,1\n",
       "echo.csv: line 2: value 2: text after the closing quote"},
      {"quote never closed", head + "1,2,3,4,5\n1,\"a,2,3,1\n\n",
       "echo.csv: line 3: quoted value not closed at the end of the file"},
      {"quoted line feed makes too few values", head + "1,\"a\nb\",2\n",
       "echo.csv: line 2: 3 values, want 5"},
      {"line over the bound", head + "1,2,3,4,5\n1," + longId + ",2,3,1\n",
       "echo.csv: line 3: longer than 65536 bytes"},
      {"header over the bound", longId + "x\n", "echo.csv: line 1: longer than 65536 bytes"},
      {"quoted value over the bound across lines",
       head + "1,\"" + longId.substr(0, 40000) + "\n" + longId.substr(0, 40000) + "\",2,3,1\n",
       "echo.csv: line 2: longer than 65536 bytes"},
      {"error after a quoted line feed names the record's line", head + "1,\"a\nb\",2,3,x\n",
       "echo.csv: line 2: rtt_ns: \"x\" is not an integer"},
  };
  // In "line over the bound", "1," plus 65,536 id bytes already passes the bound on one line. In
  // the case across lines, each 40,000-byte line is under the bound, but the record's total
  // exceeds 80,000 bytes, so it is refused and named by its first line, 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadEchoTrace(c.text, "echo.csv");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
    // A file gives the same answer, named by its path.
    testing::TempDir dir;
    const std::string path = dir.File("echo.csv");
    { std::ofstream(path, std::ios::binary) << c.text; }
    auto f = ReadTraceFile<EchoRow>(path);
    ASSERT_FALSE(f.has_value());
    // The file's error text is the in-memory one with the "echo.csv" prefix replaced by the full
    // path.
    EXPECT_EQ(f.error().Text(), path + c.want.substr(std::string("echo.csv").size()));
  }
}

TEST(TraceReaderTest, ReadTraceFileReportsSystemErrorsAndEndlessFiles) {
  testing::TempDir dir;
  const std::string path = dir.File("t.csv");
  { std::ofstream(path) << kDCPingHeader << "\n1,2,3,1"; }
  EXPECT_EQ(ReadTraceFile<DCPingRow>(path).value(),
            (std::vector<DCPingRow>{{.Seq = 1, .TSentNs = 2, .TRecvNs = 3, .RttNs = 1}}));
  EXPECT_EQ(ReadTraceFile<SendRow>(dir.File("nope.csv")).error().Text(),
            dir.File("nope.csv") + ": No such file or directory");
  EXPECT_EQ(ReadTraceFile<SendRow>(dir.Path()).error().Text(), dir.Path() + ": Is a directory");
  // Endless input without a line feed is refused at the bound.
  EXPECT_EQ(ReadTraceFile<SendRow>("/dev/zero").error().Text(),
            "/dev/zero: line 1: longer than 65536 bytes");
}

}  // namespace
}  // namespace talvox::probe
