// The process-wide clock and the system clock's sleep, the same on every
// system; the reading of the time is in posix/ or win32/.
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

  bool Wait(std::int64_t nanos, const std::stop_token& stop) override {
    if (stop.stop_requested()) return false;
    // Waits of a century or more are waits for the stop alone: a steady-clock
    // deadline that far ahead would overflow.
    constexpr std::int64_t kCentury = 100LL * 365 * 24 * 3600 * 1000000000;
    const bool forever = nanos >= kCentury;
    if (!stop.stop_possible()) {
      if (forever) {
        // Nothing can end this wait: the task is parked for the life of the process.
        std::mutex mu;
        std::condition_variable_any never;
        std::unique_lock<std::mutex> lock(mu);
        while (true) never.wait(lock);
      }
      Sleep(nanos);
      return true;
    }
    std::mutex mu;
    std::condition_variable_any woken;
    std::unique_lock<std::mutex> lock(mu);
    if (forever) {
      woken.wait(lock, stop, [] { return false; });
      return false;
    }
    const std::int64_t scaled = nanos / g_sleep_divisor.load(std::memory_order_relaxed);
    if (scaled > 0) woken.wait_for(lock, stop, std::chrono::nanoseconds(scaled), [] { return false; });
    return !stop.stop_requested();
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
