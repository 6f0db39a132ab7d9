// The system clock's reading on POSIX: CLOCK_REALTIME.
#include <time.h>

#include "platform/clock_internal.h"
#include "platform/compiler.h"

namespace platform::internal {

PLATFORM_HOT std::int64_t SystemNowUnixNanos() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace platform::internal
