#pragma once

#include <cstdint>

namespace talvox {

// Wall-clock reading in signed 64-bit nanoseconds since 1970-01-01 UTC.
int64_t NowNanos();

}  // namespace talvox
