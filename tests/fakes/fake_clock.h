// A clock in simulated time for tests: Sleep advances the time at once and is
// recorded, and a horizon ends a loop that would otherwise never return.
//
//   fakes::FakeClock clock;
//   base::ScopedOverride installed(platform::ClockFacility, clock);   // platform::GetClock() is `clock`
//   clock.SetHorizon(clock.NowUnixNanos() + 24 * kHour);
//   EXPECT_THROW(RunLoopForever(), fakes::HorizonReached);
//   clock.Sleeps();                        // every wait the loop asked for
//
// Wait with a stop token is Sleep in simulated time, except that a stop
// requested before it ends it at once (recorded, time unchanged), and that
// a wait for the stop alone (platform::kForever) blocks the task for real,
// unrecorded, until the stop is requested.
//
// HorizonReached is deliberately not a std::exception, so that product code's
// catch (const std::exception&) lets it pass. A catch (...) does not: the
// supervised-routine runner (Recover in lib/exec/with) catches everything and
// hands it to its handler as a fault. A test that runs such a routine into
// the horizon must expect that fault in the handler (or look at
// HorizonWasReached()) instead of expecting the throw to reach the test.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clock.h"

namespace fakes {

// Thrown by FakeClock::Sleep when the sleep would pass the horizon.
struct HorizonReached {
  std::int64_t horizon_unix_nanos = 0;
};

class FakeClock : public platform::Clock {
 public:
  // 2024-01-01T00:00:00Z.
  static constexpr std::int64_t kDefaultStart = 1704067200LL * 1000000000;

  explicit FakeClock(std::int64_t start_unix_nanos = kDefaultStart);

  std::int64_t NowUnixNanos() override;
  // Records `nanos` and, when positive, advances the time by it at once.
  // When the new time would lie past the horizon, the time stops at the
  // horizon and HorizonReached is thrown (the sleep is still recorded).
  void Sleep(std::int64_t nanos) override;
  bool Wait(std::int64_t nanos, const std::stop_token& stop) override;

  void SetNow(std::int64_t unix_nanos);
  // Moves the time on without recording a sleep.
  void Advance(std::int64_t nanos);

  // Sleeps may reach `unix_nanos` but not pass it.
  void SetHorizon(std::int64_t unix_nanos);
  void ClearHorizon();
  // Whether a Sleep has thrown HorizonReached.
  bool HorizonWasReached() const;

  // Every sleep asked for, in order (zero and negative ones included).
  std::vector<std::int64_t> Sleeps() const;
  void ClearSleeps();

 private:
  mutable std::mutex mutex_;
  std::int64_t now_;
  std::optional<std::int64_t> horizon_;
  bool horizon_reached_ = false;
  std::vector<std::int64_t> sleeps_;
};

}  // namespace fakes
