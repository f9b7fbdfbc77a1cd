// The split of a received media sample into payload and probe trailer.
// What is found writes back to the same 32 bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "engine/probe/trailer.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvox::probe;
  const std::span<const uint8_t> in(data, size);
  const SplitResult r = SplitTrailer(in);
  if (!r.Found) {
    FUZZ_CHECK(r.Payload.empty() && r.Seq == 0 && r.T1 == 0 && r.T2 == 0 && r.Flags == 0);
    return 0;
  }
  FUZZ_CHECK(size >= TrailerSize);
  FUZZ_CHECK(r.Payload.data() == data && r.Payload.size() == size - TrailerSize);
  std::array<uint8_t, TrailerSize> t{};
  WriteTrailer(t, r.Seq, r.T1, r.T2, r.Flags);
  FUZZ_CHECK(std::memcmp(t.data(), data + size - TrailerSize, TrailerSize) == 0);
  return 0;
}
