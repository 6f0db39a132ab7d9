/*
 * Stops running a named routine for a while once too many of its recent runs have failed. For an
 * enabled command, Do finds or makes the breaker, asks it for a ticket, runs the routine with no
 * lock held and reports the outcome back. A kRun ticket holds a concurrency slot, so it must be
 * paired with exactly one Release. The registry's mutex guards the name map alone, while each
 * breaker's own mutex guards its counts and state.
 */
#include "lib/circuit/circuit.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace lib::circuit {

const errors::Error ErrNilCommandName = errors::New("NilCommandName; Prvoide a unique name for registration");

Settings DefaultSettings() { return Settings{}; }

namespace {

// One second of the rolling window.
struct Bucket {
  std::int64_t second = 0;
  int successes = 0;
  int failures = 0;  // failed runs, timed-out runs, concurrency rejections
};

// Rounds down rather than towards zero, so times before the epoch fall in the right second: for -1
// ns the division gives 0 and the result is -1.
std::int64_t SecondOf(const timeutil::Time& t) {
  const std::int64_t nanos = t.UnixNanos();
  const std::int64_t s = nanos / 1000000000;
  return (nanos < 0 && nanos % 1000000000 != 0) ? s - 1 : s;
}

}  // namespace

class Breaker {
 public:
  explicit Breaker(Settings settings) : settings_(settings) {}

  enum class Ticket { kRun, kOpen, kFull };

  // Decides whether a run may start and, when it may, takes a concurrency slot.
  Ticket Acquire(const timeutil::Time& now) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!allowLocked(now)) return Ticket::kOpen;
    if (in_flight_ >= settings_.MaxConcurrentRequests) {
      // This rejection counts as a failure, so overload alone can open the breaker; a kOpen
      // rejection is not counted.
      addLocked(now, false);
      return Ticket::kFull;
    }
    ++in_flight_;
    return Ticket::kRun;
  }

  // Gives the slot back and records how the run ended.
  void Release(const timeutil::Time& now, bool success) {
    std::lock_guard<std::mutex> lock(mu_);
    --in_flight_;
    if (success && open_) {
      // The trial run succeeded: close and start counting afresh.
      open_ = false;
      // Otherwise the old failures would still be in the window and could reopen the breaker at
      // the next check.
      buckets_.clear();
    }
    addLocked(now, success);
  }

  bool IsOpen(const timeutil::Time& now) {
    std::lock_guard<std::mutex> lock(mu_);
    return isOpenLocked(now);
  }

 private:
  void pruneLocked(const timeutil::Time& now) {
    const std::int64_t window = settings_.RollingWindow.count() / 1000000000;
    // The current second is part of the window: at second 100 with a 10-second window, the oldest
    // bucket kept is 91.
    const std::int64_t oldest = SecondOf(now) - window + 1;
    while (!buckets_.empty() && buckets_.front().second < oldest) buckets_.pop_front();
  }

  void addLocked(const timeutil::Time& now, bool success) {
    pruneLocked(now);
    const std::int64_t second = SecondOf(now);
    if (buckets_.empty() || buckets_.back().second < second) buckets_.push_back(Bucket{second, 0, 0});
    Bucket& b = buckets_.back();  // a clock set back lands in the newest bucket
    (success ? b.successes : b.failures)++;
  }

  // Opening happens here, when the state is asked for, not when a failure is recorded, so even
  // IsOpen can change the state.
  bool isOpenLocked(const timeutil::Time& now) {
    if (open_) return true;
    pruneLocked(now);
    std::int64_t requests = 0;
    std::int64_t failures = 0;
    for (const Bucket& b : buckets_) {
      requests += b.successes + b.failures;
      failures += b.failures;
    }
    if (requests < settings_.RequestVolumeThreshold) return false;
    // Reaching the threshold is enough to open: 10 failures in 20 requests at 50 % compare 1000
    // with 1000 and go on.
    if (failures * 100 < static_cast<std::int64_t>(settings_.ErrorPercentThreshold) * requests) return false;
    open_ = true;
    opened_or_last_tested_ = now;
    return true;
  }

  // Closed: allowed. Open: one trial run once the sleep window has passed
  // since the breaker opened or since the last trial.
  bool allowLocked(const timeutil::Time& now) {
    if (!isOpenLocked(now)) return true;
    if (now.Sub(opened_or_last_tested_) >= settings_.SleepWindow) {
      // Moved forward before the trial runs, so other callers wait out a new sleep window and a
      // failed trial simply leaves the breaker open.
      opened_or_last_tested_ = now;
      return true;
    }
    return false;
  }

  const Settings settings_;
  std::mutex mu_;
  std::deque<Bucket> buckets_;
  bool open_ = false;
  timeutil::Time opened_or_last_tested_;
  int in_flight_ = 0;
};

namespace {

errors::Error withFallback(const FallbackFunc& fallback, errors::Error err) {
  if (!err || !fallback) return err;
  return fallback(std::move(err));
}

}  // namespace

Registry::Registry() = default;
Registry::~Registry() = default;

std::shared_ptr<Breaker> Registry::find(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : it->second;
}

std::shared_ptr<Breaker> Registry::command(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, inserted] = commands_.try_emplace(name, nullptr);
  // The breaker is built only for a new name, and the lock keeps the momentary null from being
  // seen.
  if (inserted) it->second = std::make_shared<Breaker>(DefaultSettings());
  return it->second;
}

errors::Error Registry::Do(const std::string& commandName, bool enabled, const RunFunc& run,
                           const FallbackFunc& fallback) {
  if (!enabled) return run();
  if (commandName.empty()) return ErrNilCommandName;
  const std::shared_ptr<Breaker> breaker = command(commandName);
  const Settings settings = DefaultSettings();

  const timeutil::Time start = timeutil::Now();
  switch (breaker->Acquire(start)) {
    case Breaker::Ticket::kOpen:
      return withFallback(fallback, errors::New(std::string(ErrCircuitOpenMessage)));
    case Breaker::Ticket::kFull:
      return withFallback(fallback, errors::New(std::string(ErrMaxConcurrencyMessage)));
    case Breaker::Ticket::kRun:
      break;
  }
  errors::Error err;
  try {
    err = run();
  } catch (...) {
    // The slot has to be given back before rethrowing, or ten throwing runs would leave the
    // breaker full.
    breaker->Release(timeutil::Now(), false);
    throw;  // a fault is the supervised-routine runner's to catch
  }
  const timeutil::Time end = timeutil::Now();
  // Overrides even a successful result; a run of exactly 1000 ms still passes.
  if (end.Sub(start) > settings.Timeout) {
    breaker->Release(end, false);
    return withFallback(fallback, errors::New(std::string(ErrTimeoutMessage)));
  }
  breaker->Release(end, !err);
  return withFallback(fallback, std::move(err));
}

bool Registry::IsOpen(const std::string& commandName) const {
  const std::shared_ptr<Breaker> breaker = find(commandName);
  return breaker && breaker->IsOpen(timeutil::Now());
}

}  // namespace lib::circuit
