// The client's decoding of a room-server message (one WebSocket text message).
// A decoded message encodes and decodes back to itself.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/signaling/messages.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvox::signaling;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = DecodeServerMessage(text);
  if (!m) {
    FUZZ_CHECK(!m.error().Text().empty());
    return 0;
  }
  auto again = DecodeServerMessage(Encode(*m));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *m);
  return 0;
}
