// The system clock's sleep and the stoppable waits, the same on every
// system; the reading of the time is in posix/ or win32/.
#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/clock_internal.h"
#include "platform/compiler.h"

namespace platform {
namespace {

std::atomic<std::int64_t> g_sleep_divisor{1};

class SystemClockImpl final : public Clock {
 public:
  PLATFORM_HOT std::int64_t NowUnixNanos() override { return internal::SystemNowUnixNanos(); }

  void Sleep(std::int64_t nanos) override {
    const std::int64_t scaled = nanos / g_sleep_divisor.load(std::memory_order_relaxed);
    if (scaled <= 0) return;
    std::this_thread::sleep_for(std::chrono::nanoseconds(scaled));
  }

  bool Wait(std::int64_t nanos, const std::stop_token& stop) override {
    if (stop.stop_requested()) return false;
    if (!stop.stop_possible()) {
      if (nanos == kForever) {
        WaitForStop(stop, kForever);  // nothing can end it: parked for the life of the process
      }
      Sleep(nanos);
      return true;
    }
    const std::int64_t scaled = nanos == kForever ? kForever : nanos / g_sleep_divisor.load(std::memory_order_relaxed);
    return !WaitForStop(stop, scaled);
  }
};

// Every stoppable wait of the process sleeps on this one condition; a stop
// request wakes them all, and each looks at its own token.
std::mutex& stopMutex() {
  static auto* const mu = new std::mutex();  // never destroyed: tasks may wait at exit
  return *mu;
}
std::condition_variable& stopCondition() {
  static auto* const cv = new std::condition_variable();
  return *cv;
}

}  // namespace

PLATFORM_HOT Clock& SystemClock() {
  static SystemClockImpl clock;
  return clock;
}

void AnnounceStop() {
  // Taking the lock orders this after any waiter's look at its token.
  { std::lock_guard<std::mutex> lock(stopMutex()); }
  stopCondition().notify_all();
  internal::WakeKernelEventWaits();
}

bool WaitForStop(const std::stop_token& stop, std::int64_t nanos) {
  // Waits of a century or more have no limit: a steady-clock deadline that
  // far ahead would overflow.
  constexpr std::int64_t kCentury = 100LL * 365 * 24 * 3600 * 1000000000;
  const bool forever = nanos >= kCentury;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(forever ? 0 : nanos);
  std::unique_lock<std::mutex> lock(stopMutex());
  while (!stop.stop_requested()) {
    // No wake-up of its own: the waiter sleeps until its time or a stop's
    // announcement, once per scheduled wait.
    if (forever) {
      stopCondition().wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    stopCondition().wait_until(lock, deadline);
  }
  return true;
}

std::int64_t SleepDivisor() { return g_sleep_divisor.load(std::memory_order_relaxed); }

void SetSleepDivisor(std::int64_t divisor) { g_sleep_divisor.store(divisor < 1 ? 1 : divisor); }

}  // namespace platform
