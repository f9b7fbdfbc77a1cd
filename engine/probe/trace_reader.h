#pragma once

// Reads the probe's CSV trace files back into rows, checking the header line
// and every value. Values may be quoted as CSV allows ("a,b", "say ""hi""",
// a line feed inside quotes); unquoted values are taken as they are. Errors
// name the file and the (first) line of the record:
//   "send.csv: line 4: 11 values, want 12"
//   "recv.csv: line 1: header is \"seq,t\", want \"seq,t_received_ns,...\""
//   "echo.csv: line 9: rtt_ns: \"12x\" is not an integer"
//   "vad.csv: line 2: event: 7 is out of range (1 to 3)"
//   "echo.csv: line 3: longer than 65536 bytes"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/probe/records.h"

namespace talvox::probe {

// No line of a trace, and no record whose quoted value spans lines, is longer
// (line feeds not counted): a file that breaks the bound is refused at that
// line instead of being read into memory.
inline constexpr std::size_t kMaxTraceLineBytes = 65536;

// `name` is used in error texts only.
Result<std::vector<SendRow>> ReadSendTrace(std::string_view text, std::string_view name);
Result<std::vector<RecvRow>> ReadRecvTrace(std::string_view text, std::string_view name);
Result<std::vector<PlayedRow>> ReadPlayedTrace(std::string_view text, std::string_view name);
Result<std::vector<EchoRow>> ReadEchoTrace(std::string_view text, std::string_view name);
Result<std::vector<VADRow>> ReadVADTrace(std::string_view text, std::string_view name);
Result<std::vector<DCPingRow>> ReadDCPingTrace(std::string_view text, std::string_view name);

// The same from the file at `path`, read line by line (errors name the path;
// a file that cannot be opened or read gives "<path>: <system error>").
// Defined for SendRow, RecvRow, PlayedRow, EchoRow, VADRow and DCPingRow.
template <class Row>
Result<std::vector<Row>> ReadTraceFile(const std::string& path);

}  // namespace talvox::probe
