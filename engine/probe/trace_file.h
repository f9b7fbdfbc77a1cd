#pragma once

// A trace file with a 4,096-byte write buffer. Lines accumulate in the buffer
// and reach the disk when it fills; Flush writes the rest. The first write
// error sticks: the buffer then refuses all further output and Flush reports
// that error.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "engine/error.h"

namespace talvox::probe {

class TraceFile {
 public:
  static constexpr size_t kBufferSize = 4096;

  // Creates the file when missing and truncates it when present, opened for
  // reading and writing with permission bits 0666 reduced by the umask. The
  // error text is "<path>: <system error>".
  [[nodiscard]] static Result<std::unique_ptr<TraceFile>> Create(const std::string& path);

  ~TraceFile();  // closes the descriptor if Close was not called
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  // Buffers `data`, writing full buffers through to the file.
  Status Write(std::string_view data);
  // Writes the buffered bytes to the file.
  Status Flush();
  // Closes the file (without flushing). Later calls fail.
  Status Close();

  const std::string& Path() const { return path_; }

 private:
  TraceFile(int fd, std::string path);
  Status writeOut(const char* p, size_t n);

  int fd_;
  std::string path_;
  std::unique_ptr<char[]> buf_;
  size_t used_ = 0;
  bool failed_ = false;
  Error err_;
};

}  // namespace talvox::probe
