#include "lib/circuit/circuit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/installable.h"
#include "base/result.h"
#include "tests/fakes/fake_clock.h"

namespace circuit_test {

namespace circuit = lib::circuit;
using lib::errors::Error;

constexpr std::int64_t kMs = 1000000;

class CircuitTest : public testing::Test {
 protected:
  CircuitTest() : installed_(platform::ClockFacility, clock_) {}

  // A name of its own; each test has a registry of its own besides.
  std::string Fresh() {
    static std::atomic<int> n{0};
    return "circuit-test-" + std::to_string(n++);
  }
  Error Run(const std::string& name, bool fail, circuit::FallbackFunc fallback = nullptr) {
    return registry_.Do(name, true, [&]() -> Error {
      ++runs_;
      return fail ? lib::errors::New("boom") : Error();
    }, std::move(fallback));
  }
  // Runs that only feed the breaker's counts: their errors are not the point.
  void Many(const std::string& name, int failures, int successes) {
    for (int i = 0; i < failures; ++i) base::Ignore(Run(name, true));
    for (int i = 0; i < successes; ++i) base::Ignore(Run(name, false));
  }

  fakes::FakeClock clock_;
  base::ScopedOverride<base::Installable<platform::Clock>> installed_;
  circuit::Registry registry_;
  int runs_ = 0;
};

TEST_F(CircuitTest, DisabledRunsPlainlyWhateverTheName) {
  const Error err = registry_.Do("", false, [] { return lib::errors::New("plain"); }, nullptr);
  EXPECT_EQ(err.Message(), "plain");
  EXPECT_FALSE(registry_.Do("", false, [] { return Error(); }, nullptr));
}

TEST_F(CircuitTest, EnabledWithoutNameIsRefusedUnrun) {
  const Error err = Run("", false);
  EXPECT_EQ(err.Message(), "NilCommandName; Prvoide a unique name for registration");
  EXPECT_EQ(runs_, 0);
  EXPECT_EQ(circuit::ErrCircuitOpenMessage, "circuit open");
  EXPECT_EQ(circuit::ErrMaxConcurrencyMessage, "max concurrency");
  EXPECT_EQ(circuit::ErrTimeoutMessage, "timeout");
}

TEST_F(CircuitTest, OpensOnlyWithVolumeAndErrorShare) {
  struct Case {
    int failures;
    int successes;
    bool open;
  };
  const Case cases[] = {
      {19, 0, false},   // below the volume threshold of 20
      {20, 0, true},    //
      {10, 10, true},   // exactly 50 %
      {9, 11, false},   // 45 %
      {30, 29, true},   // just over half
  };
  for (const Case& c : cases) {
    const std::string name = Fresh();
    Many(name, c.failures, c.successes);
    EXPECT_EQ(registry_.IsOpen(name), c.open) << c.failures << " failures, " << c.successes << " successes";
  }
}

TEST_F(CircuitTest, OpenBreakerRejectsUntilTheSleepWindowThenOneTrialDecides) {
  const std::string name = Fresh();
  Many(name, 20, 0);
  ASSERT_TRUE(registry_.IsOpen(name));
  runs_ = 0;

  EXPECT_EQ(Run(name, false).Message(), "circuit open");
  // The fallback sees the rejection and may replace it.
  Error seen;
  const Error replaced = Run(name, false, [&](Error e) {
    seen = e;
    return lib::errors::New("fallback");
  });
  EXPECT_EQ(seen.Message(), "circuit open");
  EXPECT_EQ(replaced.Message(), "fallback");
  clock_.Advance(4999 * kMs);
  EXPECT_EQ(Run(name, false).Message(), "circuit open");
  EXPECT_EQ(runs_, 0);

  // At 5000 ms one trial goes through; it fails, so the breaker stays open
  // for another sleep window.
  clock_.Advance(1 * kMs);
  EXPECT_EQ(Run(name, true).Message(), "boom");
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(Run(name, false).Message(), "circuit open");
  clock_.Advance(4999 * kMs);
  EXPECT_EQ(Run(name, false).Message(), "circuit open");

  // The next trial succeeds and closes it; counting starts afresh with
  // that success.
  clock_.Advance(1 * kMs);
  EXPECT_FALSE(Run(name, false));
  EXPECT_FALSE(registry_.IsOpen(name));
  Many(name, 18, 0);
  EXPECT_FALSE(registry_.IsOpen(name));
  EXPECT_EQ(runs_, 20);
  Many(name, 1, 0);
  EXPECT_TRUE(registry_.IsOpen(name));
}

TEST_F(CircuitTest, FailuresOutsideTheRollingWindowDoNotCount) {
  const std::string name = Fresh();
  Many(name, 19, 0);
  clock_.Advance(10000 * kMs);
  Many(name, 1, 0);
  EXPECT_FALSE(registry_.IsOpen(name));
  // Within the window they add up.
  const std::string other = Fresh();
  Many(other, 19, 0);
  clock_.Advance(9000 * kMs);
  Many(other, 1, 0);
  EXPECT_TRUE(registry_.IsOpen(other));
}

TEST_F(CircuitTest, RunLongerThanTheTimeOutEndsWithTimeoutAndCountsAsFailure) {
  const std::string name = Fresh();
  // Each run takes `ms` of simulated time; the clock is then set back so
  // that all runs fall in one rolling window.
  const std::int64_t start = clock_.NowUnixNanos();
  const auto slow = [&](std::int64_t ms) {
    const Error err = registry_.Do(name, true, [&, ms]() -> Error {
      clock_.Advance(ms * kMs);
      return Error();
    }, nullptr);
    clock_.SetNow(start);
    return err;
  };
  EXPECT_FALSE(slow(1000));
  EXPECT_EQ(slow(1001).Message(), "timeout");
  for (int i = 0; i < 19; ++i) base::Ignore(slow(1500));  // timeouts, counted below
  EXPECT_TRUE(registry_.IsOpen(name));  // 20 timeouts of 21 runs
}

TEST_F(CircuitTest, MoreThanTenConcurrentRunsAreRejected) {
  const std::string name = Fresh();
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  std::vector<std::thread> threads;
  std::vector<Error> results(10);
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      results[i] = registry_.Do(name, true, [&]() -> Error {
        std::unique_lock<std::mutex> lock(mu);
        ++inside;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return Error();
      }, nullptr);
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return inside == 10; });
  }
  EXPECT_EQ(Run(name, false).Message(), "max concurrency");
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (std::thread& t : threads) t.join();
  for (const Error& e : results) EXPECT_FALSE(e);
  EXPECT_FALSE(Run(name, false));  // slots are given back
}

}  // namespace circuit_test
