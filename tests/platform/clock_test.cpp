#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/installable.h"
#include "tests/fakes/fake_clock.h"

namespace platform {
namespace {

constexpr std::int64_t kMillisecond = 1000000;
constexpr std::int64_t kSecond = 1000000000;

TEST(SystemClockTest, ReadsTheWallClockInUnixNanoseconds) {
  const std::int64_t reference = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
  const std::int64_t first = SystemClock().NowUnixNanos();
  const std::int64_t second = SystemClock().NowUnixNanos();
  EXPECT_GT(first, 1577836800LL * kSecond);  // after 2020-01-01
  EXPECT_LT(std::llabs(first - reference), 5 * kSecond);
  EXPECT_GE(second, first);
}

TEST(SystemClockTest, SleepWaitsAndIgnoresNonPositiveDurations) {
  const auto start = std::chrono::steady_clock::now();
  SystemClock().Sleep(0);
  SystemClock().Sleep(-kSecond);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

  const auto before = std::chrono::steady_clock::now();
  SystemClock().Sleep(5 * kMillisecond);
  const auto slept = std::chrono::steady_clock::now() - before;
  EXPECT_GE(slept, std::chrono::nanoseconds(5 * kMillisecond / SleepDivisor()));
}

TEST(ClockAccessorTest, InstallsAndRestores) {
  EXPECT_EQ(&GetClock(), &SystemClock());
  fakes::FakeClock fake;
  {
    base::ScopedOverride installed(platform::ClockFacility, fake);
    EXPECT_EQ(&GetClock(), &fake);
    EXPECT_EQ(GetClock().NowUnixNanos(), fakes::FakeClock::kDefaultStart);
  }
  EXPECT_EQ(&GetClock(), &SystemClock());
}

TEST(FakeClockTest, SleepAdvancesAtOnceAndIsRecorded) {
  fakes::FakeClock clock(1000);
  clock.Sleep(60 * kSecond);
  clock.Sleep(0);
  clock.Sleep(-5);
  clock.Sleep(250 * kMillisecond);
  EXPECT_EQ(clock.NowUnixNanos(), 1000 + 60 * kSecond + 250 * kMillisecond);
  EXPECT_EQ(clock.Sleeps(), (std::vector<std::int64_t>{60 * kSecond, 0, -5, 250 * kMillisecond}));

  clock.Advance(kSecond);  // not a sleep
  clock.ClearSleeps();
  EXPECT_EQ(clock.NowUnixNanos(), 1000 + 61 * kSecond + 250 * kMillisecond);
  EXPECT_TRUE(clock.Sleeps().empty());
  clock.SetNow(42);
  EXPECT_EQ(clock.NowUnixNanos(), 42);
}

TEST(FakeClockTest, HorizonStopsTheSleepThatWouldPassIt) {
  static_assert(!std::is_base_of_v<std::exception, fakes::HorizonReached>,
                "product code catching std::exception must not swallow the horizon");
  fakes::FakeClock clock(0);
  clock.SetHorizon(10 * kSecond);
  clock.Sleep(4 * kSecond);
  clock.Sleep(6 * kSecond);  // lands exactly on the horizon: allowed
  EXPECT_FALSE(clock.HorizonWasReached());
  try {
    clock.Sleep(1);
    FAIL() << "the sleep past the horizon returned";
  } catch (const fakes::HorizonReached& reached) {
    EXPECT_EQ(reached.horizon_unix_nanos, 10 * kSecond);
  }
  EXPECT_TRUE(clock.HorizonWasReached());
  EXPECT_EQ(clock.NowUnixNanos(), 10 * kSecond);
  EXPECT_EQ(clock.Sleeps(), (std::vector<std::int64_t>{4 * kSecond, 6 * kSecond, 1}));

  // A loop that never returns on its own ends at the horizon.
  clock.SetHorizon(clock.NowUnixNanos() + 24 * 3600 * kSecond);
  int rounds = 0;
  EXPECT_THROW(
      for (;;) {
        ++rounds;
        clock.Sleep(60 * kSecond);
      },
      fakes::HorizonReached);
  EXPECT_EQ(rounds, 24 * 60 + 1);

  clock.ClearHorizon();
  clock.Sleep(1000 * 24 * 3600 * kSecond);
}

TEST(FakeClockTest, ConcurrentSleepsAllCount) {
  fakes::FakeClock clock(0);
  constexpr int kThreads = 4;
  constexpr int kSleeps = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&clock] {
      for (int i = 0; i < kSleeps; ++i) clock.Sleep(kMillisecond);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(clock.NowUnixNanos(), kThreads * kSleeps * kMillisecond);
  EXPECT_EQ(clock.Sleeps().size(), static_cast<std::size_t>(kThreads * kSleeps));
}

TEST(SystemClockTest, WaitEndsAtTheTimeOrAtOnceOnTheStop) {
  std::stop_source source;
  EXPECT_TRUE(SystemClock().Wait(2 * kMillisecond, source.get_token()));  // the time passed
  EXPECT_TRUE(SystemClock().Wait(kMillisecond, {}));                      // no stop possible: a sleep

  // An hour's wait and a wait without a time limit, both woken by the stop.
  for (const std::int64_t wait : {3600 * kSecond, kForever}) {
    std::stop_source stop;
    const auto begun = std::chrono::steady_clock::now();
    std::thread stopper([&] {
      stop.request_stop();
      AnnounceStop();
    });
    EXPECT_FALSE(SystemClock().Wait(wait, stop.get_token()));
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(60));
    // Asked already: false at once.
    EXPECT_FALSE(SystemClock().Wait(wait, stop.get_token()));
  }
}

TEST(FakeClockTest, WaitIsASleepUnlessStopped) {
  fakes::FakeClock clock(0);
  std::stop_source source;
  EXPECT_TRUE(clock.Wait(60 * kSecond, source.get_token()));
  EXPECT_EQ(clock.NowUnixNanos(), 60 * kSecond);
  source.request_stop();
  EXPECT_FALSE(clock.Wait(60 * kSecond, source.get_token()));  // recorded, the time stays
  EXPECT_FALSE(clock.Wait(kForever, source.get_token()));
  EXPECT_EQ(clock.NowUnixNanos(), 60 * kSecond);
  EXPECT_EQ(clock.Sleeps(), (std::vector<std::int64_t>{60 * kSecond, 60 * kSecond}));

  // A wait for the stop alone blocks for real until the stop comes.
  std::stop_source later;
  std::thread waiter([&] { EXPECT_FALSE(clock.Wait(kForever, later.get_token())); });
  later.request_stop();
  platform::AnnounceStop();
  waiter.join();

  clock.SetHorizon(90 * kSecond);
  EXPECT_THROW(clock.Wait(60 * kSecond, {}), fakes::HorizonReached);
}

}  // namespace
}  // namespace platform
