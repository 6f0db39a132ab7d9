// The process-wide clock and the system clock's sleep, the same on every
// system; the reading of the time is in posix/ or win32/.
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock_internal.h"

namespace platform {
namespace {

std::atomic<std::int64_t> g_sleep_divisor{1};

class SystemClockImpl final : public Clock {
 public:
  std::int64_t NowUnixNanos() override { return internal::SystemNowUnixNanos(); }

  void Sleep(std::int64_t nanos) override {
    const std::int64_t scaled = nanos / g_sleep_divisor.load(std::memory_order_relaxed);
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

std::int64_t SleepDivisor() { return g_sleep_divisor.load(std::memory_order_relaxed); }

void SetSleepDivisor(std::int64_t divisor) { g_sleep_divisor.store(divisor < 1 ? 1 : divisor); }

}  // namespace platform
