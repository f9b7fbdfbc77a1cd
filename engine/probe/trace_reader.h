#pragma once

// Reads the probe's CSV trace files back into rows, checking the header line
// and every value. Errors name the file and the line:
//   "send.csv: line 4: 11 values, want 12"
//   "recv.csv: line 1: header is \"seq,t\", want \"seq,t_received_ns,...\""
//   "echo.csv: line 9: rtt_ns: \"12x\" is not an integer"
//   "vad.csv: line 2: event: 7 is out of range (1 to 3)"

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/probe/records.h"

namespace talvox::probe {

// `name` is used in error texts only.
Result<std::vector<SendRow>> ReadSendTrace(std::string_view text, std::string_view name);
Result<std::vector<RecvRow>> ReadRecvTrace(std::string_view text, std::string_view name);
Result<std::vector<PlayedRow>> ReadPlayedTrace(std::string_view text, std::string_view name);
Result<std::vector<EchoRow>> ReadEchoTrace(std::string_view text, std::string_view name);
Result<std::vector<VADRow>> ReadVADTrace(std::string_view text, std::string_view name);
Result<std::vector<DCPingRow>> ReadDCPingTrace(std::string_view text, std::string_view name);

// The whole file as text; the error text is "<path>: <system error>".
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace talvox::probe
