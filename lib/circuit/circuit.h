// A switchable circuit breaker keyed by command name. A Registry holds the
// breakers of its owner; its Do() runs a routine either plainly (breaker
// off) or under the named command's breaker, which is created on first use
// with these settings:
//   time-out of one run 1000 ms, at most 10 concurrent runs, a volume of 20
//   runs in the rolling 10-second window before the error share is judged,
//   5000 ms open before one trial run is let through, opened at 50 % failures.
// The breaker reads the time from the process clock (lib::timeutil::Now), so
// tests drive it in simulated time.
//
// The run time-out is judged on the clock when the run returns: a run that
// took longer than the time-out counts as a timed-out failure and its result
// is replaced by the "timeout" error. The run itself is not cut short (a
// caller's stack-bound routine cannot be abandoned safely in C++); the
// routine's own time limits, such as an HTTP client's, bound how long it takes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/timeutil/timeutil.h"

namespace lib::circuit {

// Returned by an enabled Do without a command name.
extern const errors::Error ErrNilCommandName;  // "NilCommandName; Prvoide a unique name for registration"

// The messages of the breaker's rejections, so that callers can tell them apart.
inline constexpr std::string_view ErrCircuitOpenMessage = "circuit open";
inline constexpr std::string_view ErrMaxConcurrencyMessage = "max concurrency";
inline constexpr std::string_view ErrTimeoutMessage = "timeout";

using RunFunc = std::function<errors::Error()>;
// Receives the run's error (or the rejection) and returns the final one.
using FallbackFunc = std::function<errors::Error(errors::Error)>;

// The settings of every command.
struct Settings {
  timeutil::Duration Timeout = 1000 * timeutil::Millisecond;
  int MaxConcurrentRequests = 10;
  int RequestVolumeThreshold = 20;
  timeutil::Duration SleepWindow = 5000 * timeutil::Millisecond;
  int ErrorPercentThreshold = 50;
  timeutil::Duration RollingWindow = 10 * timeutil::Second;  // of 1-second buckets
};
Settings DefaultSettings();

class Breaker;

// The breakers of one owner, by command name; each lives as long as the
// registry. Safe to use from several tasks at once.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // With `enabled` false, run() and its result. With `enabled` true, run()
  // under the command's breaker: an open breaker rejects with "circuit
  // open", a full one with "max concurrency", a run over the time-out ends
  // with "timeout"; `fallback` (may be empty) receives every error and its
  // result is returned instead.
  errors::Error Do(const std::string& commandName, bool enabled, const RunFunc& run, const FallbackFunc& fallback);

  // The state of a command's breaker, for tests and diagnostics; false for
  // an unknown command.
  bool IsOpen(const std::string& commandName) const;

 private:
  std::shared_ptr<Breaker> find(const std::string& name) const;  // none for an unknown command
  std::shared_ptr<Breaker> command(const std::string& name);      // made on first use

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Breaker>, std::less<>> commands_;
};

}  // namespace lib::circuit
