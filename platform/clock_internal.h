// What the system clock needs from each operating system.
#pragma once

#include <cstdint>

namespace platform::internal {

// The system's UTC time in nanoseconds since 1970-01-01T00:00:00Z.
std::int64_t SystemNowUnixNanos();

// Wakes every kernel-event wait of the process (kernel_event.h) so that each
// looks at its stop token; AnnounceStop calls it.
void WakeKernelEventWaits();

}  // namespace platform::internal
