// What the system clock needs from each operating system.
#pragma once

#include <cstdint>

namespace platform::internal {

// The system's UTC time in nanoseconds since 1970-01-01T00:00:00Z.
std::int64_t SystemNowUnixNanos();

}  // namespace platform::internal
