// The room server's state file, as a damaged or hostile file may hold it.
// The input is the file (an in-memory file, read through its path).

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "fuzz/fuzz_check.h"
#include "server/room_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvox::server;
  static const int fd = memfd_create("state", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  FUZZ_CHECK(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto codes = LoadRoomCodes(path);
  if (!codes) {
    FUZZ_CHECK(!codes.error().Text().empty());
    return 0;
  }
  std::unordered_set<std::string> seen;
  for (const auto& c : *codes) {
    FUZZ_CHECK(IsRoomCode(c));
    FUZZ_CHECK(seen.insert(c).second);
  }
  return 0;
}
