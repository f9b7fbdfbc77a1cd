/*
 * A buffered writer for one trace file over a POSIX descriptor. Create opens the file, truncating
 * it. Write gathers data into a fixed buffer and writes it out whenever the buffer fills; Flush
 * writes out what remains, and Close releases the descriptor without flushing. The first write
 * error is stored and returned by every later Write and Flush.
 */
#include "engine/probe/trace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace talvox::probe {

namespace {
// Builds "what path: reason", for example "write /x/s.csv: <strerror text>"; an empty what gives
// just "path: reason".
Error sysError(std::string_view what, const std::string& path, int err) {
  std::string t;
  if (!what.empty()) {
    t.append(what);
    t.push_back(' ');
  }
  t.append(path);
  t.append(": ");
  t.append(std::strerror(err));
  return Error(std::move(t));
}
}  // namespace

Result<std::unique_ptr<TraceFile>> TraceFile::Create(const std::string& path) {
  int fd;
  do {
    // O_TRUNC empties an existing file; the open is retried if a signal interrupts it.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(sysError("", path, errno));
  return std::unique_ptr<TraceFile>(new TraceFile(fd, path));
}

TraceFile::TraceFile(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), buf_(new char[kBufferSize]) {}

TraceFile::~TraceFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops over partial writes. A write that returns 0 is treated as EIO, so the loop cannot spin
// forever.
Status TraceFile::writeOut(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      err_ = sysError("write", path_, errno);
      return std::unexpected(err_);
    }
    if (w == 0) {
      failed_ = true;
      err_ = sysError("write", path_, EIO);
      return std::unexpected(err_);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Status TraceFile::Write(std::string_view data) {
  if (failed_) return std::unexpected(err_);
  if (fd_ < 0) return Fail("write " + path_ + ": file already closed");
  while (!data.empty()) {
    // Writing straight through only when the buffer is empty keeps the bytes in order.
    if (used_ == 0 && data.size() >= kBufferSize) {
      // Large write with an empty buffer: straight through.
      return writeOut(data.data(), data.size());
    }
    size_t n = std::min(kBufferSize - used_, data.size());
    std::memcpy(buf_.get() + used_, data.data(), n);
    used_ += n;
    data.remove_prefix(n);
    if (used_ == kBufferSize) {
      auto st = writeOut(buf_.get(), used_);
      // The buffer is reset even on error; the failure is stored in err_.
      used_ = 0;
      if (!st) return st;
    }
  }
  return {};
}

Status TraceFile::Flush() {
  if (failed_) return std::unexpected(err_);
  // With nothing buffered, Flush succeeds even on a closed file.
  if (used_ == 0) return {};
  if (fd_ < 0) return Fail("write " + path_ + ": file already closed");
  auto st = writeOut(buf_.get(), used_);
  used_ = 0;
  return st;
}

Status TraceFile::Close() {
  // Close writes nothing out, so buffered bytes are dropped unless Flush ran first.
  if (fd_ < 0) return Fail("close " + path_ + ": file already closed");
  int fd = fd_;
  // Setting fd_ to -1 first means a second Close reports "already closed" and the destructor does
  // not close the descriptor again.
  fd_ = -1;
  // POSIX leaves the descriptor state unspecified after EINTR; on Linux it is
  // closed, so never retry.
  if (::close(fd) != 0) return std::unexpected(sysError("close", path_, errno));
  return {};
}

}  // namespace talvox::probe
