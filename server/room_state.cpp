/*
 * Reads and writes the state file as plain text. LoadRoomCodes opens the file, bounds its size,
 * reads all of it, then checks the header line and each later line with IsRoomCode, dropping
 * repeats. SaveRoomCodes builds the same text, refuses malformed codes, and replaces the file
 * through a temporary file, a rename and a directory flush. Fd closes descriptors on every early
 * return, and WriteAll loops over partial writes. Error texts carry strerror text and line
 * numbers, never file contents.
 */
#include "server/room_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "server/room_hub.h"

namespace talvox::server {
namespace {

// Must run straight after the failing call, before anything else can change errno.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// write may take fewer bytes than asked, so this loops until all are written and retries EINTR; it
// returns false on any other error, leaving errno set for the caller.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool IsRoomCode(std::string_view code) {
  return code.size() == kRoomCodeLength && code.find_first_not_of(kRoomCodeAlphabet) == std::string_view::npos;
}

Result<std::vector<std::string>> LoadRoomCodes(const std::string& path) {
  Fd f;
  f.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (f.fd < 0) {
    // A missing file means no saved rooms, so a first start with a new path works.
    if (errno == ENOENT) return std::vector<std::string>{};
    return Fail(Errno("cannot open"));
  }
  struct stat st{};
  if (fstat(f.fd, &st) != 0) return Fail(Errno("cannot read"));
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
  // This checks the size before reading; the read loop checks it again, since the file may grow
  // after fstat.
  if (static_cast<std::size_t>(st.st_size) > kMaxRoomStateBytes) return Fail("too large to be a state file");

  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("cannot read"));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxRoomStateBytes) return Fail("too large to be a state file");
  }

  std::vector<std::string> codes;
  std::unordered_set<std::string> seen;
  std::string_view rest = text;
  std::size_t lineNo = 0;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    // Every line, the last included, must end in a newline, so a file cut off mid-write fails
    // instead of yielding a partial code.
    if (nl == std::string_view::npos) return Fail("truncated (no end of line after line " + std::to_string(lineNo + 1) + ")");
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    ++lineNo;
    if (lineNo == 1) {
      if (line != kRoomStateHeader) return Fail("not a talvox-server state file (unknown first line)");
      continue;
    }
    // The line itself is never quoted: it may be a room code.
    if (!IsRoomCode(line)) return Fail("line " + std::to_string(lineNo) + " is not a room code");
    // A code seen twice keeps only its first position.
    if (seen.emplace(line).second) codes.emplace_back(line);
  }
  // An empty file never enters the loop and leaves lineNo at 0.
  if (lineNo == 0) return Fail("empty (no header line)");
  return codes;
}

Status SaveRoomCodes(const std::string& path, const std::vector<std::string>& codes) {
  std::string text(kRoomStateHeader);
  text.push_back('\n');
  for (const auto& c : codes) {
    if (!IsRoomCode(c)) return Fail("refusing to write a malformed room code");
    text += c;
    text.push_back('\n');
  }

  const std::size_t slash = path.rfind('/');
  // "rooms" gives ".", "/rooms" gives "/", and "a/b/rooms" gives "a/b".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string tmp = path + ".tmp-XXXXXX";
  Fd f;
  // mkostemp rewrites the XXXXXX in tmp in place, so tmp then names the real file for unlink and
  // rename.
  f.fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (f.fd < 0) return Fail(Errno("cannot create a temporary file in " + dir));
  auto discard = [&](std::string why) {
    unlink(tmp.c_str());
    return Fail(std::move(why));
  };
  if (fchmod(f.fd, S_IRUSR | S_IWUSR) != 0) return discard(Errno("cannot set mode 0600"));
  if (!WriteAll(f.fd, text)) return discard(Errno("cannot write"));
  if (fsync(f.fd) != 0) return discard(Errno("cannot flush"));
  // Ownership leaves Fd first, so close runs once and its error, which can report a failed write,
  // is checked.
  const int fd = f.fd;
  f.fd = -1;
  if (close(fd) != 0) return discard(Errno("cannot write"));
  if (rename(tmp.c_str(), path.c_str()) != 0) return discard(Errno("cannot replace"));
  // The rename itself reaches the disk with the directory.
  Fd d;
  d.fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place here, so nothing is unlinked on failure.
  if (d.fd < 0 || fsync(d.fd) != 0) return Fail(Errno("cannot flush the directory " + dir));
  return {};
}

}  // namespace talvox::server
