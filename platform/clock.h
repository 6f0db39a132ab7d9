// The clock of the whole program: every reading of the time and every wait
// goes through the installed Clock, so that tests can run days of a loop in
// simulated time.
//
// A task that can be asked to stop waits with its stop token: the stop,
// once announced (AnnounceStop), wakes it at once, and Wait tells it so.
//
//   if (!platform::GetClock().Wait(minutes * 60'000'000'000, stop)) return;  // asked to stop
//   platform::GetClock().Wait(platform::kForever, stop);                     // until asked to stop
#pragma once

#include <cstdint>
#include <limits>
#include <stop_token>

#include "base/installable.h"

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Current UTC time in nanoseconds since 1970-01-01T00:00:00Z.
  virtual std::int64_t NowUnixNanos() = 0;
  // Blocks the calling task for about `nanos` nanoseconds (nothing for <= 0).
  virtual void Sleep(std::int64_t nanos) = 0;
  // Blocks the calling task for about `nanos` nanoseconds, or until `stop`
  // is requested, whichever comes first. True when the time has passed;
  // false when the stop came first (at once when it was requested already).
  // kForever waits for the stop alone. A token that can never be stopped
  // (a default one) makes this Sleep.
  virtual bool Wait(std::int64_t nanos, const std::stop_token& stop) = 0;
};

// A wait without a time limit: Wait returns only when the stop is requested.
inline constexpr std::int64_t kForever = std::numeric_limits<std::int64_t>::max();

// Wakes at once every Wait whose token has been stopped, and every stoppable
// kernel-event wait (kernel_event.h); whoever requests a stop must call it
// afterwards (the supervisor of lib/exec/with does): a stop that is not
// announced is not seen until the wait's own time is up. Waits never wake
// on their own, so an idle task costs one wake-up per scheduled wait. (No
// std::stop_callback is used: its hand-over with the stopping task can hang
// under MinGW-w64.)
void AnnounceStop();

// Blocks for at most `nanos` nanoseconds of real time (kForever: without a
// limit) until `stop` is requested; true when it was. The clocks' waits are
// built on it.
bool WaitForStop(const std::stop_token& stop, std::int64_t nanos);

// The system clock itself.
Clock& SystemClock();
// The process-wide clock: the system's own unless another is installed
// (base/installable.h says what its readers may rely on).
inline constinit base::Installable<Clock> ClockFacility{SystemClock};
inline Clock& GetClock() { return ClockFacility.Get(); }
// The factor by which the system clock divides every sleep: 1 in the product.
// The end-to-end build's entry sets its compile-time factor (60: a minute per
// second) before anything sleeps. Readings of the clock are never scaled.
std::int64_t SleepDivisor();
void SetSleepDivisor(std::int64_t divisor);  // below 1 counts as 1

}  // namespace platform
