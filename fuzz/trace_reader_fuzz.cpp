// The probe's trace reader (talvox-cli report reads files it is given). The
// first byte picks the kind of trace, the rest is the file. The file reader
// (line by line, through an in-memory file) answers exactly as the text
// reader, and rows read write back to a text that reads the same rows.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/probe/trace_reader.h"
#include "engine/probe/writer.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace talvox::probe;

template <class Row>
void check(std::string_view text, std::string_view header,
           talvox::Result<std::vector<Row>> (*read)(std::string_view, std::string_view)) {
  static const int fd = memfd_create("trace", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  FUZZ_CHECK(pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()));

  auto rows = read(text, path);
  auto fromFile = ReadTraceFile<Row>(path);
  FUZZ_CHECK(rows.has_value() == fromFile.has_value());
  if (!rows) {
    FUZZ_CHECK(rows.error() == fromFile.error());
    return;
  }
  FUZZ_CHECK(*rows == *fromFile);
  std::string again(header);
  again.push_back('\n');
  for (const Row& r : *rows) appendLine(again, r);
  auto reread = read(again, "again");
  FUZZ_CHECK(reread.has_value());
  FUZZ_CHECK(*reread == *rows);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: check<SendRow>(text, kSendHeader, ReadSendTrace); break;
    case 1: check<RecvRow>(text, kRecvHeader, ReadRecvTrace); break;
    case 2: check<PlayedRow>(text, kPlayedHeader, ReadPlayedTrace); break;
    case 3: check<EchoRow>(text, kEchoHeader, ReadEchoTrace); break;
    case 4: check<VADRow>(text, kVADHeader, ReadVADTrace); break;
    case 5: check<DCPingRow>(text, kDCPingHeader, ReadDCPingTrace); break;
  }
  return 0;
}
