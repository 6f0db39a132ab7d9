// The process-wide clock and the system clock's sleep, the same on every
// system; the reading of the time is in posix/ or win32/.
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock_internal.h"

// An end-to-end build compiles the program with a larger factor so that its
// waits pass faster than the wall clock; the product uses 1.
#ifndef KM_SLEEP_DIVISOR
#define KM_SLEEP_DIVISOR 1
#endif

namespace platform {
namespace {

constexpr std::int64_t kSleepDivisor = KM_SLEEP_DIVISOR;
static_assert(kSleepDivisor >= 1, "KM_SLEEP_DIVISOR must be at least 1");

class SystemClockImpl final : public Clock {
 public:
  std::int64_t NowUnixNanos() override { return internal::SystemNowUnixNanos(); }

  void Sleep(std::int64_t nanos) override {
    const std::int64_t scaled = nanos / kSleepDivisor;
    if (scaled <= 0) return;
    std::this_thread::sleep_for(std::chrono::nanoseconds(scaled));
  }
};

std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& SystemClock() {
  static SystemClockImpl clock;
  return clock;
}

Clock& GetClock() {
  Clock* clock = g_clock.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : SystemClock();
}

void SetClock(Clock* clock) { g_clock.store(clock, std::memory_order_release); }

std::int64_t SleepDivisor() { return kSleepDivisor; }

}  // namespace platform
