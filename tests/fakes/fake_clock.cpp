/*
 * Keeps simulated time as a nanosecond count behind one mutex, shared by the code under test and
 * the test that steers it. Timed waits end in Sleep, which records the request and then moves the
 * count or throws at the horizon; SetNow and Advance skip both the record and the horizon.
 */
#include "tests/fakes/fake_clock.h"

#include <algorithm>
#include <limits>

namespace fakes {

FakeClock::FakeClock(std::int64_t start_unix_nanos) : now_(start_unix_nanos) {}

std::int64_t FakeClock::NowUnixNanos() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

void FakeClock::Sleep(std::int64_t nanos) {
  std::int64_t horizon = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(nanos);
    if (nanos <= 0) return;
    std::int64_t target = 0;
    // A sum beyond the int64 range becomes its maximum, so a huge sleep cannot wrap into the past.
    if (__builtin_add_overflow(now_, nanos, &target)) target = std::numeric_limits<std::int64_t>::max();
    // With now 100 and horizon 150, a sleep of 50 returns at 150; one of 51 throws.
    if (!horizon_ || target <= *horizon_) {
      now_ = target;
      return;
    }
    // Keeps time from running backwards when SetNow or Advance has already passed the horizon.
    now_ = std::max(now_, *horizon_);
    horizon_reached_ = true;
    horizon = *horizon_;
  }
  throw HorizonReached{horizon};
}

bool FakeClock::Wait(std::int64_t nanos, const std::stop_token& stop) {
  if (nanos == platform::kForever) {
    platform::WaitForStop(stop, platform::kForever);
    return false;
  }
  if (stop.stop_requested()) {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(nanos);
    return false;
  }
  Sleep(nanos);
  return true;
}

void FakeClock::SetNow(std::int64_t unix_nanos) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ = unix_nanos;
}

void FakeClock::Advance(std::int64_t nanos) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ += nanos;
}

void FakeClock::SetHorizon(std::int64_t unix_nanos) {
  std::lock_guard<std::mutex> lock(mutex_);
  horizon_ = unix_nanos;
}

void FakeClock::ClearHorizon() {
  std::lock_guard<std::mutex> lock(mutex_);
  horizon_.reset();
}

bool FakeClock::HorizonWasReached() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return horizon_reached_;
}

std::vector<std::int64_t> FakeClock::Sleeps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeps_;
}

void FakeClock::ClearSleeps() {
  std::lock_guard<std::mutex> lock(mutex_);
  sleeps_.clear();
}

}  // namespace fakes
